/*
 * Holds the device's single process-wide state and resolves handles against it. An entry point
 * takes the lock and calls Enter, then usually turns its handle into a CHandle and looks up the
 * application or container by the names stored there. Nothing in this code locks, so callers must
 * already hold m_lock. The lookups return borrowed pointers, which stay valid only while the state
 * keeps the object.
 */
#include "SoftSkfState.h"

#include <algorithm>
#include <cstring>

namespace softskf {

CState& CState::Instance()
{
    static CState self;
    return self;
}

// Calls are counted even when a failure is injected. A positive count is used up: with 2, two
// calls get the code and the third goes on. A count of zero or below stays in force until the
// injection is removed.
ULONG CState::Enter(const char* entry)
{
    ++m_calls[entry];
    auto it = m_injections.find(entry);
    if (it == m_injections.end()) return SAR_OK;
    // Copied out first, because the erase below invalidates the iterator.
    ULONG code = it->second.first;
    if (it->second.second > 0 && --it->second.second == 0) m_injections.erase(it);
    return code;
}

CDevice* CState::Device(const std::string& name)
{
    auto it = m_devices.find(name);
    return it == m_devices.end() ? nullptr : it->second.get();
}

CApplication* CState::App(const std::string& dev, const std::string& app)
{
    CDevice* d = Device(dev);
    if (!d) return nullptr;
    for (auto& a : d->m_apps)
        if (a.first == app) return a.second.get();
    return nullptr;
}

CContainer* CState::Cont(const std::string& dev, const std::string& app, const std::string& cont)
{
    CApplication* a = App(dev, app);
    if (!a) return nullptr;
    for (auto& c : a->m_conts)
        if (c.first == cont) return c.second.get();
    return nullptr;
}

// Membership in m_handles is tested before p is dereferenced, so a closed handle is not read. A
// differing device generation makes a handle stale even if a device of the same name is present.
// Key and hash handles depend on the device alone.
CHandle* CState::Find(HANDLE h, EHandleKind kind)
{
    auto* p = static_cast<CHandle*>(h);
    if (!p || m_handles.count(p) == 0 || p->m_kind != kind) return nullptr;
    CDevice* d = Device(p->m_dev);
    if (!d || d->m_generation != p->m_generation) return nullptr;
    if (kind == kApp && !App(p->m_dev, p->m_app)) return nullptr;
    if (kind == kCont && !Cont(p->m_dev, p->m_app, p->m_cont)) return nullptr;
    return p;
}

// The set stores raw pointers, so the state owns the handle from here until Close or Clear deletes
// it.
HANDLE CState::Add(std::unique_ptr<CHandle> h)
{
    CHandle* p = h.release();
    m_handles.insert(p);
    return p;
}

// h must be a handle still in the set; its destructor also frees the cipher and digest contexts.
void CState::Close(CHandle* h)
{
    m_handles.erase(h);
    delete h;
}

// Like a real device, events reach only the threads waiting for them.
void CState::PushEvent(const std::string& dev, ULONG event)
{
    if (m_waiters == 0) return;
    m_events.emplace_back(dev, event);
    m_eventCond.notify_all();
}

void CState::Clear()
{
    for (CHandle* h : m_handles) delete h;
    m_handles.clear();
    m_devices.clear();
    m_order.clear();
    m_events.clear();
    m_injections.clear();
    m_shortened.clear();
    m_calls.clear();
    m_vendorState.clear();
    m_lastAgreed.clear();
    m_lastSymmAlg = 0;
    m_connectMisses = 0;
    // Counted up, not reset, so a value saved before the Clear differs afterwards.
    ++m_cancelGeneration;
    m_eventCond.notify_all();
}

// Each name ends in a null and one more null ends the list: "ab" and "c" need 3 + 2 + 1 = 6 bytes,
// an empty list 1. A null out only asks for the size.
ULONG WriteNameList(const std::vector<std::string>& names, LPSTR out, ULONG* size)
{
    if (!size) return SAR_INVALIDPARAMERR;
    ULONG need = 1;
    for (const auto& n : names) need += static_cast<ULONG>(n.size()) + 1;
    if (!out) {
        *size = need;
        return SAR_OK;
    }
    if (*size < need) {
        *size = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    char* p = out;
    for (const auto& n : names) {
        memcpy(p, n.c_str(), n.size() + 1);
        p += n.size() + 1;
    }
    *p = '\0';
    *size = need;
    return SAR_OK;
}

CContainer* LoggedContainer(CState& st, HCONTAINER h, ULONG* rc, CHandle** handle)
{
    CHandle* c = st.Find(h, kCont);
    if (handle) *handle = c;
    if (!c) {
        *rc = SAR_INVALIDHANDLEERR;
        return nullptr;
    }
    // App cannot be null here, since Find has just resolved the container through it.
    if (!st.App(c->m_dev, c->m_app)->m_pins[USER_TYPE].m_verified) {
        *rc = SAR_USER_NOT_LOGGED_IN;
        return nullptr;
    }
    *rc = SAR_OK;
    return st.Cont(c->m_dev, c->m_app, c->m_cont);
}

// Only the device name and generation are taken from owner, which is all Find checks for a key
// handle. The key bytes are copied.
HANDLE AddSymKey(CState& st, const CHandle& owner, ULONG alg, const Bytes& key)
{
    auto k = std::make_unique<CHandle>();
    k->m_kind = kSymKey;
    k->m_dev = owner.m_dev;
    k->m_generation = owner.m_generation;
    k->m_alg = alg;
    k->m_key = key;
    return st.Add(std::move(k));
}

}  // namespace softskf

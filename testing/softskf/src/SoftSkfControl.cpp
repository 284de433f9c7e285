// The tests' controls of the software device.
#include <SoftSkfControl.h>

#include "SoftSkfState.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

using namespace softskf;

namespace {

// Key that each device added by SoftSkf_AddDevice starts with, until SoftSkf_SetDevAuthKey or
// SKF_ChangeDevAuthKey replaces it. It is spelled out as 16 single bytes, the SM4 key size
// SKF_DevAuth works with, and has no terminating zero.
const uint8_t kDefaultAuthKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// Maps null to an empty string, since constructing a std::string from a null pointer is undefined.
std::string Str(const char* s)
{
    return s ? s : "";
}

}  // namespace

extern "C" {

void SoftSkf_Reset(void)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    st.Clear();
}

int SoftSkf_AddDevice(const char* dev)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    // Refuses an empty name too: in an SKF name list an empty string marks the end.
    if (!dev || !*dev || st.Device(dev)) return -1;
    auto d = std::make_shared<CDevice>();
    // Every insertion gets a new number, which handles copy when they are opened. A device removed
    // and added again under the same name can thus be told from the one that old handles belong
    // to.
    d->m_generation = st.m_nextGeneration++;
    memcpy(d->m_authKey, kDefaultAuthKey, 16);
    st.m_devices[dev] = d;
    // Keeps the insertion order that SKF_EnumDev reports. It must hold the same names as
    // m_devices, so removal edits both.
    st.m_order.push_back(dev);
    st.PushEvent(dev, SKF_DEV_EVENT_INSERTED);
    return 0;
}

int SoftSkf_RemoveDevice(const char* dev)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    if (!dev || !st.Device(dev)) return -1;
    // Open handles are not closed here; they name the device by string and generation and can
    // still be closed by their owner.
    st.m_devices.erase(dev);
    st.m_order.erase(std::remove(st.m_order.begin(), st.m_order.end(), std::string(dev)), st.m_order.end());
    st.PushEvent(dev, SKF_DEV_EVENT_REMOVED);
    return 0;
}

void SoftSkf_RaiseEvent(const char* dev, ULONG event)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    // Leaves the device table alone, so an event may name a device that SKF_ConnectDev will not
    // find.
    st.PushEvent(Str(dev), event);
}

int SoftSkf_AddApplication(const char* dev, const char* app, const char* adminPin, ULONG adminRetry,
                           const char* userPin, ULONG userRetry)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    CDevice* d = st.Device(Str(dev));
    // A null dev was looked up as an empty name, which SoftSkf_AddDevice never registers. The test
    // of d therefore ends the condition before the raw pointer is used in st.App.
    if (!d || !app || st.App(dev, app)) return -1;
    auto a = std::make_shared<CApplication>();
    // Both counters start at the full number of tries and nobody is logged in. A retry count of 0
    // makes a PIN that is locked from the start.
    a->m_pins[ADMIN_TYPE] = {Str(adminPin), adminRetry, adminRetry, false};
    a->m_pins[USER_TYPE] = {Str(userPin), userRetry, userRetry, false};
    d->m_apps.emplace_back(app, a);
    return 0;
}

int SoftSkf_AddContainer(const char* dev, const char* app, const char* cont)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    CApplication* a = st.App(Str(dev), Str(app));
    if (!a || !cont || st.Cont(dev, app, cont)) return -1;
    a->m_conts.emplace_back(cont, std::make_shared<CContainer>());
    return 0;
}

int SoftSkf_SetKey(const char* dev, const char* app, const char* cont, int sign, const BYTE* der, ULONG len)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    CContainer* c = st.Cont(Str(dev), Str(app), Str(cont));
    const unsigned char* p = der;
    // The decoder advances the pointer it is given, so it works on the copy p. It detects the key
    // type itself; an unknown container skips decoding and ends in -1.
    EVP_PKEY* k = (c && der) ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(len)) : nullptr;
    if (!k) return -1;
    // Slot 1 is the signing key and slot 0 the encryption key, here and for certificates. The slot
    // keeps k, so it is not freed here.
    c->m_keys[sign ? 1 : 0].Reset(k);
    return 0;
}

int SoftSkf_SetCertificate(const char* dev, const char* app, const char* cont, int sign, const BYTE* der,
                           ULONG len)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    CContainer* c = st.Cont(Str(dev), Str(app), Str(cont));
    if (!c || (len && !der)) return -1;
    // With len 0 this empties the slot, after which SKF_ExportCertificate reports that no
    // certificate is found.
    c->m_certs[sign ? 1 : 0].assign(der, der + len);
    return 0;
}

void SoftSkf_InjectError(const char* entry, ULONG code, int count)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    // A new setting replaces the old one and counts do not add up: 3 followed by 2 leaves 2. Zero
    // cancels the injection.
    if (count == 0)
        st.m_injections.erase(Str(entry));
    else
        st.m_injections[Str(entry)] = {code, count};
}

void SoftSkf_ShortenOutput(const char* entry, ULONG bytes)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    // Zero cancels a pending cut; otherwise CipherUpdate removes it once it has been applied.
    if (bytes == 0)
        st.m_shortened.erase(Str(entry));
    else
        st.m_shortened[Str(entry)] = bytes;
}

int SoftSkf_CallCount(const char* entry)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    auto it = st.m_calls.find(Str(entry));
    // Uses find, so that asking about an entry never called does not create a record for it.
    return it == st.m_calls.end() ? 0 : it->second;
}

int SoftSkf_ConnectMisses(void)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    return st.m_connectMisses;
}

int SoftSkf_WaiterCount(void)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    // A waiter counts itself under this same lock before it sleeps, so a test that reads 1 here
    // can raise an event knowing that the thread is waiting.
    return st.m_waiters;
}

int SoftSkf_IsLoggedIn(const char* dev, const char* app, int type)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    CApplication* a = st.App(Str(dev), Str(app));
    // The type is range-checked before it serves as an index.
    return (a && (type == 0 || type == 1) && a->m_pins[type].m_verified) ? 1 : 0;
}

int SoftSkf_PinRetries(const char* dev, const char* app, int type)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    CApplication* a = st.App(Str(dev), Str(app));
    if (!a || (type != 0 && type != 1)) return -1;
    return static_cast<int>(a->m_pins[type].m_remain);
}

void SoftSkf_SetDevAuthKey(const char* dev, const BYTE key[16])
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    CDevice* d = st.Device(Str(dev));
    if (d && key) memcpy(d->m_authKey, key, 16);
}

void SoftSkf_VendorState(char* out, ULONG size)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    // Cuts a long text to size - 1 characters and always terminates it.
    if (out && size) snprintf(out, size, "%s", st.m_vendorState.c_str());
}

void SoftSkf_LastAgreedKey(BYTE* out, ULONG* len)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    if (!len) return;
    ULONG n = static_cast<ULONG>(st.m_lastAgreed.size());
    // On entry *len is the room in out, on return the key's length. With room for 8 and a 16-byte
    // key nothing is copied and *len becomes 16, so callers must compare the two.
    if (out && *len >= n) memcpy(out, st.m_lastAgreed.data(), n);
    *len = n;
}

ULONG SoftSkf_LastSymmAlg(void)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    // SKF_SetSymmKey records the id before checking it, so an unsupported id shows up here as
    // well.
    return st.m_lastSymmAlg;
}

}  // extern "C"

// The software device's memory: devices, applications, containers, PINs,
// handles, events and injected failures, behind one lock.
#ifndef QG_SOFTSKF_STATE_H
#define QG_SOFTSKF_STATE_H

#include <skf/skfapi.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace softskf {

using Bytes = std::vector<uint8_t>;

struct CPkey {
    EVP_PKEY* m_p = nullptr;
    CPkey() = default;
    CPkey(const CPkey&) = delete;
    CPkey& operator=(const CPkey&) = delete;
    ~CPkey() { EVP_PKEY_free(m_p); }
    void Reset(EVP_PKEY* p)
    {
        EVP_PKEY_free(m_p);
        m_p = p;
    }
};

struct CContainer {
    CPkey m_keys[2];  // [1] sign, [0] encryption
    Bytes m_certs[2];
};

struct CPin {
    std::string m_value;
    ULONG m_max = 0;
    ULONG m_remain = 0;
    bool m_verified = false;
};

struct CApplication {
    CPin m_pins[2];  // [ADMIN_TYPE], [USER_TYPE]
    std::vector<std::pair<std::string, std::shared_ptr<CContainer>>> m_conts;
    std::map<std::string, Bytes> m_files;
};

struct CDevice {
    uint64_t m_generation = 0;
    uint8_t m_authKey[16];
    Bytes m_lastRandom;
    bool m_authed = false;
    std::vector<std::pair<std::string, std::shared_ptr<CApplication>>> m_apps;
};

enum EHandleKind { kDev = 1, kApp, kCont, kSymKey, kHash };

struct CHandle {
    EHandleKind m_kind;
    std::string m_dev, m_app, m_cont;
    uint64_t m_generation = 0;
    // Key and hash handles.
    Bytes m_key;
    ULONG m_alg = 0;
    EVP_CIPHER_CTX* m_cipher = nullptr;
    EVP_MD_CTX* m_md = nullptr;
    ~CHandle()
    {
        EVP_CIPHER_CTX_free(m_cipher);
        EVP_MD_CTX_free(m_md);
    }
};

class CState {
public:
    static CState& Instance();
    ~CState() { Clear(); }

    std::mutex m_lock;
    std::condition_variable m_eventCond;
    std::map<std::string, std::shared_ptr<CDevice>> m_devices;  // present devices
    std::vector<std::string> m_order;                          // listing order
    std::set<CHandle*> m_handles;
    std::deque<std::pair<std::string, ULONG>> m_events;
    uint64_t m_cancelGeneration = 0;
    uint64_t m_nextGeneration = 1;
    int m_waiters = 0;
    int m_connectMisses = 0;
    std::map<std::string, std::pair<ULONG, int>> m_injections;
    std::map<std::string, int> m_calls;
    std::map<std::string, ULONG> m_shortened;  // cipher entry -> bytes kept back once
    std::string m_vendorState;
    Bytes m_lastAgreed;  // the last key agreement's key
    ULONG m_lastSymmAlg = 0;  // the algorithm id of the last SKF_SetSymmKey

    // Counts the call; an injected result, or SAR_OK to go on. Locked.
    ULONG Enter(const char* entry);

    CDevice* Device(const std::string& name);
    CApplication* App(const std::string& dev, const std::string& app);
    CContainer* Cont(const std::string& dev, const std::string& app, const std::string& cont);
    // A live handle of that kind, or null (stale, closed or foreign).
    CHandle* Find(HANDLE h, EHandleKind kind);
    HANDLE Add(std::unique_ptr<CHandle> h);
    void Close(CHandle* h);
    void PushEvent(const std::string& dev, ULONG event);
    void Clear();
};

// The container of a live handle whose application has the user logged in;
// null with the SKF result in *rc otherwise. *handle gets the handle.
CContainer* LoggedContainer(CState& st, HCONTAINER h, ULONG* rc, CHandle** handle = nullptr);
// A new symmetric-key handle of owner's device holding key for alg.
HANDLE AddSymKey(CState& st, const CHandle& owner, ULONG alg, const Bytes& key);

// Writes a multi-string list; SAR_BUFFER_TOO_SMALL when it does not fit.
ULONG WriteNameList(const std::vector<std::string>& names, LPSTR out, ULONG* size);

}  // namespace softskf

// Every entry starts here: counts the call, answers an injected failure.
#define SOFTSKF_ENTER(st, name)                                  \
    softskf::CState& st = softskf::CState::Instance();           \
    std::lock_guard<std::mutex> softskfGuard(st.m_lock);         \
    do {                                                         \
        ULONG injected = st.Enter(name);                         \
        if (injected != SAR_OK) return injected;                 \
    } while (0)

#endif

// Methods an engine lists in its key-method or ASN.1-method selector belong
// to OpenSSL: ENGINE_free frees every listed one before it calls the
// engine's destroy. Each engine gets its own method, made on first use,
// which the library never frees itself; destroy only forgets it.
#ifndef QG_ENGINE_COMMON_OWNEDMETHODS_H
#define QG_ENGINE_COMMON_OWNEDMETHODS_H

#include <openssl/engine.h>

#include <map>
#include <mutex>

template <typename Method>
class CEngineOwnedMethods {
public:
    using Make = Method* (*)();
    explicit CEngineOwnedMethods(Make make) : m_make(make) {}

    // The engine's method, or null when none could be made.
    Method* Get(ENGINE* e)
    {
        std::lock_guard<std::mutex> g(m_lock);
        Method*& m = m_methods[e];
        if (!m) m = m_make();
        return m;
    }

    // From the engine's destroy: OpenSSL has freed the method already.
    void Forget(ENGINE* e)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_methods.erase(e);
    }

private:
    std::mutex m_lock;
    Make m_make;
    std::map<ENGINE*, Method*> m_methods;
};

#endif

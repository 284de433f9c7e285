// Methods an engine lists in its key-method or ASN.1-method selector belong
// to OpenSSL: ENGINE_free frees every listed one before it calls the
// engine's destroy. Each engine gets its own method, made on first use,
// which the library never frees itself; destroy only forgets it.
//
// The store has no destructor: OpenSSL frees the engines still in its list
// from its exit handler, after the library's static destructors have run,
// and still asks the store then.
#ifndef QG_ENGINE_COMMON_OWNEDMETHODS_H
#define QG_ENGINE_COMMON_OWNEDMETHODS_H

#include <openssl/engine.h>

#include <mutex>
#include <type_traits>

template <typename Method>
class CEngineOwnedMethods {
public:
    using Make = Method* (*)();
    constexpr explicit CEngineOwnedMethods(Make make) : m_make(make) {}

    // The engine's method, or null when none could be made (or more
    // engines of the library are alive than the store holds).
    Method* Get(ENGINE* e)
    {
        std::lock_guard<std::mutex> g(m_lock);
        SSlot* unused = nullptr;
        for (SSlot& s : m_slots) {
            if (s.m_engine == e) {
                if (!s.m_method) s.m_method = m_make();
                return s.m_method;
            }
            if (!s.m_engine && !unused) unused = &s;
        }
        if (!unused) return nullptr;
        unused->m_engine = e;
        unused->m_method = m_make();
        return unused->m_method;
    }

    // From the engine's destroy: OpenSSL has freed the method already.
    void Forget(ENGINE* e)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (SSlot& s : m_slots)
            if (s.m_engine == e) s = SSlot{};
    }

private:
    struct SSlot {
        ENGINE* m_engine = nullptr;
        Method* m_method = nullptr;
    };
    static constexpr int kSlots = 16;
    std::mutex m_lock;
    Make m_make;
    SSlot m_slots[kSlots] = {};
};

static_assert(std::is_trivially_destructible<CEngineOwnedMethods<EVP_PKEY_METHOD>>::value,
              "a store outlives the exit handlers");

#endif

// The two entry points OpenSSL's dynamic loader looks up in an engine
// library. The loader refuses anything older than OSSL_DYNAMIC_OLDEST, so
// the engine answers with the version it was built against.
#ifndef QG_ENGINE_COMMON_DYNAMIC_H
#define QG_ENGINE_COMMON_DYNAMIC_H

#include <openssl/engine.h>

#define QG_ENGINE_DYNAMIC_ENTRIES(bind_fn)                              \
    _Pragma("GCC visibility push(default)") extern "C" {                \
        unsigned long v_check(unsigned long v)                          \
        {                                                               \
            return v >= OSSL_DYNAMIC_OLDEST ? OSSL_DYNAMIC_VERSION : 0; \
        }                                                               \
        IMPLEMENT_DYNAMIC_BIND_FN(bind_fn)                              \
    }                                                                   \
    _Pragma("GCC visibility pop")

#endif

// The dynamic-engine entry points OpenSSL's loader looks up by name.
#include "TVNVarnoltEngine.h"

#include <openssl/engine.h>

#pragma GCC visibility push(default)

extern "C" {

// The loader asks with its own interface version and refuses anything
// older than OSSL_DYNAMIC_OLDEST, so the engine answers with the version it
// was built against.
unsigned long v_check(unsigned long v)
{
    return v >= OSSL_DYNAMIC_OLDEST ? OSSL_DYNAMIC_VERSION : 0;
}

IMPLEMENT_DYNAMIC_BIND_FN(bind_tvn_engine)

}  // extern "C"

#pragma GCC visibility pop

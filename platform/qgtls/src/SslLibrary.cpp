#include "SslLibrary.h"

#include <dlfcn.h>
#include <openssl/err.h>

namespace qgtls {

namespace {

// The libssl of the libcrypto this layer was built with (the same soname).
const char kSslLibrary[] = "libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

bool Load(SSslCalls* calls) {
    // Never closed: contexts, sessions and libssl's own atexit handler
    // outlive any one caller.
    void* lib = dlopen(kSslLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        ERR_raise_data(ERR_LIB_SSL, ERR_R_DSO_LIB, "%s: %s", kSslLibrary, dlerror());
        return false;
    }
    bool all = true;
#define QGTLS_SSL_RESOLVE(name)                                                                                    \
    calls->name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                                           \
    all = all && calls->name != nullptr;
    QGTLS_SSL_CALLS(QGTLS_SSL_RESOLVE)
#undef QGTLS_SSL_RESOLVE
    if (!all)
        ERR_raise_data(ERR_LIB_SSL, ERR_R_DSO_LIB, "%s lacks a function the layer calls", kSslLibrary);
    return all;
}

} // namespace

const SSslCalls* SslCalls() {
    static SSslCalls calls;
    static const bool loaded = Load(&calls);
    return loaded ? &calls : nullptr;
}

} // namespace qgtls

// A fixed byte buffer that is wiped when it goes out of scope: PINs and
// keys never linger on the stack.
#ifndef UKEY_SECRET_H
#define UKEY_SECRET_H

#include <stddef.h>
#include <string.h>

namespace ukey {

template <size_t N>
struct CSecret {
    unsigned char b[N] = {0};
    CSecret() = default;
    CSecret(const CSecret&) = delete;
    CSecret& operator=(const CSecret&) = delete;
    ~CSecret() { explicit_bzero(b, N); }
    operator unsigned char*() { return b; }
    char* text() { return reinterpret_cast<char*>(b); }
};

}  // namespace ukey

#endif

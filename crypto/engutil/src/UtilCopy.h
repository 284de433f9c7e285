// Bounded text copy and OpenSSL error text of the engine utility.
#ifndef QG_ENGUTIL_UTILCOPY_H
#define QG_ENGUTIL_UTILCOPY_H

#include <openssl/err.h>

#include <cstring>

namespace engutil {

// At most size - 1 bytes of src, the rest zero, always NUL-ended.
inline void BoundedCopy(char* dst, size_t size, const char* src)
{
    if (size == 0) return;
    memset(dst, 0, size);
    memcpy(dst, src, strnlen(src, size - 1));
}

inline const char* NextErrorText(char* buf, size_t size)
{
    ERR_error_string_n(ERR_get_error(), buf, size);
    return buf;
}

}  // namespace engutil

#endif

// The result conventions of the hub functions and the bounded PIN copy.
#ifndef QG_ENGINEHUB_HUBCALL_H
#define QG_ENGINEHUB_HUBCALL_H

#include <enginehub/TseEngine.h>

#include <openssl/engine.h>

#include <cstring>

namespace enginehub {

inline int Ctrl(ENGINE* e, int cmd, void* p)
{
    return ENGINE_ctrl(e, cmd, 0, p, nullptr);
}
// The engine's answer below 1 is -2.
inline int Normalised(int answer)
{
    return answer < 1 ? -2 : 1;
}
// Only an answer of exactly 1 is success.
inline int Exact(int answer)
{
    return answer == 1 ? 1 : -1;
}
// Copies at most size - 1 bytes, zero-fills the rest, always NUL-terminated.
inline void BoundedCopy(char* dst, size_t size, const char* src)
{
    memset(dst, 0, size);
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
}

}  // namespace enginehub

#endif

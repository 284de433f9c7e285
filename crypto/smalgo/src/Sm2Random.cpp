#include "Sm2Random.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace smalgo {

namespace {

bool FromUrandom(unsigned char* buf, size_t len)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    return got == len;
}

bool SystemRandom(unsigned char* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FromUrandom(buf, len);
        got += (size_t)n;
    }
    return true;
}

}  // namespace

bool RandomScalar(Fe& k, const Fe& max)
{
    int top = 3;
    while (top > 0 && max.v[top] == 0) --top;
    if (max.v[top] == 0) return false;
    u64 topMask = ~(u64)0 >> __builtin_clzll(max.v[top]);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unsigned char buf[32];
        if (!SystemRandom(buf, sizeof(buf))) return false;
        FeFromBytes(k, buf);
        for (int i = top + 1; i < 4; ++i) k.v[i] = 0;
        k.v[top] &= topMask;
        if (!IsZero(k) && !LessThan(max, k)) return true;
    }
    return false;
}

}  // namespace smalgo

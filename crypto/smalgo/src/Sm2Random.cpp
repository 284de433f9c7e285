/*
 * Draws uniform scalars from the system's random source by masking and rejection. Single scalars
 * come from a per-thread pool, while RandomScalars asks the system directly for up to 32 at a time
 * and goes back to the pool just for a rejected draw. A fork counter, raised in the child by a
 * pthread_atfork handler, makes a thread drop pooled bytes it inherited, so parent and child do
 * not hand out the same ones.
 */
#include "Sm2Random.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

namespace smalgo {

namespace {

std::atomic<unsigned> g_forkGeneration(0);
std::once_flag g_atforkOnce;

void OnForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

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
        // Any other failure, such as a kernel without getrandom, fills the whole buffer again from
        // the device.
        if (n < 0) return FromUrandom(buf, len);
        got += (size_t)n;
    }
    return true;
}

// One system request per block: a request costs about a tenth of a key
// generation.
struct Pool {
    unsigned generation = 0;
    size_t left = 0;
    unsigned char bytes[1024];

    ~Pool() { explicit_bzero(this, sizeof(*this)); }
};

thread_local Pool t_pool;

bool PooledRandom(unsigned char* buf, size_t len)
{
    Pool& p = t_pool;
    if (len > sizeof(p.bytes) / 4) return SystemRandom(buf, len);
    unsigned g = ForkGeneration();
    if (g != p.generation) {
        explicit_bzero(p.bytes, sizeof(p.bytes));
        p.left = 0;
        p.generation = g;
    }
    // A remainder too short for the request is overwritten, not joined to the new block; 32-byte
    // draws use up the 1024 bytes exactly after 32 calls.
    if (p.left < len) {
        if (!SystemRandom(p.bytes, sizeof(p.bytes))) return false;
        p.left = sizeof(p.bytes);
    }
    // Bytes go out front to back: with left = 992 the next one is at offset 32.
    unsigned char* from = p.bytes + sizeof(p.bytes) - p.left;
    memcpy(buf, from, len);
    explicit_bzero(from, len);
    p.left -= len;
    return true;
}

// Keeps the bits of max's top limb and below; true when 1 <= k <= max.
bool Shape(Fe& k, const Fe& max, int top, u64 topMask)
{
    for (int i = top + 1; i < 4; ++i) k.v[i] = 0;
    k.v[top] &= topMask;
    return !IsZero(k) && !LessThan(max, k);
}

bool TopOf(const Fe& max, int& top, u64& topMask)
{
    top = 3;
    // cppcheck-suppress arrayIndexOutOfBoundsCond ; top runs from 3 down to 0, never 4
    while (top > 0 && max.v[top] == 0) --top;
    if (max.v[top] == 0) return false;
    // Ones from the highest set bit down: a top limb of 5 gives mask 7, so about half of the draws
    // or more pass. Zero is ruled out first because __builtin_clzll is undefined for it.
    topMask = ~(u64)0 >> __builtin_clzll(max.v[top]);
    return true;
}

}  // namespace

unsigned ForkGeneration()
{
    // The handler has to be in place before a pool is filled, which PooledRandom ensures by
    // calling this first.
    std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, OnForkChild); });
    return g_forkGeneration.load(std::memory_order_relaxed);
}

bool RandomScalar(Fe& k, const Fe& max)
{
    int top;
    u64 topMask;
    if (!TopOf(max, top, topMask)) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unsigned char buf[32];
        if (!PooledRandom(buf, sizeof(buf))) return false;
        FeFromBytes(k, buf);
        explicit_bzero(buf, sizeof(buf));
        if (Shape(k, max, top, topMask)) return true;
    }
    return false;
}

bool RandomScalars(Fe* k, int count, const Fe& max)
{
    int top;
    u64 topMask;
    if (!TopOf(max, top, topMask)) return false;
    const int kChunk = 32;
    unsigned char buf[32 * kChunk];
    for (int done = 0; done < count;) {
        int n = count - done < kChunk ? count - done : kChunk;
        if (!SystemRandom(buf, 32 * (size_t)n)) return false;
        for (int i = 0; i < n; ++i) {
            FeFromBytes(k[done + i], buf + 32 * i);
            // a rare draw out of range is redrawn alone
            if (!Shape(k[done + i], max, top, topMask) && !RandomScalar(k[done + i], max)) {
                explicit_bzero(buf, sizeof(buf));
                return false;
            }
        }
        done += n;
    }
    explicit_bzero(buf, sizeof(buf));
    return true;
}

}  // namespace smalgo

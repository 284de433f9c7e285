/*
 * Turns reads of the TUN device into single packets: a frame is loaded into the cutter, then
 * handed out one packet per call, and the device is read again only when none is held. The state
 * lives in the reader, without a lock.
 */
#include "far_end_tun_reader.h"

#include <linux/if_tun.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "VnicFrameCutter.h"

namespace {
// Frames one call may drop before it answers that nothing waits.
const int kMaxDroppedFrames = 64;
}  // namespace

struct tun_reader {
    CVnicFrameCutter cutter;
};

unsigned far_end_tun_offloads(void) { return TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6; }

struct tun_reader* tun_reader_new(void) { return new (std::nothrow) tun_reader(); }

void tun_reader_free(struct tun_reader* r) { delete r; }

int tun_reader_next(struct tun_reader* r, int tun, uint8_t* out, size_t size)
{
    // Only drops count: after 64 the answer is 0 even if more waits, so refused frames cannot keep
    // the caller here.
    for (int dropped = 0; dropped < kMaxDroppedFrames;) {
        if (r->cutter.Held() > 0) {
            int n = r->cutter.Next(out, size);
            if (n > 0) return n;
            ++dropped;
            continue;
        }
        ssize_t got = read(tun, r->cutter.Buffer(), r->cutter.Capacity());
        if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        if (got == 0) return -1;
        if (r->cutter.Load(static_cast<size_t>(got)) != 0) ++dropped;
    }
    return 0;
}

int tun_reader_held(const struct tun_reader* r) { return r->cutter.Held(); }

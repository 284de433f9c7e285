#include "TcpSegmentRun.h"

#include <cstring>

// Named, not anonymous: the service's sources are compiled in batches.
namespace tcprun {

const uint8_t kTcp = 6;
const size_t kIpHeader = 20;
const size_t kTcpHeader = 20;
const size_t kTcpChecksumAt = 16;
const uint8_t kAck = 0x10, kPsh = 0x08;
// The IPv4 flags and fragment offset but DF: set on a fragment.
const uint16_t kFragmentBits = 0x3FFF;
const uint8_t kNeedsChecksum = 1;
const uint8_t kGsoTcp4 = 1;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

void Put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t Fold(uint64_t sum)
{
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum);
}

// The one's-complement sum of n bytes as big-endian words, folded. Every
// segment of a run is summed whole, so the words are added in the
// processor's own order, 4 bytes at a time (a loop the compiler widens),
// and the folded sum's bytes swapped once: the one's-complement sum
// commutes with the swap.
uint32_t Sum(const uint8_t* p, size_t n)
{
    uint64_t s = 0;
    for (; n >= 4; p += 4, n -= 4) {
        uint32_t w;
        memcpy(&w, p, sizeof(w));
        s += w;
    }
    if (n >= 2) {
        uint16_t w;
        memcpy(&w, p, sizeof(w));
        s += w;
        p += 2;
        n -= 2;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n == 1) s += p[0];
    uint32_t folded = Fold(s);
    return static_cast<uint32_t>(folded >> 8 | (folded & 0xFF) << 8);
#else
    if (n == 1) s += static_cast<uint32_t>(p[0]) << 8;
    return Fold(s);
#endif
}

// The pseudo-header's sum of an IPv4 packet carrying tcpLen TCP bytes.
uint32_t PseudoSum(const uint8_t* ip, size_t tcpLen) { return Fold(Sum(ip + 12, 8) + kTcp + tcpLen); }

// The length of the IPv4 and TCP headers of a packet that may join a run:
// no IP options, not a fragment, TCP with data, ACK and perhaps PSH alone,
// both checksums right (the kernel no longer checks a joined run's); else 0.
size_t JoinableHeaders(const CTcpSegmentRun::Packet& p)
{
    const uint8_t* ip = p.data;
    if (!p.mayJoin || p.len < kIpHeader + kTcpHeader || ip[0] != 0x45 || ip[9] != kTcp || Get16(ip + 2) != p.len ||
        (Get16(ip + 6) & kFragmentBits) != 0) {
        return 0;
    }
    const uint8_t* tcp = ip + kIpHeader;
    size_t headers = kIpHeader + (tcp[12] >> 4) * 4u;
    if (headers < kIpHeader + kTcpHeader || headers >= p.len) return 0;
    if ((tcp[13] & ~kPsh) != kAck) return 0;
    if (Sum(ip, kIpHeader) != 0xFFFF) return 0;
    return Fold(Sum(tcp, p.len - kIpHeader) + PseudoSum(ip, p.len - kIpHeader)) == 0xFFFF ? headers : 0;
}

// Whether b carries the next bytes of a's send: a a full segment of mss
// bytes without PSH; b of the same flow, IP fields, acknowledgement, window
// and options, and no more than mss bytes.
bool Continues(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, size_t headers, size_t mss)
{
    const uint8_t* ta = a + kIpHeader;
    const uint8_t* tb = b + kIpHeader;
    return alen - headers == mss && blen - headers <= mss && (ta[13] & kPsh) == 0 && a[1] == b[1] &&
           memcmp(a + 6, b + 6, 4) == 0 && memcmp(a + 12, b + 12, 8) == 0 && memcmp(ta, tb, 4) == 0 &&
           Get32(tb + 4) == Get32(ta + 4) + static_cast<uint32_t>(mss) && memcmp(ta + 8, tb + 8, 4) == 0 &&
           memcmp(ta + 12, tb + 12, 1) == 0 && memcmp(ta + 14, tb + 14, 2) == 0 &&
           memcmp(ta + kTcpHeader, tb + kTcpHeader, headers - kIpHeader - kTcpHeader) == 0;
}

size_t Length(const CTcpSegmentRun::Packet* pkts, size_t count)
{
    if (count < 2) return count;
    size_t headers = JoinableHeaders(pkts[0]);
    if (headers == 0) return 1;
    size_t mss = pkts[0].len - headers, total = pkts[0].len, run = 1;
    while (run < count && run < CTcpSegmentRun::kMaxRun) {
        const CTcpSegmentRun::Packet& prev = pkts[run - 1];
        const CTcpSegmentRun::Packet& next = pkts[run];
        if (JoinableHeaders(next) != headers || total + next.len - headers > CTcpSegmentRun::kMaxJoined ||
            !Continues(prev.data, prev.len, next.data, next.len, headers, mss)) {
            break;
        }
        total += next.len - headers;
        ++run;
    }
    return run;
}

bool MayGrow(const CTcpSegmentRun::Packet* run, size_t n)
{
    if (n < 2 || n >= CTcpSegmentRun::kMaxRun) return false;
    const uint8_t* first = run[0].data;
    size_t headers = kIpHeader + (first[kIpHeader + 12] >> 4) * 4u;
    size_t mss = run[0].len - headers, total = headers;
    for (size_t i = 0; i < n; ++i) total += run[i].len - headers;
    const CTcpSegmentRun::Packet& last = run[n - 1];
    return last.len - headers == mss && (last.data[kIpHeader + 13] & kPsh) == 0 &&
           total + mss <= CTcpSegmentRun::kMaxJoined;
}

size_t Head(const CTcpSegmentRun::Packet* pkts, size_t n, _VNIC_GSO* hdr, uint8_t* head)
{
    const uint8_t* first = pkts[0].data;
    size_t headers = kIpHeader + (first[kIpHeader + 12] >> 4) * 4u;
    size_t total = headers;
    for (size_t i = 0; i < n; ++i) total += pkts[i].len - headers;
    hdr->flags = kNeedsChecksum;
    hdr->gso_type = kGsoTcp4;
    hdr->hdr_len = static_cast<unsigned short>(headers);
    hdr->gso_size = static_cast<unsigned short>(pkts[0].len - headers);
    hdr->csum_start = static_cast<unsigned short>(kIpHeader);
    hdr->csum_offset = static_cast<unsigned short>(kTcpChecksumAt);
    memcpy(head, first, headers);
    Put16(head + 2, static_cast<uint32_t>(total));
    Put16(head + 10, 0);
    Put16(head + 10, ~Sum(head, kIpHeader) & 0xFFFF);
    // The last segment's PSH ends the run's send.
    head[kIpHeader + 13] = pkts[n - 1].data[kIpHeader + 13];
    // The pseudo-header's sum, which the stack finishes when it must (the
    // run leaves again through another device).
    Put16(head + kIpHeader + kTcpChecksumAt, PseudoSum(head, total - kIpHeader));
    return headers;
}

}  // namespace tcprun

size_t CTcpSegmentRun::Length(const Packet* pkts, size_t count) { return tcprun::Length(pkts, count); }

bool CTcpSegmentRun::MayGrow(const Packet* run, size_t n) { return tcprun::MayGrow(run, n); }

size_t CTcpSegmentRun::Head(const Packet* pkts, size_t n, _VNIC_GSO* hdr, uint8_t* head)
{
    return tcprun::Head(pkts, n, hdr, head);
}

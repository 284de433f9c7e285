// Address rewriting of tunnel packets, the clamp of the TCP maximum segment
// size and the Internet checksums the rewrite invalidates (RFC 791, 793,
// 768, 1624).
#include <arpa/inet.h>

#include <cstring>

#include "TunnelMgr.h"

namespace {

const uint8_t kTcp = 6;
const uint8_t kUdp = 17;
const int kMinIpHeader = 20;
const int kMinTcpHeader = 20;
const int kUdpHeader = 8;
const uint16_t kClampedMss = 1360;
const uint8_t kTcpOptEnd = 0;
const uint8_t kTcpOptNop = 1;
const uint8_t kTcpOptMss = 2;

// One's-complement sum of bytes taken as big-endian words, not folded.
uint32_t Sum(const uint8_t* p, int n, uint32_t sum = 0)
{
    for (; n > 1; p += 2, n -= 2) sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    if (n == 1) sum += static_cast<uint32_t>(p[0] << 8);
    return sum;
}

uint16_t Fold(uint32_t sum)
{
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

int HeaderLen(const uint8_t* pkt) { return (pkt[0] & 0x0F) * 4; }

int TransportLen(const uint8_t* pkt) { return Get16(pkt + 2) - HeaderLen(pkt); }

// The folded pseudo-header sum of the packet's addresses and protocol.
uint32_t PseudoSum(const uint8_t* pkt, uint8_t proto)
{
    uint32_t sum = Sum(pkt + 12, 8);
    sum += proto;
    sum += static_cast<uint32_t>(TransportLen(pkt)) & 0xFFFF;
    return sum;
}

// Where the transport checksum lies; -1 for other protocols.
int ChecksumOffset(uint8_t proto) { return proto == kTcp ? 16 : proto == kUdp ? 6 : -1; }

// Offset of the two bytes of the MSS option within the TCP header, found by
// kind within the header's own length; -1 when it has none.
int FindMss(const uint8_t* tcp, int avail)
{
    int hdr = (tcp[12] >> 4) * 4;
    if (hdr < kMinTcpHeader || hdr > avail) return -1;
    for (int i = kMinTcpHeader; i < hdr;) {
        uint8_t kind = tcp[i];
        if (kind == kTcpOptEnd) return -1;
        if (kind == kTcpOptNop) {
            ++i;
            continue;
        }
        if (i + 1 >= hdr) return -1;
        int optLen = tcp[i + 1];
        if (optLen < 2 || i + optLen > hdr) return -1;
        if (kind == kTcpOptMss) return optLen == 4 ? i + 2 : -1;
        i += optLen;
    }
    return -1;
}

}  // namespace

int TunnelMgr::GetIPPkgFragmentType(const uint8_t* pkt)
{
    uint16_t frag = Get16(pkt + 6);
    if ((frag & 0x1FFF) != 0) return IPPKG_MORE_FRAGMENT;
    return (frag & 0x2000) != 0 ? IPPKG_FIRST_FRAGMENT : IPPKG_NO_FRAGMENT;
}

uint16_t TunnelMgr::IPHeaderCheckSum(const uint8_t* pkt, int size)
{
    if (size < 1) return 0xFFFF;
    return static_cast<uint16_t>(~Fold(Sum(pkt, size)));
}

uint16_t TunnelMgr::PseudoHeaderChecksum(const uint8_t* pkt, uint8_t proto)
{
    return static_cast<uint16_t>(~Fold(PseudoSum(pkt, proto)));
}

uint16_t TunnelMgr::UdpTcpCheckSum(const uint8_t* pkt, uint8_t proto)
{
    uint32_t sum = PseudoSum(pkt, proto);
    return static_cast<uint16_t>(~Fold(Sum(pkt + HeaderLen(pkt), TransportLen(pkt), sum)));
}

int TunnelMgr::ModifyPacket(uint8_t* pkt, int len, uint32_t newIp, bool bSend)
{
    if (pkt == nullptr || len < kMinIpHeader || (pkt[0] >> 4) != 4) return -1;
    int ihl = HeaderLen(pkt);
    int total = Get16(pkt + 2);
    if (ihl < kMinIpHeader || total < ihl || total > len) return -1;
    int mode = GetIPPkgFragmentType(pkt);
    uint8_t proto = pkt[9];
    uint8_t* l4 = pkt + ihl;
    int l4len = total - ihl;
    // The transport header is only in unfragmented packets and first fragments.
    int ckOff = ChecksumOffset(proto);
    bool hasL4 = mode != IPPKG_MORE_FRAGMENT && ckOff >= 0 &&
                 l4len >= (proto == kTcp ? kMinTcpHeader : kUdpHeader);
    uint8_t* addr = pkt + (bSend ? 12 : 16);
    uint8_t clampFlags = bSend ? 0x02 : 0x12;
    bool rewrite = memcmp(addr, &newIp, 4) != 0;

    int mss = -1;
    if (hasL4 && proto == kTcp && l4[13] == clampFlags) {
        int at = FindMss(l4, l4len);
        if (at >= 0 && Get16(l4 + at) > kClampedMss) mss = at;
    }
    if (!rewrite && mss < 0) return 0;

    // Sums of the words about to change, for the incremental update of a
    // first fragment whose rest is not here.
    uint32_t oldWords = Sum(addr, 4) + (mss >= 0 ? Get16(l4 + mss) : 0);
    if (rewrite) memcpy(addr, &newIp, 4);
    if (mss >= 0) Put16(l4 + mss, kClampedMss);
    uint32_t newWords = Sum(addr, 4) + (mss >= 0 ? kClampedMss : 0);

    Put16(pkt + 10, 0);
    Put16(pkt + 10, IPHeaderCheckSum(pkt, ihl));
    if (!hasL4) return 0;
    uint8_t* field = l4 + ckOff;
    if (mode == IPPKG_NO_FRAGMENT) {
        Put16(field, 0);
        uint16_t ck = UdpTcpCheckSum(pkt, proto);
        // A UDP checksum of 0 means "none sent" (RFC 768).
        if (proto == kUdp && ck == 0) ck = 0xFFFF;
        Put16(field, ck);
        return 0;
    }
    uint16_t old = Get16(field);
    // The sender of this UDP datagram sent no checksum: none to keep right.
    if (proto == kUdp && old == 0) return 0;
    // RFC 1624: HC' = ~(~HC + ~m + m') over the changed words.
    uint32_t sum = static_cast<uint16_t>(~old);
    sum += static_cast<uint16_t>(~Fold(oldWords));
    sum += Fold(newWords);
    uint16_t ck = static_cast<uint16_t>(~Fold(sum));
    if (proto == kUdp && ck == 0) ck = 0xFFFF;
    Put16(field, ck);
    return 0;
}

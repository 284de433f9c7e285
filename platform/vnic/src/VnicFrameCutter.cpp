#include "VnicFrameCutter.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// struct virtio_net_hdr of <linux/virtio_net.h>, whose other declarations
// are not C++, in the host's byte order (the TUN default).
struct VirtioNetHdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(VirtioNetHdr) == CVnicFrameCutter::kHeaderLen, "the kernel's header");
const uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
const uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
const uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
const uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
const uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

const uint8_t kTcp = 6;
const size_t kIp4Header = 20;
const size_t kIp6Header = 40;
const size_t kTcpHeader = 20;
const size_t kTcpChecksumAt = 16;
const uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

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

// The one's-complement sum of n bytes as big-endian words, folded to 16
// bits. Words are added in the host's order, four bytes at a time, and
// turned at the end: the sum does not depend on the byte order (RFC 1071).
uint32_t Sum(const uint8_t* p, size_t n)
{
    uint64_t s = 0;
    for (; n >= 4; p += 4, n -= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        s += w;
    }
    uint8_t tail[4] = {0, 0, 0, 0};
    memcpy(tail, p, n);
    uint32_t w;
    memcpy(&w, tail, 4);
    s += w;
    return ntohs(static_cast<uint16_t>(Fold(s)));
}

// The checksum field's value for a sum over data that holds the field as
// zero or as a partial sum: a result of 0 is sent as 0xFFFF, as the kernel
// finishes checksums in software.
uint16_t Finish(uint32_t sum)
{
    uint16_t c = static_cast<uint16_t>(~Fold(sum));
    return c == 0 ? 0xFFFF : c;
}

}  // namespace

int CVnicFrameCutter::Load(size_t len)
{
    Clear();
    if (len < kHeaderLen + kIp4Header || len > m_frame.size()) return -1;
    VirtioNetHdr h;
    memcpy(&h, m_frame.data(), sizeof(h));
    const uint8_t* pkt = m_frame.data() + kHeaderLen;
    size_t plen = len - kHeaderLen;
    int version = pkt[0] >> 4;
    size_t ipHeader;
    if (version == 4) {
        ipHeader = (pkt[0] & 0x0F) * 4u;
        if (ipHeader < kIp4Header || ipHeader > plen || Get16(pkt + 2) != plen) return -1;
    } else if (version == 6) {
        ipHeader = kIp6Header;
        if (plen < kIp6Header || kIp6Header + Get16(pkt + 4) != plen) return -1;
    } else {
        return -1;
    }
    m_len = len;
    m_v6 = version == 6;
    m_needsSum = (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0;
    m_sumStart = h.csum_start;
    m_sumAt = static_cast<size_t>(h.csum_start) + h.csum_offset;
    if (m_needsSum && (m_sumStart < ipHeader || m_sumAt + 2 > plen)) return -1;
    uint8_t gso = h.gso_type & static_cast<uint8_t>(~VIRTIO_NET_HDR_GSO_ECN);
    if (gso == VIRTIO_NET_HDR_GSO_NONE) {
        m_segmented = false;
        m_count = 1;
        return 0;
    }
    if (gso != (m_v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4) || !m_needsSum || h.gso_size == 0 ||
        h.csum_offset != kTcpChecksumAt) {
        return -1;
    }
    // The TCP header starts where the checksum does; IPv6 may have extension
    // headers before it, IPv4 only its options.
    size_t th = h.csum_start;
    if (m_v6 ? (th == kIp6Header && pkt[6] != kTcp) : (th != ipHeader || pkt[9] != kTcp)) return -1;
    if (th + kTcpHeader > plen) return -1;
    size_t headers = th + (pkt[th + 12] >> 4) * 4u;
    if (headers < th + kTcpHeader || headers >= plen) return -1;
    m_segmented = true;
    m_transport = th;
    m_headers = headers;
    m_mss = h.gso_size;
    m_count = static_cast<int>((plen - headers + m_mss - 1) / m_mss);
    return 0;
}

int CVnicFrameCutter::Next(uint8_t* out, size_t maxLen)
{
    if (m_next >= m_count) return 0;
    int index = m_next++;
    const uint8_t* pkt = m_frame.data() + kHeaderLen;
    size_t plen = m_len - kHeaderLen;
    if (m_segmented) {
        size_t offset = static_cast<size_t>(index) * m_mss;
        size_t chunk = plen - m_headers - offset < m_mss ? plen - m_headers - offset : m_mss;
        if (m_headers + chunk > maxLen) return -1;
        return CutSegment(index, chunk, out);
    }
    if (plen > maxLen) return -1;
    memcpy(out, pkt, plen);
    if (m_needsSum) {
        // The field holds the pseudo-header's sum; the rest is summed over it.
        Put16(out + m_sumAt, 0);
        uint32_t partial = Get16(pkt + m_sumAt);
        Put16(out + m_sumAt, Finish(Sum(out + m_sumStart, plen - m_sumStart) + partial));
    }
    return static_cast<int>(plen);
}

int CVnicFrameCutter::CutSegment(int index, size_t chunk, uint8_t* out) const
{
    const uint8_t* pkt = m_frame.data() + kHeaderLen;
    size_t offset = static_cast<size_t>(index) * m_mss;
    size_t len = m_headers + chunk;
    memcpy(out, pkt, m_headers);
    memcpy(out + m_headers, pkt + m_headers + offset, chunk);
    bool last = index == m_count - 1;
    size_t tcpLen = len - m_transport;
    uint32_t pseudo;
    if (m_v6) {
        Put16(out + 4, static_cast<uint32_t>(len - kIp6Header));
        pseudo = Sum(out + 8, 32) + static_cast<uint32_t>(tcpLen >> 16) + static_cast<uint32_t>(tcpLen & 0xFFFF) + kTcp;
    } else {
        // Each segment takes the next identifier, as the kernel numbers them.
        size_t ihl = m_transport;
        Put16(out + 2, static_cast<uint32_t>(len));
        Put16(out + 4, Get16(pkt + 4) + static_cast<uint32_t>(index));
        Put16(out + 10, 0);
        Put16(out + 10, static_cast<uint16_t>(~Sum(out, ihl)));
        pseudo = Sum(out + 12, 8) + static_cast<uint32_t>(tcpLen) + kTcp;
    }
    uint8_t* tcp = out + m_transport;
    uint32_t seq = (static_cast<uint32_t>(Get16(tcp + 4)) << 16 | Get16(tcp + 6)) + static_cast<uint32_t>(offset);
    Put16(tcp + 4, seq >> 16);
    Put16(tcp + 6, seq & 0xFFFF);
    // FIN and PSH end the whole send, so only the last segment keeps them;
    // CWR answered once, so only the first does.
    if (!last) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (index > 0) tcp[13] &= static_cast<uint8_t>(~kCwr);
    Put16(tcp + kTcpChecksumAt, 0);
    Put16(tcp + kTcpChecksumAt, Finish(Sum(tcp, tcpLen) + pseudo));
    return static_cast<int>(len);
}

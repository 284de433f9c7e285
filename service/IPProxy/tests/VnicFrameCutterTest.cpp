// Frames of an offloading TUN device cut into packets: every packet is
// compared with what the kernel sends through a device without offloads,
// computed independently in Python (headers, IPv4 identifiers, sequence
// numbers, flags, RFC 791/793/768/8200 checksums).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <VnicFrameCutter.h>
#include <qg_testing/PacketBuilder.h>

namespace vnic_cutter_test {

using tuntest::Hex;
using tuntest::Put16;

const char kSrc[] = "10.8.0.2";
const char kDst[] = "10.1.0.5";
const uint8_t kNeedsSum = 1;
const uint8_t kTso4 = 1, kUfo = 3, kTso6 = 4, kEcn = 0x80;

struct Header {
    uint8_t flags = 0, gso = 0;
    uint16_t hdrLen = 0, gsoSize = 0, start = 0, offset = 0;
};

// The frame as the driver hands it: the header in the host's order, then the packet.
std::vector<uint8_t> Frame(const Header& h, const std::vector<uint8_t>& pkt)
{
    // Sized once and then filled (gcc -O3 takes an insert after the header
    // for a write past it).
    std::vector<uint8_t> f(CVnicFrameCutter::kHeaderLen + pkt.size());
    f[0] = h.flags;
    f[1] = h.gso;
    uint16_t words[4] = {h.hdrLen, h.gsoSize, h.start, h.offset};
    memcpy(&f[2], words, sizeof(words));
    if (!pkt.empty()) memcpy(&f[CVnicFrameCutter::kHeaderLen], pkt.data(), pkt.size());
    return f;
}

std::vector<uint8_t> Payload(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + i / 251);
    return p;
}

// The pseudo-header sum the kernel leaves in a checksum it hands on to finish.
uint16_t PartialSum(const std::vector<uint8_t>& pkt, uint8_t proto)
{
    std::vector<uint8_t> pseudo(pkt.begin() + 12, pkt.begin() + 20);
    pseudo.insert(pseudo.end(), {0, proto, 0, 0});
    Put16(pseudo, 10, static_cast<uint16_t>(pkt.size() - (pkt[0] & 15) * 4));
    return static_cast<uint16_t>(~tuntest::Checksum(pseudo));
}

// A TCP send of the given flags left to the device to cut, IPv4.
std::vector<uint8_t> Tso4(uint8_t flags, size_t payload, uint16_t id, uint32_t seq,
                          const std::vector<uint8_t>& tcpOptions = {}, const std::vector<uint8_t>& ipOptions = {})
{
    std::vector<uint8_t> p = tuntest::Tcp(kSrc, kDst, flags, tcpOptions, Payload(payload), ipOptions).bytes;
    size_t th = (p[0] & 15) * 4u;
    Put16(p, 4, id);
    Put16(p, th + 4, static_cast<uint16_t>(seq >> 16));
    Put16(p, th + 6, static_cast<uint16_t>(seq));
    Put16(p, th + 16, PartialSum(p, 6));
    return p;
}

std::vector<uint8_t> Tso6(uint8_t flags, size_t payload, uint32_t seq)
{
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[6] = 6;
    p[7] = 64;
    inet_pton(AF_INET6, "fd00::2", &p[8]);
    inet_pton(AF_INET6, "fd00:1::5", &p[24]);
    std::vector<uint8_t> t(20, 0);
    Put16(t, 0, 40000);
    Put16(t, 2, 5201);
    Put16(t, 4, static_cast<uint16_t>(seq >> 16));
    Put16(t, 6, static_cast<uint16_t>(seq));
    t[12] = 5 << 4;
    t[13] = flags;
    Put16(t, 14, 512);
    std::vector<uint8_t> body = Payload(payload);
    t.insert(t.end(), body.begin(), body.end());
    Put16(p, 4, static_cast<uint16_t>(t.size()));
    p.insert(p.end(), t.begin(), t.end());
    return p;
}

// A UDP datagram whose checksum the kernel left to finish; with foldsToZero
// its last two bytes make the finished checksum 0, which is sent as 0xFFFF.
std::vector<uint8_t> UdpToFinish(bool foldsToZero)
{
    std::vector<uint8_t> p = tuntest::Udp(kSrc, kDst, Payload(64)).bytes;
    Put16(p, 26, PartialSum(p, 17));
    if (foldsToZero) {
        Put16(p, p.size() - 2, 0);
        std::vector<uint8_t> fromSum(p.begin() + 20, p.end());
        uint16_t rest = static_cast<uint16_t>(~tuntest::Checksum(fromSum));
        Put16(p, p.size() - 2, static_cast<uint16_t>(0xFFFF - rest));
    }
    return p;
}

struct Row {
    const char* name;
    std::vector<uint8_t> frame;
    int packets;  // what Load makes of it; -1: refused
};

std::vector<Row> Rows()
{
    Header tso4{kNeedsSum, kTso4, 40, 1200, 20, 16};
    Header tso4Ecn = tso4;
    tso4Ecn.gso |= kEcn;
    std::vector<uint8_t> timestamps = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};
    Header withOptions{kNeedsSum, kTso4, 24 + 32, 1448, 24, 16};
    Header wrap{kNeedsSum, kTso4, 40, 1000, 20, 16};
    Header tso6{kNeedsSum, kTso6, 60, 1440, 40, 16};
    Header udpSum{kNeedsSum, 0, 0, 0, 20, 6};
    Header ackSum{kNeedsSum, 0, 0, 0, 20, 16};
    Header plain;
    std::vector<uint8_t> v4 = Tso4(0x10, 3000, 1, 1);
    std::vector<uint8_t> longer = v4;
    longer.push_back(0);
    std::vector<uint8_t> deepTcp = Tso4(0x10, 20, 1, 1);
    deepTcp[20 + 12] = 0xF0;  // a 60-byte TCP header in a 40-byte segment
    return {
        {"v4: three full segments and a short one, FIN and PSH on the last, CWR on the first", Frame(tso4Ecn, Tso4(0x99, 4000, 0x4321, 77)), 4},
        {"v4 with IP options and timestamps, an exact multiple", Frame(withOptions, Tso4(0x18, 2 * 1448, 9, 1000, timestamps, {1, 1, 1, 0})), 2},
        {"v4 identifier and sequence number wrap around", Frame(wrap, Tso4(0x10, 3000, 0xFFFE, 0xFFFFFC00)), 3},
        {"v4 one segment only", Frame(tso4, Tso4(0x18, 500, 5, 5)), 1},
        {"v6", Frame(tso6, Tso6(0x18, 3000, 123456789)), 3},
        {"udp checksum to finish", Frame(udpSum, UdpToFinish(false)), 1},
        {"udp checksum finishing at zero", Frame(udpSum, UdpToFinish(true)), 1},
        {"tcp ack checksum to finish", Frame(ackSum, Tso4(0x10, 0, 3, 3)), 1},
        {"a finished packet", Frame(plain, tuntest::Icmp(kSrc, kDst).bytes), 1},
        {"shorter than a header", std::vector<uint8_t>(CVnicFrameCutter::kHeaderLen + 19, 0x45), -1},
        {"udp segmentation, never offered", Frame(Header{kNeedsSum, kUfo, 28, 1000, 20, 6}, UdpToFinish(false)), -1},
        {"segmentation without a checksum to finish", Frame(Header{0, kTso4, 40, 1200, 20, 16}, v4), -1},
        {"segment size 0", Frame(Header{kNeedsSum, kTso4, 40, 0, 20, 16}, v4), -1},
        {"v4 segmentation of a v6 packet", Frame(tso4, Tso6(0x10, 3000, 1)), -1},
        {"checksum beyond the packet", Frame(Header{kNeedsSum, 0, 0, 0, 20, 3019}, v4), -1},
        {"checksum start inside the IP header", Frame(Header{kNeedsSum, kTso4, 40, 1200, 12, 16}, v4), -1},
        {"length other than the IP header's", Frame(tso4, longer), -1},
        {"TCP header beyond the packet", Frame(tso4, deepTcp), -1},
        {"segmentation of headers alone", Frame(tso4, Tso4(0x10, 0, 1, 1)), -1},
    };
}

TEST(VnicFrameCutterTest, PacketsAreThoseTheKernelSendsWithoutOffloads)
{
    CVnicFrameCutter cutter;
    std::string json = "[";
    for (const Row& r : Rows()) {
        SCOPED_TRACE(r.name);
        ASSERT_LE(r.frame.size(), cutter.Capacity());
        memcpy(cutter.Buffer(), r.frame.data(), r.frame.size());
        if (r.packets < 0) {
            EXPECT_EQ(-1, cutter.Load(r.frame.size()));
            EXPECT_EQ(0, cutter.Held());
            continue;
        }
        ASSERT_EQ(0, cutter.Load(r.frame.size()));
        EXPECT_EQ(r.packets, cutter.Held());
        std::string packets;
        uint8_t out[2048];
        for (int n; (n = cutter.Next(out, sizeof(out))) > 0;) {
            packets += std::string(packets.empty() ? "" : ", ") + "\"" + Hex(std::vector<uint8_t>(out, out + n)) + "\"";
        }
        EXPECT_EQ(0, cutter.Held());
        if (json.size() > 1) json += ",";
        json += "{\"name\": \"" + std::string(r.name) + "\", \"frame\": \"" + Hex(r.frame) + "\", \"packets\": [" +
                packets + "]}";
    }
    json += "]";
    EXPECT_EQ("", tuntest::RunPacketChecker("tso_segments.py", testing::TempDir(), json));
}

// A packet larger than the caller's room is dropped; the frame goes on.
TEST(VnicFrameCutterTest, APacketTooLargeForTheRoomIsDroppedAndTheRestFollow)
{
    CVnicFrameCutter cutter;
    std::vector<uint8_t> f = Frame(Header{kNeedsSum, kTso4, 40, 1000, 20, 16}, Tso4(0x10, 1300, 1, 1));
    memcpy(cutter.Buffer(), f.data(), f.size());
    ASSERT_EQ(0, cutter.Load(f.size()));
    uint8_t out[1040];
    EXPECT_EQ(-1, cutter.Next(out, 1039));
    EXPECT_EQ(40 + 300, cutter.Next(out, sizeof(out)));
    EXPECT_EQ(0, cutter.Next(out, sizeof(out)));
}

}  // namespace vnic_cutter_test

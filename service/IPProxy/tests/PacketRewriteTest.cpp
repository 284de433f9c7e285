// Address rewriting, the MSS clamp and the checksums of tunnel packets on
// crafted packets; every checksum is checked again by an independent
// Python computation (RFC 791, 793, 768).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <qg_testing/PacketBuilder.h>
#include "TunnelMgr.h"

namespace {

using tuntest::Bytes;
using tuntest::Hex;

// The address written as the source of outbound packets; inbound packets get kIfaceIp as their
// destination.
const char kVip[] = "10.0.0.2";
const char kIfaceIp[] = "172.30.15.2";

struct Case {
    const char* name;
    tuntest::Packet pkt;
    bool send;       // outbound (source rewritten) or inbound
    // Normally 22 + 20: a 20-byte IP header, a 20-byte fixed TCP header, then the option's kind
    // and length bytes.
    int mssAt;       // offset of the MSS value in the packet; -1 none
    int mssAfter;    // the value expected there
    bool untouched;  // the packet must keep every byte
};

// Builds a TCP MSS option of kind 2 and length 4 with the value high byte first: 1460 is 0x05B4
// and gives 2, 4, 05, B4.
std::vector<uint8_t> MssOpt(int mss) { return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}; }

std::vector<Case> Cases()
{
    using namespace tuntest;
    const char* peer = "10.1.0.5";
    const char* local = "172.30.15.9";
    // Two no-operation bytes and a two-byte SACK-permitted option push the MSS value four bytes
    // on, to 26 + 20, so the clamp has to walk the options and can't use a fixed offset.
    std::vector<uint8_t> sackThenMss = {1, 1, 4, 2};
    for (uint8_t b : MssOpt(1460)) sackThenMss.push_back(b);
    std::vector<uint8_t> payload(100);
    // Multiplying by 7 makes all 100 bytes differ, so a byte that was moved or overwritten can't
    // pass for its neighbour.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    // Payload bytes where a blind clamp would look for the MSS.
    std::vector<uint8_t> bigWord = {0x00, 0x01, 0x0F, 0xFF};
    // The clamp lowers an MSS above 1360 and never raises one, so 1300 stays. It applies to a
    // plain SYN going out and to a SYN-ACK coming in; flags 0xC2, a SYN with both ECN bits, do not
    // match. Four bytes of IP options move the value to 22 + 24. A packet that already has the new
    // source address is left whole unless its MSS must still come down.
    return {
        {"syn-mss1460-out", Tcp(local, peer, 0x02, MssOpt(1460), {}), true, 22 + 20, 1360, false},
        {"syn-mss1300-out", Tcp(local, peer, 0x02, MssOpt(1300), {}), true, 22 + 20, 1300, false},
        {"synack-mss1400-in", Tcp(peer, kVip, 0x12, MssOpt(1400), {}), false, 22 + 20, 1360, false},
        {"syn-in-not-clamped", Tcp(peer, kVip, 0x02, MssOpt(1460), {}), false, 22 + 20, 1460, false},
        {"syn-ecn-out-not-clamped", Tcp(local, peer, 0xC2, MssOpt(1460), {}), true, 22 + 20, 1460, false},
        {"syn-mss-after-other-options-out", Tcp(local, peer, 0x02, sackThenMss, {}), true, 26 + 20, 1360, false},
        {"syn-without-options-out", Tcp(local, peer, 0x02, {}, bigWord), true, -1, 0, false},
        {"syn-ip-options-out", Tcp(local, peer, 0x02, MssOpt(1460), {}, {1, 1, 1, 0}), true, 22 + 24, 1360, false},
        {"ack-already-rewritten-out", Tcp(kVip, peer, 0x10, {}, bigWord), true, -1, 0, true},
        {"syn-already-rewritten-mss1300-out", Tcp(kVip, peer, 0x02, MssOpt(1300), {}), true, 22 + 20, 1300, true},
        {"syn-already-rewritten-mss1460-out", Tcp(kVip, peer, 0x02, MssOpt(1460), {}), true, 22 + 20, 1360, false},
        {"udp-out", Udp(local, peer, payload), true, -1, 0, false},
        {"udp-in", Udp(peer, kVip, payload), false, -1, 0, false},
        {"udp-first-fragment-out", UdpFirstFragment(local, peer, payload, 24), true, -1, 0, false},
        {"udp-first-fragment-no-checksum-out", UdpFirstFragment(local, peer, payload, 24, false), true, -1, 0, false},
        {"udp-later-fragment-out", LaterFragment(local, peer, 17, payload), true, -1, 0, false},
        {"tcp-later-fragment-in",
         LaterFragment(peer, kVip, 6, Bytes("0000000000000000000000000012ffff0000000002040fff")), false, -1, 0, false},
        {"tcp-later-fragment-far-in",
         Packet{Ip(peer, kVip, 6, Bytes("0000000000000000000000000012ffff0000000002040fff"), 0x1000), {}}, false, -1, 0,
         false},
        {"icmp-out", Icmp(local, peer), true, -1, 0, false},
        // MSS bytes that are not an MSS option of the header: left as they are.
        {"syn-mss-option-of-length-3-out", Tcp(local, peer, 0x02, {2, 3, 0x05, 0xB4}, {}), true, -1, 0, false},
        {"syn-mss-option-cut-by-the-header-out", Tcp(local, peer, 0x02, {1, 1, 2, 4}, {0x05, 0xB4, 0, 0}), true, -1, 0,
         false},
        {"syn-mss-after-the-option-list-end-out", Tcp(local, peer, 0x02, {0, 4, 0, 0, 2, 4, 0x05, 0xB4}, {}), true, -1,
         0, false},
        {"syn-header-longer-than-the-packet-out",
         [&] {
             Packet t = Tcp(local, peer, 0x02, MssOpt(1460), {});
             // The high half of this byte counts the TCP header in 32-bit words. 15 words claim 60
             // bytes where 24 are present, so an option walk that trusted it would run past the
             // packet.
             t.bytes[20 + 12] = 0xF0;
             return t;
         }(),
         true, -1, 0, false},
    };
}

// The bytes a rewrite may change: addresses, checksums and the MSS value.
std::vector<int> Changeable(const std::vector<uint8_t>& p, int mssAt)
{
    int ihl = (p[0] & 15) * 4;
    // Bytes 10 and 11 are the IP header checksum, 12 to 19 the two addresses.
    std::vector<int> at = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    // The low 13 bits are the fragment offset. Any value but 0 means that the transport header
    // travelled in an earlier fragment, so the bytes at those positions are payload and must not
    // change.
    bool carriesL4 = (((p[6] << 8) | p[7]) & 0x1FFF) == 0;
    if (carriesL4 && p[9] == 6) at.insert(at.end(), {ihl + 16, ihl + 17});
    if (carriesL4 && p[9] == 17) at.insert(at.end(), {ihl + 6, ihl + 7});
    if (mssAt >= 0) at.insert(at.end(), {mssAt, mssAt + 1});
    return at;
}

TEST(PacketRewriteTest, RewritesClampsAndKeepsEveryChecksumRight)
{
    std::string json = "[";
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = c.pkt.bytes;
        const std::vector<uint8_t> before = p;
        // inet_addr gives the address in network byte order, so its four bytes can be compared
        // directly with those in the packet.
        uint32_t newIp = inet_addr(c.send ? kVip : kIfaceIp);
        ASSERT_EQ(0, TunnelMgr::ModifyPacket(p.data(), static_cast<int>(p.size()), newIp, c.send));
        if (c.untouched) {
            EXPECT_EQ(Hex(before), Hex(p));
            // Such a packet has no new checksum to verify, so it is not passed to the checker
            // either.
            continue;
        }
        // The source address starts at byte 12 and the destination at byte 16.
        EXPECT_EQ(0, memcmp(p.data() + (c.send ? 12 : 16), &newIp, 4));
        if (c.mssAt >= 0) {
            EXPECT_EQ(c.mssAfter, (p[c.mssAt] << 8) | p[c.mssAt + 1]);
        }
        std::vector<int> may = Changeable(before, c.mssAt);
        // The reverse check: whatever is not on the list must be the same as before, which catches
        // stray writes that still leave the checksums right.
        for (size_t i = 0; i < p.size(); ++i) {
            if (std::find(may.begin(), may.end(), static_cast<int>(i)) == may.end()) {
                EXPECT_EQ(before[i], p[i]) << "byte " << i;
            }
        }
        if (c.pkt.bytes[9] == 17 && std::string(c.name).find("no-checksum") != std::string::npos) {
            // In UDP over IPv4 a checksum of 0 means none was computed. Updating it for the new
            // address would turn it into a wrong sum that receivers reject.
            EXPECT_EQ(0, p[20 + 6] | p[20 + 7]) << "a datagram sent without checksum keeps none";
        }
        if (json.size() > 1) json += ",";
        json += "{\"name\": \"" + std::string(c.name) + "\", \"hex\": \"" + Hex(p) + "\", \"rest\": \"" +
                Hex(c.pkt.rest) + "\"}";
    }
    json += "]";
    // The loop gathers all packets into one JSON array, so the checker is started once; an empty
    // answer means it found nothing wrong.
    EXPECT_EQ("", tuntest::RunPacketChecker("packet_checksums.py", testing::TempDir(), json));
}

TEST(PacketRewriteTest, MalformedPacketsAreLeftAlone)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> pkt;
    };
    std::vector<uint8_t> cut = tuntest::Udp("172.30.15.9", "10.1.0.5", std::vector<uint8_t>(40)).bytes;
    // The packet was built with 20 + 8 + 40 = 68 bytes and now holds 58, while its total length
    // field still says 68.
    cut.resize(cut.size() - 10);
    std::vector<uint8_t> longHeader = tuntest::Udp("172.30.15.9", "10.1.0.5", {}).bytes;
    // Version 4 with a header of 15 words, or 60 bytes, in a packet of 28.
    longHeader[0] = 0x4F;
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;
    const Row rows[] = {
        {"total length beyond the buffer", cut},
        {"header length beyond the packet", longHeader},
        {"not IPv4", v6},
        {"shorter than a header", std::vector<uint8_t>(12, 0x45)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> p = r.pkt;
        EXPECT_EQ(-1, TunnelMgr::ModifyPacket(p.data(), static_cast<int>(p.size()), inet_addr(kVip), true));
        // The refusal must come before the first write, so a packet that returns -1 keeps every
        // byte.
        EXPECT_EQ(Hex(r.pkt), Hex(p));
    }
}

TEST(PacketRewriteTest, FragmentTypesAndChecksumsOfPacketsAsTheyStand)
{
    std::vector<uint8_t> whole = tuntest::Udp("1.2.3.4", "5.6.7.8", {1, 2, 3}).bytes;
    std::vector<uint8_t> first = tuntest::UdpFirstFragment("1.2.3.4", "5.6.7.8", std::vector<uint8_t>(32), 16).bytes;
    std::vector<uint8_t> later = tuntest::LaterFragment("1.2.3.4", "5.6.7.8", 17, {1, 2}).bytes;
    EXPECT_EQ(IPPKG_NO_FRAGMENT, TunnelMgr::GetIPPkgFragmentType(whole.data()));
    EXPECT_EQ(IPPKG_FIRST_FRAGMENT, TunnelMgr::GetIPPkgFragmentType(first.data()));
    EXPECT_EQ(IPPKG_MORE_FRAGMENT, TunnelMgr::GetIPPkgFragmentType(later.data()));
    // Sums that include a right checksum come to 0.
    EXPECT_EQ(0, TunnelMgr::IPHeaderCheckSum(whole.data(), 20));
    EXPECT_EQ(0, TunnelMgr::UdpTcpCheckSum(whole.data(), 17));
    // Over no bytes the sum is 0, and its complement is 0xFFFF.
    EXPECT_EQ(0xFFFF, TunnelMgr::IPHeaderCheckSum(whole.data(), 0));
    // Byte 27 is the low byte of the UDP checksum, at 20 + 7; one flipped bit must be enough to
    // make the sum wrong.
    whole[27] ^= 1;
    EXPECT_NE(0, TunnelMgr::UdpTcpCheckSum(whole.data(), 17));
}

// A transport header cut short: the addresses are rewritten, and nothing is
// read or written where the header would be.
TEST(PacketRewriteTest, ATransportHeaderCutShortIsLeftAlone)
{
    struct Row {
        const char* name;
        uint8_t proto;
        size_t bytes;
    };
    // A TCP header needs 20 bytes and a UDP header 8, so 19 and 7 are each one short. With 19
    // bytes the TCP checksum field at 16 and 17 is present, yet it must stay as it is.
    const Row rows[] = {{"TCP, 8 bytes", 6, 8}, {"TCP, 19 bytes", 6, 19}, {"UDP, 7 bytes", 17, 7}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The fill of 0x02 also lands on the TCP flags in the 19-byte row, where it reads as a SYN
        // and would invite the clamp.
        const std::vector<uint8_t> before =
            tuntest::Ip("172.30.15.9", "10.1.0.5", r.proto, std::vector<uint8_t>(r.bytes, 0x02));
        std::vector<uint8_t> p = before;
        uint32_t newIp = inet_addr(kVip);
        ASSERT_EQ(0, TunnelMgr::ModifyPacket(p.data(), static_cast<int>(p.size()), newIp, true));
        EXPECT_EQ(0, memcmp(p.data() + 12, &newIp, 4));
        // The IP header is complete in these packets, so its checksum must still follow the new
        // address.
        EXPECT_EQ(0, TunnelMgr::IPHeaderCheckSum(p.data(), 20));
        EXPECT_EQ(Hex(std::vector<uint8_t>(before.begin() + 20, before.end())),
                  Hex(std::vector<uint8_t>(p.begin() + 20, p.end())));
    }
}

// A UDP checksum that comes to 0 goes out as all ones (RFC 768): 0 says
// that the sender computed none. Whole datagrams get the sum anew, first
// fragments an update of theirs: a word of the payload, or the checksum the
// fragment came with, is chosen so that the rewritten sum comes to 0.
TEST(PacketRewriteTest, AUdpChecksumComingToZeroGoesOutAsAllOnes)
{
    const char* local = "172.30.15.9";
    const char* peer = "10.1.0.5";
    const uint32_t newIp = inet_addr(kVip);
    // One's-complement addition of 16-bit words: the carry is added back in, so 0xFFFF + 2 =
    // 0x10001 becomes 2. One fold is enough, as the largest sum, 0x1FFFE, folds to 0xFFFF.
    auto add = [](uint32_t a, uint32_t b) {
        uint32_t s = a + b;
        return static_cast<uint16_t>((s & 0xFFFF) + (s >> 16));
    };
    auto field = [](const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[26] << 8 | p[27]); };
    // Takes the packet by value, so the caller's copy stays unrewritten and can be used again, as
    // the first fragment is below.
    auto rewrite = [newIp](std::vector<uint8_t> p) {
        EXPECT_EQ(0, TunnelMgr::ModifyPacket(p.data(), static_cast<int>(p.size()), newIp, true));
        return p;
    };

    std::vector<uint8_t> payload(16, 0x5A);
    uint16_t trial = field(rewrite(tuntest::Udp(local, peer, payload).bytes));
    // The checksum is the complement of the sum, so adding it to one payload word brings the sum
    // to 0xFFFF. With a sum of 0x1234 the trial gives 0xEDCB, and 0x1234 + 0xEDCB = 0xFFFF, whose
    // complement is 0.
    uint16_t word = add(0x5A5A, trial);
    payload[0] = static_cast<uint8_t>(word >> 8);
    payload[1] = static_cast<uint8_t>(word);
    std::vector<uint8_t> whole = rewrite(tuntest::Udp(local, peer, payload).bytes);
    EXPECT_EQ(0xFFFF, field(whole)) << "whole datagram";
    // All ones is the other form of zero in this arithmetic, so the datagram still verifies with
    // 0xFFFF in the field.
    EXPECT_EQ(0, TunnelMgr::UdpTcpCheckSum(whole.data(), 17)) << "whole datagram";

    std::vector<uint8_t> first = tuntest::UdpFirstFragment(local, peer, std::vector<uint8_t>(32, 0x33), 16).bytes;
    uint16_t came = field(first);
    trial = field(rewrite(first));
    // The new address shifts the checksum by a fixed amount d, so trial is came + d. Starting from
    // came plus the complement of trial, the same shift gives trial plus its own complement, which
    // is zero in this arithmetic. The payload stays as it is, since a fragment's sum can't be
    // computed anew from the part at hand.
    tuntest::Put16(first, 26, add(static_cast<uint16_t>(~trial), came));
    EXPECT_EQ(0xFFFF, field(rewrite(first))) << "first fragment";
}

}  // namespace

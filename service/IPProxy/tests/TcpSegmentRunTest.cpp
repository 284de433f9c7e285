// Which packets of a write batch go to the device as one frame of TCP
// segments, and the frame's header: cut again as the kernel would cut it,
// a run gives back its packets byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qg_testing/PacketBuilder.h>

#include "TcpSegmentRun.h"
#include "VnicFrameCutter.h"

namespace segrun_test {

using Bytes = std::vector<uint8_t>;
using tuntest::Put16;

const char kFrom[] = "10.1.0.5";
const char kTo[] = "10.0.0.2";
// The wrap lies 4096 bytes in: with payloads of 1000 it falls inside the fifth segment, so Send(5)
// crosses it and Send(4) does not.
const uint32_t kSeq = 0xFFFFF000;  // the run crosses the wrap of the sequence
const uint8_t kAck = 0x10, kPsh = 0x08;

struct Seg {
    uint32_t seq = kSeq;
    size_t payload = 1000;
    uint8_t flags = kAck;
    uint16_t id = 0x1234;
    std::function<void(Bytes&)> change;  // before the checksums
    std::function<void(Bytes&)> spoil;   // after them
};

// An IPv4 TCP segment with a timestamp option and right checksums.
Bytes Build(const Seg& s)
{
    // 20 bytes of fixed header and 12 of options; the data offset of 8 words set below has to
    // agree with this size.
    Bytes tcp(32, 0);
    Put16(tcp, 0, 443);
    Put16(tcp, 2, 40000);
    Put16(tcp, 4, static_cast<uint16_t>(s.seq >> 16));
    Put16(tcp, 6, static_cast<uint16_t>(s.seq));
    Put16(tcp, 8, 0x0BAD);
    Put16(tcp, 10, 0xF00D);
    tcp[12] = 8 << 4;
    tcp[13] = s.flags;
    Put16(tcp, 14, 501);
    // Two NOPs, then the timestamp option (kind 8, length 10) with value 7 and echo 9. The value's
    // last byte lands at p[47], the one the timestamp row flips.
    const uint8_t ts[] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
    memcpy(&tcp[20], ts, sizeof(ts));
    // Each byte comes from its sequence position, so payloads joined in the wrong order or cut at
    // the wrong offset show up in the byte comparison.
    for (size_t i = 0; i < s.payload; ++i) tcp.push_back(static_cast<uint8_t>((s.seq + i) * 31 >> 3));
    Bytes p = tuntest::Ip(kFrom, kTo, 6, tcp, 0x4000);
    Put16(p, 4, s.id);
    // Applied before the sums, so a changed packet still has a right IP checksum and, while it is
    // TCP, a right TCP one: the row then tests the changed field and not a checksum broken along
    // with it.
    if (s.change) s.change(p);
    // Read after the change, because the options row lengthens the header from 20 to 24 bytes and
    // so moves the TCP checksum from byte 36 to byte 40.
    size_t ihl = (p[0] & 15) * 4u;
    // The checksum field has to be zero while the header is summed, or the old value would count
    // in the new one.
    Put16(p, 10, 0);
    Put16(p, 10, tuntest::Checksum(Bytes(p.begin(), p.begin() + static_cast<long>(ihl))));
    // A row that sets another protocol gets no TCP checksum, and the length test keeps the write
    // at ihl + 16 inside the packet.
    if (p[9] == 6 && p.size() >= ihl + 20) {
        // Over the packet's own addresses, which a row may have changed.
        char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &p[12], src, sizeof(src));
        inet_ntop(AF_INET, &p[16], dst, sizeof(dst));
        Put16(p, ihl + 16, 0);
        Put16(p, ihl + 16, tuntest::L4Checksum(src, dst, 6, Bytes(p.begin() + static_cast<long>(ihl), p.end())));
    }
    // Nothing is summed again after this, so a flipped bit stays a mismatch between the packet and
    // its checksum.
    if (s.spoil) s.spoil(p);
    return p;
}

// n full segments of one send from kSeq on, the last with PSH.
std::vector<Seg> Send(size_t n, size_t payload = 1000)
{
    std::vector<Seg> out(n);
    for (size_t i = 0; i < n; ++i) {
        // The addition wraps in 32 bits: with payloads of 1000 the fifth segment starts at
        // 0xFFFFFFA0, and a sixth would start at 0x388.
        out[i].seq = kSeq + static_cast<uint32_t>(i * payload);
        out[i].payload = payload;
        // The identifications count up by one, which the cutter has to reproduce for the packets
        // to come back unchanged.
        out[i].id = static_cast<uint16_t>(0x1234 + i);
        if (i + 1 == n) out[i].flags = kAck | kPsh;
    }
    return out;
}

// Captures by value, since the returned function runs later, inside Build.
std::function<void(Bytes&)> SetByte(size_t at, uint8_t v)
{
    return [at, v](Bytes& p) { p[at] = v; };
}

// Two segments that would join as they are, the second at kSeq + 1000 with PSH; the callback then
// alters the second alone, so a result of {1, 1} comes from that one difference. A callback that
// sets flags replaces the PSH as well.
std::vector<Seg> Two(std::function<void(Seg&)> second)
{
    std::vector<Seg> s = Send(2);
    s[0].flags = kAck;
    second(s[1]);
    return s;
}

// Two segments of one send, both changed alike.
std::vector<Seg> Both(std::function<void(Bytes&)> change)
{
    std::vector<Seg> s = Send(2);
    // With the same change in both, the headers still match each other, so a split must come from
    // the value itself: 0x20 in byte 6 marks more fragments, 0x10 in byte 7 a fragment offset.
    for (Seg& one : s) one.change = change;
    return s;
}

// Splits the packets as a sender would: asks for the run at the front, steps over it and asks
// again with the rest. The entries point into pkts, which must stay unchanged meanwhile.
std::vector<size_t> Runs(const std::vector<Bytes>& pkts, const std::vector<bool>& mayJoin)
{
    std::vector<CTcpSegmentRun::Packet> in;
    for (size_t i = 0; i < pkts.size(); ++i) in.push_back({pkts[i].data(), pkts[i].size(), mayJoin[i]});
    std::vector<size_t> runs;
    for (size_t i = 0; i < in.size();) {
        size_t n = CTcpSegmentRun::Length(&in[i], in.size() - i);
        // A length of 0 would keep i in place for ever; returning the runs so far makes the row
        // fail instead.
        if (n == 0) return runs;
        runs.push_back(n);
        i += n;
    }
    return runs;
}

TEST(TcpSegmentRunTest, OnlyTheSegmentsOfOneSendInOrderAreJoined)
{
    struct Row {
        const char* name;
        std::vector<Seg> segs;
        std::vector<size_t> runs;
        // The default is past the last index of the longest row (70 packets), so it excludes none.
        size_t notJoinable = 99;  // that packet is not to be joined (ESP)
    };
    // The expected runs of a row add up to its packet count. Offsets in the changes count from the
    // IP header, so TCP byte n is p[20 + n]: 20 and 22 are the ports, 31 the end of the
    // acknowledgement, 35 the end of the window. The IPv6 row keeps 5 in the low half of byte 0,
    // so Build still finds a 20-byte header.
    const Row rows[] = {
        {"one send", Send(4), {4}},
        {"the last segment shorter",
         [] {
             auto s = Send(3);
             s[2].payload = 10;
             return s;
         }(),
         {3}},
        {"a lone segment", Send(1), {1}},
        {"a gap in the sequence", Two([](Seg& s) { s.seq += 1; }), {1, 1}},
        {"sent again", Two([](Seg& s) { s.seq = kSeq; }), {1, 1}},
        {"another port", Two([](Seg& s) { s.change = [](Bytes& p) { Put16(p, 20, 444); }; }), {1, 1}},
        {"another source", Two([](Seg& s) { s.change = [](Bytes& p) { p[15] = 6; }; }), {1, 1}},
        {"another destination", Two([](Seg& s) { s.change = [](Bytes& p) { p[19] = 3; }; }), {1, 1}},
        {"another destination port", Two([](Seg& s) { s.change = [](Bytes& p) { Put16(p, 22, 40001); }; }), {1, 1}},
        {"another acknowledgement", Two([](Seg& s) { s.change = [](Bytes& p) { p[31] ^= 1; }; }), {1, 1}},
        {"another window", Two([](Seg& s) { s.change = [](Bytes& p) { p[35] ^= 1; }; }), {1, 1}},
        {"another timestamp", Two([](Seg& s) { s.change = [](Bytes& p) { p[47] ^= 1; }; }), {1, 1}},
        {"another TTL", Two([](Seg& s) { s.change = [](Bytes& p) { p[8] = 63; }; }), {1, 1}},
        {"another TOS (ECN)", Two([](Seg& s) { s.change = [](Bytes& p) { p[1] = 3; }; }), {1, 1}},
        {"DF on one only", Two([](Seg& s) { s.change = [](Bytes& p) { p[6] = 0; }; }), {1, 1}},
        {"SYN", Two([](Seg& s) { s.flags = kAck | 0x02; }), {1, 1}},
        {"FIN", Two([](Seg& s) { s.flags = kAck | 0x01; }), {1, 1}},
        {"RST", Two([](Seg& s) { s.flags = kAck | 0x04; }), {1, 1}},
        {"URG", Two([](Seg& s) { s.flags = kAck | 0x20; }), {1, 1}},
        {"ECE", Two([](Seg& s) { s.flags = kAck | 0x40; }), {1, 1}},
        {"CWR", Two([](Seg& s) { s.flags = kAck | 0x80; }), {1, 1}},
        {"no ACK", Two([](Seg& s) { s.flags = kPsh; }), {1, 1}},
        {"PSH ends the run",
         [] {
             auto s = Send(3);
             s[1].flags = kAck | kPsh;
             return s;
         }(),
         {2, 1}},
        {"a short segment ends the run",
         [] {
             auto s = Send(3);
             s[1].payload = 999;
             // Closes the gap left by the short segment: it ends at 1000 + 999 = 1999 and this one
             // now starts there, so the size alone ends the run.
             s[2].seq -= 1;
             return s;
         }(),
         {2, 1}},
        {"a short segment, then one a whole segment on",
         [] {
             auto s = Send(3);
             // The third segment stays at offset 2000 while the data before it ends at 1999, so
             // one byte is missing between them.
             s[1].payload = 999;
             return s;
         }(),
         {2, 1}},
        {"a longer segment than the first", Two([](Seg& s) { s.payload = 1001; }), {1, 1}},
        {"no data", Two([](Seg& s) { s.payload = 0; }), {1, 1}},
        {"IP options",
         Two([](Seg& s) {
             s.change = [](Bytes& p) {
                 // Four option bytes make the header 6 words long, hence 0x46, and the total
                 // length goes from 1052 to 1056; without both updates the packet would be
                 // malformed and not merely one with options.
                 p.insert(p.begin() + 20, {1, 1, 1, 0});
                 p[0] = 0x46;
                 Put16(p, 2, static_cast<uint16_t>(p.size()));
             };
         }),
         {1, 1}},
        {"a first fragment", Two([](Seg& s) { s.change = SetByte(6, 0x20); }), {1, 1}},
        {"a later fragment", Two([](Seg& s) { s.change = SetByte(7, 0x10); }), {1, 1}},
        {"first fragments, both", Both(SetByte(6, 0x20)), {1, 1}},
        {"later fragments at one offset, both", Both(SetByte(7, 0x10)), {1, 1}},
        {"not TCP", Two([](Seg& s) { s.change = SetByte(9, 17); }), {1, 1}},
        {"IPv6", Two([](Seg& s) { s.change = SetByte(0, 0x65); }), {1, 1}},
        {"a length beyond the packet", Two([](Seg& s) { s.change = [](Bytes& p) { p.pop_back(); }; }), {1, 1}},
        {"a wrong TCP checksum", Two([](Seg& s) { s.spoil = [](Bytes& p) { p[36] ^= 0x40; }; }), {1, 1}},
        {"a wrong payload byte", Two([](Seg& s) { s.spoil = [](Bytes& p) { p.back() ^= 1; }; }), {1, 1}},
        {"a wrong IP checksum", Two([](Seg& s) { s.spoil = [](Bytes& p) { p[10] ^= 1; }; }), {1, 1}},
        {"ESP, opened", Send(2), {1, 1}, 1},
        {"at most 64 KB: 46 segments of 1400", Send(50, 1400), {46, 4}},
        {"at most 64 segments", Send(70, 100), {64, 6}},
    };
    for (const Row& r : rows) {
        std::vector<Bytes> pkts;
        std::vector<bool> mayJoin;
        for (size_t i = 0; i < r.segs.size(); ++i) {
            pkts.push_back(Build(r.segs[i]));
            mayJoin.push_back(i != r.notJoinable);
        }
        EXPECT_EQ(r.runs, Runs(pkts, mayJoin)) << r.name;
    }
}

// A run that may take the next segment, which a writer keeps open at the
// end of a batch: a run of one send's full segments without PSH, under
// both limits.
TEST(TcpSegmentRunTest, OnlyARunOfFullSegmentsUnderTheLimitsMayGrow)
{
    // Send marks its last segment with PSH, which by itself would stop the growth; clearing it
    // leaves size and count to decide.
    auto withoutPsh = [](size_t n, size_t payload) {
        std::vector<Seg> s = Send(n, payload);
        s.back().flags = kAck;
        return s;
    };
    struct Row {
        const char* name;
        std::vector<Seg> segs;
        bool mayGrow;
    };
    // Headers take 52 bytes. 45 segments of 1400 make 63052, and one more gives 64452, still under
    // 65536; after 46, another would give 65852. The rows of 100 bytes stay far below that, so
    // there the count of 64 decides.
    const Row rows[] = {
        {"full segments without PSH", withoutPsh(4, 1000), true},
        {"the last with PSH", Send(4), false},
        {"the last shorter",
         [&] {
             auto s = withoutPsh(3, 1000);
             s[2].payload = 10;
             return s;
         }(),
         false},
        {"a lone segment", withoutPsh(1, 1000), false},
        {"room for one more under 64 KB", withoutPsh(45, 1400), true},
        {"no room under 64 KB", withoutPsh(46, 1400), false},
        {"one segment under the count's limit", withoutPsh(63, 100), true},
        {"at the count's limit", withoutPsh(64, 100), false},
    };
    for (const Row& r : rows) {
        std::vector<Bytes> pkts;
        for (const Seg& seg : r.segs) pkts.push_back(Build(seg));
        std::vector<CTcpSegmentRun::Packet> in;
        for (const Bytes& p : pkts) in.push_back({p.data(), p.size(), true});
        size_t n = CTcpSegmentRun::Length(in.data(), in.size());
        // The packets must form one whole run first, or MayGrow would be asked about something
        // shorter than the row describes.
        EXPECT_EQ(pkts.size(), n) << r.name;
        EXPECT_EQ(r.mayGrow, CTcpSegmentRun::MayGrow(in.data(), n)) << r.name;
    }
}

// The frame of a run as the device gets it: its header, the head, then
// every packet's payload.
struct Frame {
    _VNIC_GSO hdr;
    Bytes packet;
};

// Expects packets that already form one run: it does not check them, and it cuts the same number
// of header bytes, as returned by Head, from each.
Frame Join(const std::vector<Bytes>& pkts)
{
    std::vector<CTcpSegmentRun::Packet> in;
    for (const Bytes& p : pkts) in.push_back({p.data(), p.size(), true});
    Frame f;
    uint8_t head[CTcpSegmentRun::kMaxHead];
    size_t headers = CTcpSegmentRun::Head(in.data(), in.size(), &f.hdr, head);
    f.packet.assign(head, head + headers);
    for (const Bytes& p : pkts) f.packet.insert(f.packet.end(), p.begin() + static_cast<long>(headers), p.end());
    return f;
}

TEST(TcpSegmentRunTest, ARunsFrameIsWhatTheKernelCutsBackIntoItsPackets)
{
    struct Row {
        const char* name;
        std::vector<Seg> segs;
    };
    const Row rows[] = {
        {"a send ending with PSH", Send(5)},
        {"a send without PSH, a short last segment",
         [] {
             auto s = Send(4);
             s[3].flags = kAck;
             s[3].payload = 7;
             return s;
         }()},
        {"the largest run", Send(46, 1400)},
    };
    for (const Row& r : rows) {
        std::vector<Bytes> pkts;
        for (const Seg& s : r.segs) pkts.push_back(Build(s));
        Frame f = Join(pkts);
        size_t payload = 0;
        for (const Seg& s : r.segs) payload += s.payload;
        EXPECT_EQ(1, f.hdr.flags) << r.name;     // the checksum left for the stack
        EXPECT_EQ(1, f.hdr.gso_type) << r.name;  // TCP over IPv4
        EXPECT_EQ(52, f.hdr.hdr_len) << r.name;
        // The segment size is the first packet's payload; a shorter last one, such as the 7 bytes
        // after 3 * 1000, is simply what remains.
        EXPECT_EQ(r.segs[0].payload, f.hdr.gso_size) << r.name;
        EXPECT_EQ(20, f.hdr.csum_start) << r.name;
        EXPECT_EQ(16, f.hdr.csum_offset) << r.name;
        ASSERT_EQ(52 + payload, f.packet.size()) << r.name;
        EXPECT_EQ(f.packet.size(), static_cast<size_t>(f.packet[2] << 8 | f.packet[3])) << r.name;
        // Summed with its own checksum included, a right header gives 0.
        EXPECT_EQ(0, tuntest::Checksum(Bytes(f.packet.begin(), f.packet.begin() + 20))) << r.name;
        // Byte 33 holds the TCP flags. They must be the last packet's, as the first of a send
        // ending with PSH does not carry it.
        EXPECT_EQ(r.segs.back().flags, f.packet[33]) << r.name;
        // The checksum field holds the pseudo-header's sum: summed over the
        // segment it finishes to the segment's true checksum.
        Bytes segment(f.packet.begin() + 20, f.packet.end());
        uint16_t partial = static_cast<uint16_t>(segment[16] << 8 | segment[17]);
        Bytes zeroed = segment;
        Put16(zeroed, 16, 0);
        EXPECT_EQ(tuntest::L4Checksum(kFrom, kTo, 6, zeroed), tuntest::Checksum(segment)) << r.name;
        Bytes pseudo(12, 0);
        memcpy(&pseudo[0], &f.packet[12], 8);
        pseudo[9] = 6;
        Put16(pseudo, 10, static_cast<uint16_t>(segment.size()));
        // Checksum returns the complement, so inverting it gives the plain sum that the field must
        // hold. The length in the pseudo-header is that of the whole joined segment, not of one
        // packet.
        EXPECT_EQ(static_cast<uint16_t>(~tuntest::Checksum(pseudo)), partial) << r.name;

        // The device library's cutter, which does what the kernel does to a
        // frame it sends on, gives back the packets.
        CVnicFrameCutter cutter;
        memcpy(cutter.Buffer(), &f.hdr, sizeof(f.hdr));
        memcpy(cutter.Buffer() + sizeof(f.hdr), f.packet.data(), f.packet.size());
        ASSERT_EQ(0, cutter.Load(sizeof(f.hdr) + f.packet.size())) << r.name;
        ASSERT_EQ(static_cast<int>(pkts.size()), cutter.Held()) << r.name;
        for (size_t i = 0; i < pkts.size(); ++i) {
            // Larger than the largest packet here, 52 + 1400 = 1452 bytes.
            Bytes out(2000);
            int n = cutter.Next(out.data(), out.size());
            ASSERT_GT(n, 0) << r.name << " " << i;
            out.resize(static_cast<size_t>(n));
            EXPECT_EQ(tuntest::Hex(pkts[i]), tuntest::Hex(out)) << r.name << " packet " << i;
        }
    }
}

}  // namespace segrun_test

// The SSL tunnel's frame reader over a channel that hands out scripted
// pieces, with a read that would block between them: frames cut anywhere,
// several frames in one piece, lengths out of range and channel failures.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "TunnelFrameReader.h"
#include "v4_error.h"

namespace framereadertest {

// A piece "" is a read that would block; "!" a failed read.
class PieceChannel : public CChannelBase {
public:
    // The pieces are copied into a queue and handed out front to back; the base class gets no
    // channel beneath it, as nothing here touches a socket.
    explicit PieceChannel(std::vector<std::string> pieces) : CChannelBase(nullptr), m_pieces(pieces.begin(), pieces.end()) {}
    int Init(const char*, int, int, bool) override { return 0; }
    int GetServerIP(char*, int) override { return -1; }
    std::string GetLocalIp() override { return ""; }
    int WriteData(const char*, int) override { return -1; }
    // Serves one read from the front piece and never crosses into the next, as a record boundary
    // would. With a front piece of 5 bytes, a read of 2 returns 2 and leaves 3 pending. An
    // exhausted queue acts like an endless run of blocked reads, which lets a reader stop at the
    // end of the script.
    int ReadData(char* out, int len) override
    {
        ++m_reads;
        // Cleared on each read, so that a good read does not still show the would-block code of
        // the one before.
        m_errno = 0;
        if (m_pieces.empty() || m_pieces.front().empty()) {
            // An empty piece is used up by the read it blocks, so it blocks exactly once and the
            // next read gets the piece behind it.
            if (!m_pieces.empty()) m_pieces.pop_front();
            m_errno = V4_E_WOULD_BOLCK;
            return -1;
        }
        if (m_pieces.front() == "!") {
            m_pieces.pop_front();
            // The reader has to tell this from a blocked read, so both the return value and the
            // error code differ from those above.
            m_errno = V4_E_INNER_DATA_ERROR;
            return -3;
        }
        std::string& p = m_pieces.front();
        int n = std::min<int>(len, static_cast<int>(p.size()));
        p.copy(out, static_cast<size_t>(n));
        p.erase(0, static_cast<size_t>(n));
        // Taken before the pop below, since p refers to the front piece and is invalid once that
        // piece is gone.
        m_left = static_cast<int>(p.size());
        if (p.empty()) m_pieces.pop_front();
        return n;
    }
    int ReadNData(char*, int) override { return -1; }
    // What is left of the piece the last read took from: a piece stands for a record.
    int Pending() override { return m_left; }
    size_t PiecesLeft() const { return m_pieces.size(); }
    int Reads() const { return m_reads; }
    int WriteNData(const char*, int) override { return -1; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return m_errno; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return -1; }
    void Close() override {}
    int IsTimeout() override { return 0; }

private:
    std::deque<std::string> m_pieces;
    int m_errno = 0;
    int m_left = 0;
    int m_reads = 0;
};

// Puts the packet's length in front as two bytes, low byte first: 1500 is 0x05DC and goes out as
// DC 05.
std::string FrameOf(const std::string& packet)
{
    std::string f;
    f += static_cast<char>(packet.size() & 0xFF);
    f += static_cast<char>(packet.size() >> 8);
    return f + packet;
}

// Packets read until the reader reports nothing more or fails; the last
// result in *last.
std::vector<std::string> Drain(CTunnelFrameReader& r, CChannelBase& ch, int* last, int limit = 64)
{
    std::vector<std::string> got;
    // The limit ends the loop even if a faulty reader reports frames for ever; a test with more
    // than 64 frames has to pass a higher one.
    for (int i = 0; i < limit; ++i) {
        *last = r.Next(&ch);
        if (*last != CTunnelFrameReader::kFrameReady) break;
        // Copied by length and not as a C string, because a packet may hold zero bytes.
        got.emplace_back(r.Packet(), static_cast<size_t>(r.PacketLen()));
    }
    return got;
}

TEST(TunnelFrameReader, FramesAreWholeWhereverTheStreamIsCut)
{
    // The frames take 1502, 3 and 302 bytes, 1807 in all, so the loop below tries the cuts 1 to
    // 1806, including those between the two bytes of a length.
    const std::string a(1500, 'a'), b = "b", c(300, 'c');
    const std::string stream = FrameOf(a) + FrameOf(b) + FrameOf(c);
    // Every cut point of the stream into two pieces with a blocked read between.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        PieceChannel ch({stream.substr(0, cut), "", stream.substr(cut)});
        CTunnelFrameReader r;
        int last = 0;
        std::vector<std::string> got = Drain(r, ch, &last);
        EXPECT_EQ(CTunnelFrameReader::kNeedMore, last);
        // Offsets 1502 and 1505 are the ends of the first and second frames. A cut there leaves no
        // partial frame behind; any other cut must leave bytes held until the second drain.
        bool cutInside = cut != 1502 && cut != 1505;
        EXPECT_EQ(cutInside, r.Held() > 0);
        std::vector<std::string> rest = Drain(r, ch, &last);
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ(a, got[0]);
        EXPECT_EQ(b, got[1]);
        EXPECT_EQ(c, got[2]);
        EXPECT_EQ(0, r.Held());
    }
}

TEST(TunnelFrameReader, SingleBytePiecesAndManyFramesInOnePiece)
{
    std::string many;
    // Length and letter change from frame to frame, so a lost, repeated or swapped frame shows in
    // the comparison below.
    for (int i = 0; i < 200; ++i) many += FrameOf(std::string(1 + i % 50, static_cast<char>('A' + i % 26)));
    std::vector<std::string> bytes;
    for (char ch : FrameOf("xyz")) bytes.push_back(std::string(1, ch)), bytes.push_back("");
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        size_t frames;
    };
    const Case cases[] = {
        {"many frames in one piece", {many}, 200},
        {"a frame a byte at a time, blocked after each", bytes, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceChannel ch(c.pieces);
        CTunnelFrameReader r;
        std::vector<std::string> got;
        int last = 0;
        // A blocked read ends a drain, so the five bytes of the "xyz" frame, each followed by a
        // block, need several rounds, while the 200 frames come out in one. The bound of 32 keeps
        // a reader that makes no progress from looping for ever.
        for (int round = 0; round < 32 && got.size() < c.frames; ++round) {
            std::vector<std::string> more = Drain(r, ch, &last, 1000);
            got.insert(got.end(), more.begin(), more.end());
            ASSERT_EQ(CTunnelFrameReader::kNeedMore, last);
        }
        ASSERT_EQ(c.frames, got.size());
        if (c.frames == 1) {
            EXPECT_EQ("xyz", got[0]);
        }
        for (size_t i = 0; c.frames == 200 && i < got.size(); ++i) {
            EXPECT_EQ(std::string(1 + i % 50, static_cast<char>('A' + i % 26)), got[i]) << i;
        }
    }
}

// The channel's lock is shared with the tunnel's sender: a record's frames
// come out of one read of it, not two reads a frame.
TEST(TunnelFrameReader, ARecordOfFramesIsTakenInOneRead)
{
    std::vector<std::string> full, small;
    std::string fullRecord, smallRecord;
    // Eleven frames of 1402 bytes make 15422, which still fits the 16384 bytes a TLS record may
    // carry.
    for (int i = 0; i < 11; ++i) full.push_back(std::string(1400, static_cast<char>('a' + i)));
    for (int i = 0; i < 300; ++i) small.push_back(std::string(1 + i % 40, static_cast<char>('A' + i % 26)));
    for (const std::string& p : full) fullRecord += FrameOf(p);
    for (const std::string& p : small) smallRecord += FrameOf(p);
    std::vector<std::string> fullThrice;
    for (int i = 0; i < 3; ++i) fullThrice.insert(fullThrice.end(), full.begin(), full.end());
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> packets;
        int reads;  // one a piece, then the one that would block
    };
    // The cut at 10000 falls inside the eighth frame: seven frames end at 9814, so 186 bytes of
    // the next one have to be kept across the two reads.
    const Case cases[] = {
        {"three records of eleven full frames", {fullRecord, fullRecord, fullRecord}, fullThrice, 4},
        {"a record of 300 small frames", {smallRecord}, small, 2},
        {"a record cut inside a frame, then its rest",
         {fullRecord.substr(0, 10000), fullRecord.substr(10000)},
         full,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceChannel ch(c.pieces);
        CTunnelFrameReader r;
        int last = 0;
        std::vector<std::string> got = Drain(r, ch, &last, 1000);
        EXPECT_EQ(CTunnelFrameReader::kNeedMore, last);
        EXPECT_EQ(c.packets, got);
        // Fails for a reader that fetches length and body separately, even though its packets
        // would be right: eleven frames would then cost 22 reads a record.
        EXPECT_EQ(c.reads, ch.Reads());
    }
}

// A record that ends inside a frame is reported before the next record is
// read, once per record end; a record that ends between two frames is not.
TEST(TunnelFrameReader, ARecordEndingInsideAFrameIsReportedBeforeTheNextIsRead)
{
    // The frames take 302 and 702 bytes, so offset 302 lies between them and 303 splits the second
    // length.
    const std::string a(300, 'a'), b(700, 'b');
    const std::string stream = FrameOf(a) + FrameOf(b);
    struct Case {
        const char* name;
        std::vector<size_t> cuts;
        // Pieces still unread at each report. For the cuts 400 and 700 the pieces hold 400, 300
        // and 304 bytes; the first two end inside the second packet, with 2 and then 1 piece left.
        std::vector<size_t> piecesLeftAtEachEnd;
    };
    const Case cases[] = {
        {"no cut", {}, {}},
        {"cut between the frames", {302}, {}},
        {"cut inside the second length", {303}, {1}},
        {"cut inside the second packet", {600}, {1}},
        {"the second packet across three records", {400, 700}, {2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pieces;
        size_t from = 0;
        for (size_t cut : c.cuts) {
            pieces.push_back(stream.substr(from, cut - from));
            from = cut;
        }
        pieces.push_back(stream.substr(from));
        PieceChannel ch(pieces);
        CTunnelFrameReader r;
        std::vector<size_t> ends;
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            // The callback notes the queue while Next is still running. A report made after the
            // next read had begun would find one piece fewer than expected.
            int res = r.Next(&ch, [&] { ends.push_back(ch.PiecesLeft()); });
            if (res != CTunnelFrameReader::kFrameReady) break;
            got.emplace_back(r.Packet(), static_cast<size_t>(r.PacketLen()));
        }
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(a, got[0]);
        EXPECT_EQ(b, got[1]);
        EXPECT_EQ(c.piecesLeftAtEachEnd, ends);
    }
}

TEST(TunnelFrameReader, BadLengthsAndFailedReadsEndTheStream)
{
    // One byte over the longest packet the tests above read successfully, so the limit is checked
    // from both sides.
    std::string tooLong = FrameOf(std::string(1501, 'x'));
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int frames;
        int result;
    };
    // The zero lengths need the explicit size 2, as a string built from the bare literal would end
    // at its first zero and be empty. Which failure is reported depends on whether both length
    // bytes had arrived: the last row delivers them and two of the five packet bytes before the
    // read fails.
    const Case cases[] = {
        {"length 0", {std::string("\0\0", 2)}, 0, CTunnelFrameReader::kBadLength},
        {"length 1501", {tooLong}, 0, CTunnelFrameReader::kBadLength},
        {"a good frame, then length 0", {FrameOf("ok") + std::string("\0\0", 2)}, 1, CTunnelFrameReader::kBadLength},
        {"failure before any byte", {"!"}, 0, CTunnelFrameReader::kHeadFailed},
        {"failure inside the length", {"\x05", "!"}, 0, CTunnelFrameReader::kHeadFailed},
        {"failure inside the packet", {FrameOf("hello").substr(0, 4), "!"}, 0, CTunnelFrameReader::kBodyFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceChannel ch(c.pieces);
        CTunnelFrameReader r;
        int last = 0;
        EXPECT_EQ(static_cast<size_t>(c.frames), Drain(r, ch, &last).size());
        EXPECT_EQ(c.result, last);
    }
}

}  // namespace framereadertest

// Whether the next record has wholly arrived, asked of a real socket with a
// part of the record perhaps already taken into a layer's buffer: only the
// header's announced length decides, wherever the header's bytes lie, and
// asking takes nothing from the socket. A connection's gauge, which answers
// from what the socket last told while that covers the longest record, stays
// right as the reader takes the stream and when the socket is replaced.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RecordArrival.h"

namespace {

std::vector<uint8_t> Record(size_t body)
{
    std::vector<uint8_t> r = {0x17, 0x03, 0x03, uint8_t(body >> 8), uint8_t(body & 0xFF)};
    for (size_t i = 0; i < body; ++i) r.push_back(uint8_t(i * 31 + 7));
    return r;
}

struct SSocketPair {
    int fds[2] = {-1, -1};
    SSocketPair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int room = 1 << 20;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    }
    ~SSocketPair()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void Send(const std::vector<uint8_t>& bytes, size_t from, size_t length)
    {
        if (length > 0) {
            EXPECT_EQ(send(fds[1], bytes.data() + from, length, 0), ssize_t(length));
        }
    }
    void Take(size_t length)
    {
        std::vector<uint8_t> sink(length);
        EXPECT_EQ(recv(fds[0], sink.data(), length, MSG_WAITALL), ssize_t(length));
    }
};

TEST(RecordArrivalTest, OnlyTheWholeAnnouncedRecordCounts)
{
    struct SCase {
        const char* name;
        size_t body;      // the record's announced body
        size_t buffered;  // its first bytes already taken by the layer
        size_t queued;    // the bytes after them waiting on the socket
        bool whole;
    };
    const std::vector<uint8_t> longest = Record(0xFFFF);
    const SCase cases[] = {
        {"nothing", 300, 0, 0, false},
        {"a part of the header", 300, 0, 3, false},
        {"the header alone", 300, 0, 5, false},
        {"all but the last byte", 300, 0, 304, false},
        {"the whole record", 300, 0, 305, true},
        {"the whole record and a part of the next", 300, 0, 305 + 3, true},
        {"the header split, the body whole", 300, 2, 303, true},
        {"the header split, the body short", 300, 3, 301, false},
        {"the header buffered, the body short", 300, 5, 299, false},
        {"the record buffered whole", 300, 305, 0, true},
        {"an empty record", 0, 0, 5, true},
        {"the longest record, one byte short", 0xFFFF, 0, longest.size() - 1, false},
        {"the longest record whole", 0xFFFF, 0, longest.size(), true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.body == 0xFFFF ? longest : Record(c.body);
        bytes.push_back(0x17);  // the next record's first byte
        SSocketPair pair;
        pair.Send(bytes, c.buffered, c.queued);
        EXPECT_EQ(qgtls::WholeRecordArrived(pair.fds[0], bytes.data(), c.buffered), c.whole);
        int left = -1;
        ASSERT_EQ(ioctl(pair.fds[0], FIONREAD, &left), 0);
        EXPECT_EQ(size_t(left), c.queued);
    }
}

TEST(RecordArrivalTest, AGaugeKeepsCountAsTheStreamIsTaken)
{
    const std::vector<uint8_t> longest = Record(0xFFFF), shortOne = Record(300);
    std::vector<uint8_t> stream = longest;
    stream.insert(stream.end(), shortOne.begin(), shortOne.end());
    stream.insert(stream.end(), longest.begin(), longest.end());
    struct SStep {
        const char* name;
        size_t arrive;  // bytes of the stream that reach the socket first
        size_t take;    // then the whole records the reader takes
        bool whole;
    };
    const SStep steps[] = {
        {"the longest record and more wait", longest.size() + shortOne.size() + 1, 0, true},
        {"the short record after it", 0, longest.size(), true},
        {"only the next record's first byte", 0, shortOne.size(), false},
        {"that record arrives but its last byte", longest.size() - 2, 0, false},
        {"its last byte arrives", 1, 0, true},
        {"nothing after it is there", 0, longest.size(), false},
    };
    SSocketPair pair;
    qgtls::CRecordArrival gauge;
    size_t sent = 0, taken = 0;
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.name);
        pair.Send(stream, sent, step.arrive);
        sent += step.arrive;
        pair.Take(step.take);
        taken += step.take;
        EXPECT_EQ(gauge.WholeRecordArrived(pair.fds[0], nullptr, 0, taken), step.whole);
    }
    // A new socket: what the old one held no longer counts.
    SSocketPair empty;
    SSocketPair full;
    full.Send(longest, 0, longest.size());
    qgtls::CRecordArrival moved;
    ASSERT_TRUE(moved.WholeRecordArrived(full.fds[0], nullptr, 0, 0));
    moved.Forget();
    EXPECT_FALSE(moved.WholeRecordArrived(empty.fds[0], nullptr, 0, 0));
}

}  // namespace

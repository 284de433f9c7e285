// Whether the next record has wholly arrived, asked of a real socket with a
// part of the record perhaps already taken into a layer's buffer: only the
// header's announced length decides, wherever the header's bytes lie, and
// asking takes nothing from the socket.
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
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int room = 1 << 20;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
        if (c.queued > 0) {
            ASSERT_EQ(send(fds[1], bytes.data() + c.buffered, c.queued, 0), ssize_t(c.queued));
        }
        EXPECT_EQ(qgtls::WholeRecordArrived(fds[0], bytes.data(), c.buffered), c.whole);
        int left = -1;
        ASSERT_EQ(ioctl(fds[0], FIONREAD, &left), 0);
        EXPECT_EQ(size_t(left), c.queued);
        close(fds[0]);
        close(fds[1]);
    }
}

}  // namespace

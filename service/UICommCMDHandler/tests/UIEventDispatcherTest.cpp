// Notifications: the payload bound, the header in host order, and the
// sender's fixed address and port below 1024.
#include "BaseConfigStorage.h"
#include "UIEventDispatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives each test a UDP socket bound to a loopback port and writes that port into the shared
// configuration, so that what a dispatcher sends can be read back through Next. The configuration
// object outlives the test, but SetUp stores a fresh port every time.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the kernel picks a free one. getsockname then reads the
        // choice back, which has to happen before the port is stored in the configuration.
        ASSERT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)));
        socklen_t len = sizeof(me);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&me), &len);
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nUIStateSvcPort = ntohs(me.sin_port);
    }
    void TearDown() override { close(m_fd); }

    // The next datagram within waitMs, with its sender; empty when none came.
    std::string Next(int waitMs, sockaddr_in* from)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return std::string();
        // Larger than the biggest possible UDP payload, so recvfrom can't cut a datagram short and
        // the size checks see its true length.
        std::vector<char> buf(70000);
        socklen_t len = sizeof(*from);
        ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
        return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    }

    int m_fd = -1;
};

TEST_F(DispatcherTest, PayloadsUpTo16372BytesAreSent)
{
    CUIEventDispatcher dispatcher;
    ASSERT_GT(dispatcher.SourcePort(), 0);
    ASSERT_LT(dispatcher.SourcePort(), 1024);
    // One byte over the limit, so the same buffer serves both sides of it: 16372 bytes plus the
    // 12-byte header make a datagram of 16384, while 16373 is refused with -2.
    std::string big(16373, 'p');
    struct Case {
        const char* data;
        int len;
        int rc;
        size_t datagram;  // 0: nothing sent
    } cases[] = {
        {big.data(), 16372, 0, 16384}, {big.data(), 16373, -2, 0}, {big.data(), 0, 0, 12},
        {big.data(), -1, -2, 0},       {nullptr, 5, -2, 0},        {"{\"workMode\":1}", 14, 0, 26},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, dispatcher.SendMessage(15, c.data, c.len)) << c.len;
        sockaddr_in from{};
        // An expected datagram gets two seconds to arrive. Where none should come, the whole wait
        // is spent, so it is kept to 200 ms.
        std::string got = Next(c.datagram ? 2000 : 200, &from);
        ASSERT_EQ(c.datagram, got.size()) << c.len;
        if (got.empty()) continue;
        EXPECT_EQ(2, got[0]) << "the version word in host (little-endian) order";
        // The header is three 32-bit words: version 2, the code passed to SendMessage, and the
        // payload length. The 14-byte text therefore arrives as 12 + 14 = 26 bytes.
        uint32_t header[3];
        memcpy(header, got.data(), sizeof(header));
        EXPECT_EQ(2u, header[0]);
        EXPECT_EQ(15u, header[1]);
        EXPECT_EQ(static_cast<uint32_t>(c.len), header[2]);
        EXPECT_EQ(std::string(c.data, static_cast<size_t>(c.len)), got.substr(12));
        EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
        EXPECT_EQ(dispatcher.SourcePort(), ntohs(from.sin_port));
    }
}

TEST_F(DispatcherTest, EachDispatcherHasItsOwnPrivilegedPort)
{
    // Both objects are alive together, so each must hold a port of its own at the same time.
    CUIEventDispatcher first, second;
    EXPECT_LT(first.SourcePort(), 1024);
    EXPECT_LT(second.SourcePort(), 1024);
    EXPECT_NE(first.SourcePort(), second.SourcePort());
    // With nothing listening there is no one to push to: withheld.
    CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nUIStateSvcPort = 9;
    EXPECT_EQ(-3, first.SendMessage(53, "{}", 2));
}

}  // namespace

// The transparent relay in a fresh network namespace: connections
// redirected to it reach the SOCKS4 peer on 127.0.0.1:1080 with the
// destination they were addressed to; refusals and connections that were
// not redirected are closed.
#include "NetDataProxy.h"
#include "NetfilterTestUtil.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <qg_testing/TimeFactor.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using tnfe_test::ShellOk;

const int kRelayPort = 10950;

int Connect(const char* ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ReadLine(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

std::string ReadExactly(int fd, size_t n)
{
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, &data[got], n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    data.resize(got);
    return data;
}

// True when a TCP socket of this namespace listens on the port: read from
// the kernel's table, so no connection of its own reaches the listener.
bool Listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        unsigned int localPort = 0, state = 0;
        if (sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%*x %x", &localPort, &state) == 2 &&
            static_cast<int>(localPort) == port && state == 0x0A) {
            return true;
        }
    }
    return false;
}

bool ClosedWithoutData(int fd)
{
    char c;
    return read(fd, &c, 1) == 0;
}

class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!qg_testing::InNetSandbox()) return;
        ShellOk("ip link add veth0 type veth peer name veth1");
        ShellOk("ip addr add 10.9.0.1/24 dev veth0");
        ShellOk("ip link set veth0 up");
        ShellOk("ip link set veth1 up");
        ShellOk("iptables -t nat -A OUTPUT -p tcp -d 10.9.0.0/24 -j DNAT --to-destination 127.0.0.1:" +
                std::to_string(kRelayPort));
        s_socks = new tnfe_test::CPeer();
        ASSERT_TRUE(s_socks->Start({QG_PYTHON, tnfe_test::PeerScript("socks4_peer.py")}));
        ASSERT_TRUE(s_socks->WaitReady());
        // Owned by the test process for its whole run: the relay listens for ever.
        static CNetDataProxy* relay = new CNetDataProxy(kRelayPort, "127.0.0.1");
        ASSERT_EQ(0, relay->Start());
        // The relay listens from its own thread: every case, whichever runs
        // first, connects only once it does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qg_testing::Scaled(10));
        while (!Listening(kRelayPort) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(Listening(kRelayPort));
    }

    static void TearDownTestSuite()
    {
        delete s_socks;
        s_socks = nullptr;
    }

    void SetUp() override { QG_REQUIRE_NET_SANDBOX(); }

    static tnfe_test::CPeer* s_socks;
};

tnfe_test::CPeer* RelayTest::s_socks = nullptr;

TEST_F(RelayTest, ConnectionNotRedirectedIsClosed)
{
    qg_testing::CLogCapture log;
    int fd = Connect("127.0.0.1", kRelayPort);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWithoutData(fd));
    close(fd);
    EXPECT_TRUE(log.Contains("Get Org DestAddr Fault.", V4LOG_ERROR));
}

TEST_F(RelayTest, RedirectedConnectionReachesProxyWithItsDestination)
{
    int fd = Connect("10.9.0.7", 80);
    ASSERT_GE(fd, 0);
    EXPECT_EQ("v4 c1 dest=10.9.0.7:80 user=" + std::string(32, '1') + "\n", ReadLine(fd));
    // Both ways, more than one relay read.
    std::string payload(100000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(static_cast<ssize_t>(payload.size()), write(fd, payload.data(), payload.size()));
    EXPECT_EQ(payload, ReadExactly(fd, payload.size()));
    close(fd);
}

// A proxy that refuses, or that never answers, ends the client's connection
// without data; the silent one by the relay's own deadline.
TEST_F(RelayTest, RefusedOrSilentProxyClosesClient)
{
    const struct {
        const char* name;
        int port;
        const char* logged;
    } cases[] = {
        {"refused", 81, "SocksProxy(127.0.0.1:438) Response Fault(91)."},
        {"silent", 82, "Recv Socks4Resp From SocksProxy(127.0.0.1:1080) Fault."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qg_testing::CLogCapture log;
        int fd = Connect("10.9.0.7", c.port);
        ASSERT_GE(fd, 0);
        // Past the relay's deadline the read fails instead of waiting on.
        timeval wait{qg_testing::Scaled(CNetConn::kProxyReplySeconds + 10), 0};
        ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)));
        EXPECT_TRUE(ClosedWithoutData(fd));
        close(fd);
        EXPECT_TRUE(log.Contains(c.logged, V4LOG_ERROR));
    }
}

}  // namespace

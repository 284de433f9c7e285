// The relay loops with peers that misbehave: a gateway that stops reading
// holds neither the loop's other connections nor the loop itself; a
// connection that cannot end by itself (one side gone, or bytes no side
// takes) ends after the idle limit while an open idle one stays; and the
// first block from the channel waits its 100 ms without holding the loop.
#include <fcntl.h>

#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"

using namespace proxytest;

namespace {

class RelayTest : public ProxyFixture<CSocksProxyCommand> {
protected:
    void SetUp() override
    {
        ProxyFixture::SetUp();
        m_idleLimit = RelayIdleLimitMs();
    }
    void TearDown() override
    {
        SetRelayIdleLimitMs(m_idleLimit);
        ProxyFixture::TearDown();
    }
    int m_idleLimit = 0;
};

// A local destination: accepts and keeps every connection, sends nothing
// unless told to greet.
class HoldingServer {
public:
    explicit HoldingServer(const std::string& greeting = "") : m_greeting(greeting)
    {
        m_fd = ListenLoopback(&m_port);
        m_thread = std::thread([this] {
            for (;;) {
                int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) break;
                if (!m_greeting.empty()) SendAll(c, m_greeting);
                m_kept.push_back(c);
            }
        });
    }
    ~HoldingServer()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
        for (int c : m_kept) close(c);
    }
    int Port() const { return m_port; }

private:
    std::string m_greeting;
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_kept;
    std::thread m_thread;
};

class RelayStallTest : public RelayTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RelayStallTest, AGatewayThatStopsReadingHoldsOnlyItsOwnConnection)
{
    if (!StartGatewayOn(GetParam(), R"({"target": "request"})")) GTEST_SKIP() << "TLCP peer not built";
    // The gateway relays to a destination that is connected but never read.
    int sinkPort = 0;
    int sink = ListenLoopback(&sinkPort);
    ASSERT_GE(sink, 0);
    const int echo = m_gw.TargetPort("echo");
    RouteThroughGateway({sinkPort, echo});
    const int kIdleMs = 2000;
    SetRelayIdleLimitMs(kIdleMs);

    std::string reply;
    int stalled = Socks5Connect(m_proxy.Port(), sinkPort, &reply);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0);
    // Push until nothing more goes for a second: every buffer on the way is full.
    fcntl(stalled, F_SETFL, O_NONBLOCK);
    const std::string chunk(65536, 's');
    const size_t kMaxPush = 512u << 20;
    size_t pushed = 0;
    long long lastMove = MonotonicMs();
    while (MonotonicMs() - lastMove < 1000 && pushed < kMaxPush) {
        ssize_t n = send(stalled, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pushed += n;
            lastMove = MonotonicMs();
        } else {
            usleep(10000);
        }
    }
    ASSERT_LT(pushed, kMaxPush) << "the gateway never stopped taking bytes";

    // Connections set up now land on every relay loop, the stalled one's too.
    for (int i = 0; i < 8; i++) {
        int fd = Socks5Connect(m_proxy.Port(), echo, &reply);
        ASSERT_EQ(reply.size(), 10u) << i;
        const std::string ping = "ping-" + std::to_string(i);
        SendAll(fd, ping);
        EXPECT_EQ(RecvWithin(fd, ping.size(), 3000), ping)
            << "echo connection " << i << " got no answer within 3 s while another connection's gateway stopped reading";
        close(fd);
    }

    // The stalled connection's bytes find no taker: it ends after the idle limit.
    EXPECT_TRUE(EndsWithin(stalled, 2 * kIdleMs))
        << "the connection whose gateway stopped reading was still open twice the idle limit (" << kIdleMs
        << " ms) after its last byte moved";
    close(stalled);
    close(sink);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayStallTest, ::testing::Values("tls", "tlcp"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST_F(RelayTest, IdleLimitEndsOnlyConnectionsThatCannotEndByThemselves)
{
    const int kIdleMs = 1000;
    SetRelayIdleLimitMs(kIdleMs);
    HoldingServer destination;
    const struct {
        const char* name;
        bool clientLeaves;
        bool ends;
    } cases[] = {
        {"the client has left, the destination keeps its end open", true, true},
        {"both ends open with nothing to carry", false, false},
    };
    for (const auto& c : cases) {
        std::string reply;
        int fd = Socks5ConnectTo(m_proxy.Port(), kFarHost, destination.Port(), &reply);  // no policy: a direct route
        ASSERT_EQ(reply.size(), 10u) << c.name;
        ASSERT_EQ(reply[1], 0) << c.name;
        SendAll(fd, "x");
        if (c.clientLeaves) shutdown(fd, SHUT_WR);
        EXPECT_EQ(EndsWithin(fd, 2 * kIdleMs), c.ends)
            << c.name << (c.ends ? ": still relayed" : ": ended") << " twice the idle limit (" << kIdleMs
            << " ms) later";
        close(fd);
    }
}

TEST_F(RelayTest, TheFirstBlockFromTheChannelWaitsItsDelay)
{
    HoldingServer destination("banner");
    std::string reply;
    int fd = Socks5ConnectTo(m_proxy.Port(), kFarHost, destination.Port(), &reply);
    ASSERT_EQ(reply.size(), 10u);
    const long long replied = MonotonicMs();
    EXPECT_EQ(RecvWithin(fd, 6, 3000), "banner");
    EXPECT_GE(MonotonicMs() - replied, 90) << "the first block went to the client without its delay";
    close(fd);
}

}  // namespace

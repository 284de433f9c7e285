// The relay loops with peers that misbehave: a gateway, destination or
// client that stops reading holds neither the loop's other connections nor
// the loop itself; a connection that cannot end by itself (one side gone, or
// bytes no side takes) ends after the idle limit while an open idle one
// stays; large transfers arrive whole, and an end passed on only after the
// bytes before it; an application's small writes reach a direct destination
// without waiting for the acknowledgement of the ones before; and the first
// block from the channel waits its 100 ms without holding the loop.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <qg_testing/Sandbox.h>
#include <qg_testing/TimeFactor.h>

#include <fstream>
#include <functional>
#include <mutex>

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

// A local destination that runs a handler on each connection it accepts, in
// a thread of its own; the sockets are shut down when it goes, which ends
// any handler still waiting on one.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int)> handler) : m_handler(std::move(handler))
    {
        m_fd = ListenLoopback(&m_port);
        m_thread = std::thread([this] {
            for (;;) {
                int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) break;
                std::lock_guard<std::mutex> g(m_lock);
                m_conns.push_back(c);
                m_handlers.emplace_back([this, c] { m_handler(c); });
            }
        });
    }
    ~ScriptedServer()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
        for (int c : m_conns) shutdown(c, SHUT_RDWR);
        for (auto& t : m_handlers) t.join();
        for (int c : m_conns) close(c);
    }
    int Port() const { return m_port; }

private:
    std::function<void(int)> m_handler;
    int m_fd = -1;
    int m_port = 0;
    std::mutex m_lock;
    std::vector<int> m_conns;
    std::vector<std::thread> m_handlers;
    std::thread m_thread;
};

// Sends every byte back and passes the client's end on once they are out.
void EchoUntilEnd(int fd)
{
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        if (!SendAll(fd, std::string(buf, n))) return;
    }
    shutdown(fd, SHUT_WR);
}

// Reads until the peer's end, bite bytes at a time; false when the
// deadline passed first.
bool ReadToEnd(int fd, size_t bite, long long deadline, std::string& out)
{
    std::vector<char> buf(bite);
    for (;;) {
        long long left = deadline - MonotonicMs();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) != 1) return false;
        ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r == 0) return true;
        if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (r > 0) out.append(buf.data(), r);
    }
}

// A small receive buffer: writers towards this socket are turned away
// often. (Smaller ones slow loopback TCP itself to a crawl.)
void ShrinkReceiveBuffer(int fd)
{
    int small = 65536;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
}

TEST_F(RelayTest, LargeTransfersArriveWholeAndEachEndFollowsItsBytes)
{
    const std::string upload = RandomBytes(16 << 20, 11), download = RandomBytes(8 << 20, 12);
    const struct {
        const char* name;
        bool destinationEndsFirst;  // else the client ends its sending first
        bool smallBites;            // readers take 1 kB at a time through small buffers
    } cases[] = {
        {"the client ends first, readers keep up", false, false},
        {"the client ends first, readers take small bites", false, true},
        {"the destination ends while the client still sends", true, false},
        {"the destination ends while the client still sends, small bites", true, true},
    };
    for (const auto& c : cases) {
        // The destination either echoes, or sends its own bytes, ends its
        // sending at once and reads the client's to their end.
        std::mutex lock;
        std::string received;
        std::atomic<bool> receivedAll{false};
        ScriptedServer destination([&](int fd) {
            if (c.smallBites) ShrinkReceiveBuffer(fd);
            if (!c.destinationEndsFirst) {
                EchoUntilEnd(fd);
                return;
            }
            SendAll(fd, download);
            shutdown(fd, SHUT_WR);
            std::string got;
            bool ended = ReadToEnd(fd, c.smallBites ? 1024 : 65536, MonotonicMs() + 120000, got);
            std::lock_guard<std::mutex> g(lock);
            received = got;
            receivedAll = ended;
        });
        std::string reply;
        int fd = Socks5ConnectTo(m_proxy.Port(), kFarHost, destination.Port(), &reply);  // direct: plain both sides
        ASSERT_EQ(reply.size(), 10u) << c.name;
        ASSERT_EQ(reply[1], 0) << c.name;
        if (c.smallBites) ShrinkReceiveBuffer(fd);
        std::thread writer([&] {
            SendAll(fd, upload);
            shutdown(fd, SHUT_WR);
        });
        std::string back;
        const bool ended = ReadToEnd(fd, c.smallBites ? 1024 : 65536, MonotonicMs() + 120000, back);
        writer.join();
        EXPECT_TRUE(ended) << c.name << ": the connection's end never came to the client";
        const std::string& expected = c.destinationEndsFirst ? download : upload;
        EXPECT_EQ(back.size(), expected.size()) << c.name;
        EXPECT_TRUE(back == expected) << c.name << ": the bytes that came back differ";
        if (c.destinationEndsFirst) {
            EXPECT_TRUE(authtest::WaitUntil([&] { return receivedAll.load(); }))
                << c.name << ": the client's end never came to the destination";
            std::lock_guard<std::mutex> g(lock);
            EXPECT_EQ(received.size(), upload.size()) << c.name;
            EXPECT_TRUE(received == upload) << c.name << ": the destination's bytes differ";
        }
        close(fd);
    }
}

// Direct routes: plain sockets on both sides. Whichever end stops reading,
// the connections beside it on every loop still flow, and the stalled one
// ends after the idle limit (seen by the end that pushed: the relay closes it).
TEST_F(RelayTest, AnEndThatStopsReadingHoldsOnlyItsOwnConnection)
{
    // Well above the pusher's second without movement: on a loaded machine
    // the relay must not end the stall before the pusher has seen it.
    const int kIdleMs = qg_testing::Scaled(4000);
    SetRelayIdleLimitMs(kIdleMs);
    ScriptedServer echo(EchoUntilEnd);
    for (bool clientStops : {false, true}) {
        const char* name = clientStops ? "the client stops reading" : "the destination stops reading";
        // The pushing end sends until nothing more goes for a second: every
        // buffer on the way is full.
        std::atomic<int> pusher{-1};
        std::atomic<bool> full{false};
        auto push = [&full](int fd) {
            const std::string chunk(65536, 's');
            const size_t kMaxPush = 512u << 20;
            size_t pushed = 0;
            long long lastMove = MonotonicMs();
            while (MonotonicMs() - lastMove < 1000 && pushed < kMaxPush) {
                ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    pushed += n;
                    lastMove = MonotonicMs();
                } else if (n < 0 && errno != EAGAIN) {
                    return;
                } else {
                    usleep(10000);
                }
            }
            full = pushed < kMaxPush;
        };
        ScriptedServer destination([&](int fd) {
            if (!clientStops) return;  // holds the connection, reads nothing
            pusher = fd;
            push(fd);
        });
        std::string reply;
        int stalled = Socks5ConnectTo(m_proxy.Port(), kFarHost, destination.Port(), &reply);
        ASSERT_EQ(reply.size(), 10u) << name;
        ASSERT_EQ(reply[1], 0) << name;
        if (!clientStops) {
            pusher = stalled;
            push(stalled);
        }
        ASSERT_TRUE(authtest::WaitUntil([&] { return full.load(); })) << name << ": the buffers never filled";

        for (int i = 0; i < 8; i++) {
            int fd = Socks5ConnectTo(m_proxy.Port(), kFarHost, echo.Port(), &reply);
            ASSERT_EQ(reply.size(), 10u) << name << " " << i;
            const std::string ping = "ping-" + std::to_string(i);
            SendAll(fd, ping);
            EXPECT_EQ(RecvWithin(fd, ping.size(), qg_testing::Scaled(3000)), ping)
                << name << ": echo connection " << i << " got no answer beside the stalled one";
            close(fd);
        }

        EXPECT_TRUE(EndsWithin(pusher, 2 * kIdleMs))
            << name << ": the stalled connection was still open twice the idle limit (" << kIdleMs
            << " ms) after its last byte moved";
        close(stalled);
    }
}

// A reset, not an end: close with the linger time at zero.
void Reset(int fd)
{
    linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    close(fd);
}

// Direct routes: one end resets while the other pushes bytes at it; the
// relay ends the connection (the pushing end's sends fail) with no idle
// limit to wait for. An end that first ends its sending and then resets
// makes the relay's next write to it fail with EPIPE, which must not
// become a signal that ends the process.
TEST_F(RelayTest, AnEndThatResetsMidTransferEndsTheConnection)
{
    int port = 0;
    int listener = ListenLoopback(&port);
    ASSERT_GE(listener, 0);
    const struct {
        const char* name;
        bool clientResets;
        bool endsSendingFirst;
        int times;  // where the reset lands among the relay's writes is a matter of timing
    } cases[] = {
        {"the destination resets", false, false, 2},
        {"the client resets", true, false, 2},
        {"the destination ends its sending, then resets", false, true, 16},
        {"the client ends its sending, then resets", true, true, 16},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < c.times; round++) {
            std::string reply;
            int client = Socks5ConnectTo(m_proxy.Port(), kFarHost, port, &reply);
            ASSERT_EQ(reply.size(), 10u) << c.name;
            ASSERT_EQ(reply[1], 0) << c.name;
            int destination = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // the relay's connection, made by now
            ASSERT_GE(destination, 0) << c.name;
            const int pusher = c.clientResets ? destination : client;
            const int resetter = c.clientResets ? client : destination;
            // Bytes on their way when the reset comes, and more behind them.
            std::atomic<bool> pushEnded{false};
            std::thread push([&] {
                const std::string chunk(65536, 'r');
                while (send(pusher, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
                }
                pushEnded = true;
            });
            if (c.endsSendingFirst) {
                shutdown(resetter, SHUT_WR);
                // The end has reached the pushing end: the relay's socket towards
                // the resetter has its end too.
                EXPECT_TRUE(EndsWithin(pusher, 10000)) << c.name << ": the end was not passed on";
            }
            // Reading makes room: the relay is writing towards the resetter when the reset comes.
            const size_t kTake = 2 << 20;
            EXPECT_EQ(RecvWithin(resetter, kTake, 10000).size(), kTake) << c.name << ": the bytes stopped coming";
            Reset(resetter);
            EXPECT_TRUE(authtest::WaitUntil([&] { return pushEnded.load(); }, 10000))
                << c.name << ": the pushing end could still send 10 s after the reset";
            shutdown(pusher, SHUT_RDWR);  // ends the pusher in any case
            push.join();
            close(pusher);
        }
    }
    close(listener);
}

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
        EXPECT_EQ(RecvWithin(fd, ping.size(), qg_testing::Scaled(3000)), ping)
            << "echo connection " << i << " got no answer while another connection's gateway stopped reading";
        close(fd);
    }

    // The stalled connection's bytes find no taker: it ends after the idle limit.
    EXPECT_TRUE(EndsWithin(stalled, 2 * kIdleMs))
        << "the connection whose gateway stopped reading was still open twice the idle limit (" << kIdleMs
        << " ms) after its last byte moved";
    close(stalled);
    close(sink);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayStallTest, ::testing::Values("plain", "tls", "tlcp"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A setting of this network namespace for the life of the object.
class NetSetting {
public:
    NetSetting(const char* path, const std::string& value) : m_path(path)
    {
        std::ifstream in(path);
        std::getline(in, m_saved);
        m_ok = !m_saved.empty() && Write(value);
    }
    ~NetSetting()
    {
        if (m_ok) Write(m_saved);
    }
    bool Ok() const { return m_ok; }

private:
    bool Write(const std::string& value)
    {
        std::ofstream out(m_path);
        out << value << "\n";
        return static_cast<bool>(out.flush());
    }
    std::string m_path;
    std::string m_saved;
    bool m_ok = false;
};

// The bare acknowledgements a local port sends are dropped on their way
// out while the object lives: to its peer the port looks like a far host
// whose acknowledgements are still on the way.
class DroppedAcks {
public:
    explicit DroppedAcks(int port) : m_port(std::to_string(port)) { m_ok = Run("-A") == 0; }
    ~DroppedAcks()
    {
        if (m_ok) Run("-D");
    }
    bool Ok() const { return m_ok; }

private:
    // Bare ACKs: no other flag and no payload (headers and options take at most 80 bytes).
    int Run(const char* op)
    {
        return RunCommand({"iptables", op, "OUTPUT", "-p", "tcp", "--sport", m_port, "--tcp-flags",
                           "SYN,ACK,FIN,RST,PSH", "ACK", "-m", "length", "--length", "0:80", "-j", "DROP"});
    }
    std::string m_port;
    bool m_ok = false;
};

// An application that turned Nagle's algorithm off writes twice, a moment
// apart, to a direct destination whose acknowledgements have not come back
// yet: the second write reaches the destination at once, not after the
// first is acknowledged (a whole round trip to a far host, or a delayed
// ACK, per write). Loss probes, which would push a held write out after a
// while, are off.
TEST_F(RelayTest, SmallWritesReachADirectDestinationBeforeTheEarlierOnesAreAcknowledged)
{
    QG_REQUIRE_NET_SANDBOX();
    NetSetting noLossProbes("/proc/sys/net/ipv4/tcp_early_retrans", "0");
    ASSERT_TRUE(noLossProbes.Ok());
    std::atomic<int> accepted{-1};
    ScriptedServer destination([&accepted](int fd) { accepted = fd; });
    DroppedAcks unacknowledged(destination.Port());
    ASSERT_TRUE(unacknowledged.Ok());
    std::string reply;
    int fd = Socks5ConnectTo(m_proxy.Port(), kFarHost, destination.Port(), &reply);  // no policy: a direct route
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ASSERT_TRUE(authtest::WaitUntil([&] { return accepted.load() >= 0; }));
    SendAll(fd, "first");
    ASSERT_EQ(RecvWithin(accepted, 5, qg_testing::Scaled(10000)), "first");
    SendAll(fd, "second");
    EXPECT_EQ(RecvWithin(accepted, 6, qg_testing::Scaled(5000)), "second")
        << "the relay held the second write until the first was acknowledged";
    close(fd);
}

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

// This process's open descriptors, and how many of them are pipes.
void CountDescriptors(int* all, int* pipes)
{
    *all = *pipes = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    const int self = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
        char target[64] = {0};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) continue;
        ++*all;
        if (strncmp(target, "pipe:", 5) == 0) ++*pipes;
    }
    closedir(d);
}

// Pushes at fd until nothing more goes for a moment: the buffers on the way,
// and the relay's pipe among them, are full.
void PushUntilStalled(int fd)
{
    const std::string chunk(65536, 'p');
    const size_t kMaxPush = 256u << 20;
    size_t pushed = 0;
    long long lastMove = MonotonicMs();
    while (MonotonicMs() - lastMove < 300 && pushed < kMaxPush) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pushed += n;
            lastMove = MonotonicMs();
        } else if (n < 0 && errno != EAGAIN) {
            return;
        } else {
            usleep(5000);
        }
    }
}

// Direct routes splice through pipes: whatever way its connections ended,
// a loop left idle holds no pipe, and the process is back to the
// descriptors it had (a pipe lost on the way is never had again, and a loop
// that lost its share copies instead of splicing).
TEST_F(RelayTest, ConnectionsThatEndGiveTheirPipesBack)
{
    {
        // The loops start with the first connection: their own descriptors
        // are there before the figures are taken.
        ScriptedServer echo(EchoUntilEnd);
        std::string reply;
        int fd = Socks5ConnectTo(m_proxy.Port(), kFarHost, echo.Port(), &reply);
        ASSERT_EQ(reply.size(), 10u);
        SendAll(fd, "start");
        EXPECT_EQ(RecvWithin(fd, 5, 10000), "start");
        close(fd);
    }
    ASSERT_TRUE(authtest::WaitUntil([] { return CProxyRelay::Instance()->Count() == 0; }));
    const std::string block = RandomBytes(256 << 10, 21);
    const struct {
        const char* name;
        int rounds;
        int atOnce;           // connections open together in a round
        bool resetWithBytes;  // the destination reads nothing; the client resets once all is full
    } cases[] = {
        {"each ends after its bytes came back", 24, 1, false},
        {"many at once, ended after their bytes came back", 3, 48, false},
        {"the client resets while its bytes wait for the destination", 6, 1, true},
    };
    int startFds = 0, startPipes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ScriptedServer destination([&c](int fd) {
                if (c.resetWithBytes) {
                    ShrinkReceiveBuffer(fd);  // reads nothing: the bytes stay on the way
                    return;
                }
                EchoUntilEnd(fd);
            });
            ASSERT_TRUE(authtest::WaitUntil([] { return CProxyRelay::Instance()->Pipes() == 0; }))
                << CProxyRelay::Instance()->Pipes() << " pipes held before the connections";
            if (startFds == 0) CountDescriptors(&startFds, &startPipes);
            for (int round = 0; round < c.rounds; ++round) {
                std::vector<int> fds;
                for (int i = 0; i < c.atOnce; ++i) {
                    std::string reply;
                    fds.push_back(Socks5ConnectTo(m_proxy.Port(), kFarHost, destination.Port(), &reply));
                    ASSERT_EQ(reply.size(), 10u) << round << " " << i;
                    ASSERT_EQ(reply[1], 0) << round << " " << i;
                }
                if (c.resetWithBytes) {
                    for (int fd : fds) PushUntilStalled(fd);
                    EXPECT_TRUE(authtest::WaitUntil([] { return CProxyRelay::Instance()->Pipes() > 0; }))
                        << "no pipe holds the waiting bytes";
                    for (int fd : fds) Reset(fd);
                    continue;
                }
                // Every connection's bytes are on their way before any is read back.
                for (int fd : fds) EXPECT_TRUE(SendAll(fd, block));
                for (int fd : fds) {
                    shutdown(fd, SHUT_WR);
                    std::string back;
                    EXPECT_TRUE(ReadToEnd(fd, 65536, MonotonicMs() + 60000, back)) << round;
                    EXPECT_TRUE(back == block) << round << ": " << back.size() << " bytes came back";
                    close(fd);
                }
            }
        }
        int fds = 0, pipes = 0;
        EXPECT_TRUE(authtest::WaitUntil([&] {
            CountDescriptors(&fds, &pipes);
            return CProxyRelay::Instance()->Count() == 0 && CProxyRelay::Instance()->Pipes() == 0 &&
                   fds <= startFds && pipes <= startPipes;
        })) << CProxyRelay::Instance()->Count() << " connections, " << CProxyRelay::Instance()->Pipes()
            << " pipes held by the loops; " << fds << " descriptors (" << pipes << " pipes) against " << startFds << " ("
            << startPipes << ") before";
    }
}

}  // namespace

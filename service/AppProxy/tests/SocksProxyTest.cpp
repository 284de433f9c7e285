// The local SOCKS proxy end to end: curl and a SOCKS client through the
// proxy, directly and through the simulated gateway's application tunnel,
// refusals of every length class, the relay's end on logout, descriptors
// above 1023 and accept when descriptors run out.
#include <fcntl.h>
#include <sys/resource.h>

#include "AuthServiceState.h"
#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"

using namespace proxytest;

namespace {

using SocksProxyTest = ProxyFixture<CSocksProxyCommand>;

// Runs curl once per SOCKS flavour against two file servers that hold the same blob. Only the port
// given to RouteThroughGateway may raise the tunnel count, so four flavours must end with exactly
// 4 tunnel requests while the four direct fetches add none.
TEST_F(SocksProxyTest, CurlEveryVersionDirectAndThroughTheGateway)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    char dir[] = "/tmp/qgsocksXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // 3 << 20 is 3145728 bytes. Random content makes lost, repeated or reordered blocks show up in
    // the comparison.
    const std::string body = RandomBytes(3 << 20, 1);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a server reads it.
    std::ofstream(std::string(dir) + "/blob", std::ios::binary) << body;
    HttpFileServer direct(dir), tunnelled(dir);
    RouteThroughGateway({tunnelled.Port()});

    const std::string proxy = "127.0.0.1:" + std::to_string(m_proxy.Port());
    const std::string out = std::string(dir) + "/out";
    int expectTunnels = 0;
    for (const char* kind : {"--socks4", "--socks4a", "--socks5", "--socks5-hostname"}) {
        for (const HttpFileServer* server : {&direct, &tunnelled}) {
            // Plain SOCKS4 can carry only an IPv4 address, while 4a can also pass the name on for
            // the proxy to resolve, so "localhost" exercises both name lookup in the proxy and,
            // with --socks5, lookup in curl.
            std::string host = std::string(kind) == "--socks4" ? "127.0.0.1" : "localhost";
            if (std::string(kind) == "--socks5-hostname") host = "127.0.0.1";
            if (server == &direct) host = kFarHost;  // no policy: a far host, reached directly
            const std::string url = "http://" + host + ":" + std::to_string(server->Port()) + "/blob";
            // Without this, a failed download could still match the bytes left by the round
            // before.
            unlink(out.c_str());
            // With -f an HTTP error status becomes a non-zero exit code, and -4 keeps curl from
            // resolving localhost to ::1.
            EXPECT_EQ(RunCommand({"curl", "-s", "-f", "-4", kind, proxy, "-o", out, url}), 0) << kind << " " << url;
            EXPECT_TRUE(ReadFileBytes(out) == body) << kind << " " << url;
            if (server == &tunnelled) expectTunnels++;
        }
    }
    EXPECT_EQ(TunnelRequests(), expectTunnels);
    uint64_t sent = 0, recv = 0;
    CAuthServiceState::Instance()->GetProxyTraffic(sent, recv);
    // A lower bound, because HTTP headers travel along with the body: 4 tunnels of 3145728 bytes
    // make at least 12582912.
    EXPECT_GE(m_session->nproxy_recv.load(), (uint64_t)body.size() * expectTunnels);
    RunCommand({"rm", "-rf", dir});
}

// Eight clients at once each send 2 MiB to the echo target and must get the same bytes back. Only
// a full round trip raises the shared counter, so one broken relay leaves it below 8.
TEST_F(SocksProxyTest, EchoCarriesBytesBothWaysOverDescriptorsAbove1023)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    const int echo = m_gw.TargetPort("echo");
    RouteThroughGateway({echo});
    // Push this process's descriptors past 1023 so the proxy's sockets land there.
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit raised = old;
    // An unprivileged process can't go above the hard limit, so the target is the lower of that
    // and 8192. The check below demands 2048, which leaves room above the fillers for the sockets
    // of eight relays.
    raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    ASSERT_GE(raised.rlim_cur, 2048u);
    // open returns the lowest free number, so once a filler reaches 1100 the numbers below it are
    // taken and new sockets come out higher.
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < 1100) fillers.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));

    const std::string data = RandomBytes(2 << 20, 2);
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; i++) {
        clients.emplace_back([&, i] {
            std::string reply;
            int fd = Socks5Connect(m_proxy.Port(), echo, &reply);
            if (fd < 0) return;
            EXPECT_GT(fd, 1023);
            // A SOCKS5 reply with an IPv4 address has 10 bytes: version, code, reserved, address
            // type, 4 of address and 2 of port. Code 0 means connected.
            if (reply.size() == 10 && reply[1] == 0) {
                // Sending needs its own thread: the echo comes back while data is still going out,
                // and with nobody reading, the buffers on the way could fill and block both
                // directions.
                std::thread writer([&] { SendAll(fd, data); });
                std::string back = RecvUpTo(fd, data.size());
                writer.join();
                if (back == data) good++;
            }
            (void)i;
            close(fd);
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 8);
    EXPECT_EQ(TunnelRequests(), 8);
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

// Each connection uses up one element of the gateway script, so the cases must stay in the order
// of the script. A refusal read as complete gives the client a failure reply; a broken one gives
// it a bare close.
TEST_F(SocksProxyTest, GatewayRefusalsOfEveryLengthClass)
{
    // Per tunnel connection, in order.
    // Per tunnel connection, in order; the gateway hangs up after each.
    const std::string t10240(10240, 't'), t10241(10241, 't');
    // 10240 bytes is the longest text accepted, so 10240 and 10241 sit on either side of the
    // limit. The fifth entry announces 20 bytes but sends 3, and the last sends only the first two
    // bytes of a reply.
    ASSERT_EQ(StartGateway(R"([{"refuse": {"text": "x"}, "close_after": true},
                                {"refuse": {"text": ")" + t10240 + R"("}, "close_after": true},
                                {"refuse": {"text": ")" + t10241 + R"("}, "close_after": true},
                                {"refuse": {"text": "abc", "length": 0}, "close_after": true},
                                {"refuse": {"text": "abc", "length": 20}, "close_after": true},
                                {"refuse": {"raw": "0501"}, "close_after": true}])"),
              0)
        << m_gw.LastError();
    const int echo = m_gw.TargetPort("echo");
    RouteThroughGateway({echo});
    const struct {
        const char* name;
        bool failureReply;
    } cases[] = {{"1-byte text", true},  {"10240-byte text", true}, {"10241-byte text", false},
                 {"empty text", false},
                 // a plain channel does not read the text: the refusal is complete without it
                 {"text cut short", true}, {"reply cut short", false}};
    for (const auto& c : cases) {
        std::string reply;
        int fd = Socks5Connect(m_proxy.Port(), echo, &reply);
        ASSERT_GE(fd, 0);
        if (c.failureReply) {
            ASSERT_EQ(reply.size(), 10u) << c.name;
            EXPECT_EQ(reply[0], 5) << c.name;
            EXPECT_EQ(reply[1], 1) << c.name;
        } else {
            EXPECT_EQ(reply, "") << c.name;
        }
        EXPECT_EQ(RecvAll(fd), "") << c.name;  // then the connection ends cleanly
        close(fd);
    }
}

// Two failures that look different to the client: a direct connection that fails is answered with
// code 1, while a gateway destination without a login is closed with no reply at all.
TEST_F(SocksProxyTest, RefusedRoutesAnswerAsTheClientExpects)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    int closedPort = 0;
    close(ListenLoopback(&closedPort));  // nothing listens there any more
    std::string reply;
    int fd = Socks5ConnectTo(m_proxy.Port(), kFarHost, closedPort, &reply);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 1);  // direct connection refused: 05 01
    close(fd);

    // A covered destination while no gateway is logged in: closed, no reply.
    RouteThroughGateway({m_gw.TargetPort("echo")});
    // The flag is cleared after the routes are set, so the destination is still covered by policy
    // and only the login is gone.
    CAuthClientService::Instance()->m_bAuthed = false;
    fd = Socks5Connect(m_proxy.Port(), m_gw.TargetPort("echo"), &reply);
    EXPECT_EQ(reply, "");
    close(fd);
    // The gateway must not even have been contacted; a request that it refused would count here
    // too.
    EXPECT_EQ(TunnelRequests(), 0);
}

// Opens one relay through the gateway and one direct, then ends the login. Only the first may
// close; the second must still carry a whole request and answer.
TEST_F(SocksProxyTest, GatewayRelayEndsAfterLogoutDirectOneGoesOn)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    const int echo = m_gw.TargetPort("echo");
    HttpFileServer other("/tmp");
    RouteThroughGateway({echo});
    std::string reply;
    int viaGw = Socks5Connect(m_proxy.Port(), echo, &reply);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0);
    int direct = Socks5ConnectTo(m_proxy.Port(), kFarHost, other.Port(), &reply);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0);
    // Data has to flow once before the logout, or the end of stream seen later could just as well
    // come from a relay that never worked.
    ASSERT_TRUE(SendAll(viaGw, "ping"));
    EXPECT_EQ(RecvUpTo(viaGw, 4), "ping");

    // Only the flag changes and the test closes no socket, so the relay has to notice the logout
    // on its own.
    CAuthClientService::Instance()->m_bAuthed = false;
    EXPECT_EQ(RecvAll(viaGw), "");  // the relay ends by itself
    close(viaGw);
    ASSERT_TRUE(SendAll(direct, "GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(RecvUpTo(direct, 12), "HTTP/1.0 200");
    close(direct);
}

// With no descriptor left, a waiting connection would stay queued and keep the listener readable
// for ever. The accept call must return -1 and still take that connection off the queue.
TEST(ProxyAcceptTest, RunningOutOfDescriptorsDropsTheConnectionInsteadOfSpinning)
{
    int port = 0;
    int lfd = ListenLoopback(&port);
    ASSERT_GE(lfd, 0);
    // Non-blocking, so that the first accept returns at once from the empty queue.
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    sockaddr_storage peer{};
    EXPECT_EQ(AcceptProxyConnection(lfd, &peer), -1);  // nothing waits; the reserve is set aside

    // Created before the descriptors are used up; the later connect needs no new one on this side.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    std::vector<int> fillers;
    int fd;
    while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 4000) fillers.push_back(fd);
    if (fd >= 0) fillers.push_back(fd);
    rlimit low = old;
    // The limit is one above the highest number in use. With a last filler of 4000 it becomes
    // 4001, and as every lower number is taken, the next open fails.
    low.rlim_cur = fillers.back() + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_LT(open("/dev/null", O_RDONLY), 0);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The kernel completes the handshake from the listen backlog, so connect succeeds before
    // accept is called and one thread is enough.
    ASSERT_EQ(connect(client, (sockaddr*)&a, sizeof(a)), 0);
    EXPECT_EQ(AcceptProxyConnection(lfd, &peer), -1);
    pollfd p{lfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // the queue is empty: the loop will not spin on it

    setrlimit(RLIMIT_NOFILE, &old);
    for (int f : fillers) close(f);
    char c;
    // Zero is an orderly close and -1 a reset; either one shows that the connection was dropped.
    EXPECT_LE(recv(client, &c, 1, 0), 0);  // the client sees its connection end
    close(client);
    close(lfd);
}

}  // namespace

// The local HTTP proxy end to end: curl -x with plain requests and CONNECT,
// directly and through the simulated gateway; heads in pieces and
// lower-case Host headers; the answer to CONNECT.
#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"

#include <qg_testing/TimeFactor.h>

using namespace proxytest;

namespace {

using HttpProxyTest = ProxyFixture<CHttpProxyCommand>;

TEST_F(HttpProxyTest, CurlPlainAndConnectDirectAndThroughTheGateway)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    char dir[] = "/tmp/qghttpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string body = RandomBytes(3 << 20, 3);
    std::ofstream(std::string(dir) + "/blob", std::ios::binary) << body;
    HttpFileServer direct(dir), tunnelled(dir);
    RouteThroughGateway({tunnelled.Port()});

    const std::string proxy = "http://127.0.0.1:" + std::to_string(m_proxy.Port());
    const std::string out = std::string(dir) + "/out";
    int tunnels = 0;
    for (bool connect : {false, true}) {
        for (const HttpFileServer* server : {&direct, &tunnelled}) {
            // No policy for the direct one: a far host.
            const std::string host = server == &direct ? kFarHost : "127.0.0.1";
            const std::string url = "http://" + host + ":" + std::to_string(server->Port()) + "/blob";
            unlink(out.c_str());
            std::vector<std::string> cmd = {"curl", "-s", "-f", "-x", proxy, "-o", out, url};
            if (connect) cmd.insert(cmd.begin() + 1, "-p");
            EXPECT_EQ(RunCommand(cmd), 0) << url << (connect ? " CONNECT" : "");
            EXPECT_TRUE(ReadFileBytes(out) == body) << url << (connect ? " CONNECT" : "");
            if (server == &tunnelled) tunnels++;
        }
    }
    EXPECT_EQ(TunnelRequests(), tunnels);
    RunCommand({"rm", "-rf", dir});
}

TEST_F(HttpProxyTest, HeadInPiecesLowerCaseHostAndConnectAnswer)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    const int echo = m_gw.TargetPort("echo");
    RouteThroughGateway({echo});
    const std::string port = std::to_string(echo);

    // A plain request in two pieces with a lower-case host header: the echo
    // target returns the rewritten head.
    int fd = ConnectLoopback(m_proxy.Port());
    ASSERT_TRUE(SendAll(fd, "GET http://127.0.0.1:" + port + "/a?b HTTP/1.1\r\nhost: 127.0.0.1:" + port));
    usleep(100000);
    ASSERT_TRUE(SendAll(fd, "\r\nCookie: s=1\r\nProxy-Connection: keep-alive\r\n\r\n"));
    const std::string expect =
        "GET /a?b HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: s=1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(RecvUpTo(fd, expect.size()), expect);
    close(fd);

    // CONNECT: the proxy answers itself and then carries bytes unchanged.
    fd = ConnectLoopback(m_proxy.Port());
    ASSERT_TRUE(SendAll(fd, "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"));
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(RecvUpTo(fd, established.size()), established);
    const std::string data = RandomBytes(1 << 20, 4);
    std::thread writer([&] { SendAll(fd, data); });
    EXPECT_TRUE(RecvUpTo(fd, data.size()) == data);
    writer.join();
    close(fd);
    EXPECT_EQ(TunnelRequests(), 2);

    // A broken request line gets the "400" answer and nothing reaches the gateway.
    fd = ConnectLoopback(m_proxy.Port());
    ASSERT_TRUE(SendAll(fd, "GARBAGE\r\n\r\n"));
    EXPECT_EQ(RecvAll(fd), "HTTP/1.0 400 Invalid header received from browser\r\n\r\n");
    close(fd);
    EXPECT_EQ(TunnelRequests(), 2);
}

// The target is the request line's: routing, the check of local addresses
// and the forwarded Host header all follow it, whatever the Host header says.
TEST_F(HttpProxyTest, RequestLineTargetIsRoutedCheckedAndForwarded)
{
    ASSERT_EQ(StartGateway(R"({"target": "request"})"), 0) << m_gw.LastError();
    const std::string echo = std::to_string(m_gw.TargetPort("echo"));
    // A rule for the broadcast address shows where a name that does not
    // resolve would have gone.
    RouteThroughGateway({m_gw.TargetPort("echo")}, {"127.0.0.1", "255.255.255.255"});
    const std::string far = std::string(kFarHost) + ":" + echo, near = "127.0.0.1:" + echo;
    const struct {
        const char* what;
        std::string head;
        std::string reply;  // what the client reads first
        int tunnels;        // tunnel requests it makes
    } cases[] = {
        {"absolute form, Host naming another target", "GET http://" + near + "/r HTTP/1.1\r\nHost: " + far + "\r\n\r\n",
         "GET /r HTTP/1.1\r\nHost: " + near + "\r\nConnection: close\r\n\r\n", 1},
        {"far target, Host naming a routed one", "GET http://" + far + "/r HTTP/1.1\r\nHost: " + near + "\r\n\r\n",
         "GET /r HTTP/1.1\r\nHost: " + far + "\r\nConnection: close\r\n\r\n", 0},
        {"name that does not resolve", "GET http://no-such-host.invalid:" + echo + "/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 502", 0},
        {"bracketed IPv6 CONNECT", "CONNECT [fd7e:5700::5]:" + echo + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400", 0},
        {"bracketed IPv6 URL", "GET http://[::1]:" + echo + "/ HTTP/1.1\r\nHost: " + near + "\r\n\r\n",
         "HTTP/1.1 400", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = TunnelRequests();
        int fd = ConnectLoopback(m_proxy.Port());
        ASSERT_TRUE(SendAll(fd, c.head));
        EXPECT_EQ(RecvWithin(fd, c.reply.size(), qg_testing::Scaled(20000)), c.reply);
        close(fd);
        EXPECT_EQ(TunnelRequests() - before, c.tunnels);
    }
}

}  // namespace

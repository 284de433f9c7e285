// Plain gateway channels through real upstream proxies from Debian: HTTP
// CONNECT with Basic (tinyproxy, squid) and Digest (squid), SOCKS5 with user
// name and password (microsocks) and SOCKS4 and SOCKS5 without (dante).
#include <gtest/gtest.h>
#include <qg_testing/GatewaySim.h>
#include <poll.h>
#include <qg_testing/TimeFactor.h>
#include <sys/mount.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>

#include "ChannelTestKit.h"
#include "DomainType.h"
#include "HttpAuthUtil.h"
#include "ProxyPeers.h"
#include "TvnSimpleClient.h"
#include "TvnTlsClient.h"

namespace {

const char kLongName[] = "gateway-with-a-long-host-name.test";

class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The long gateway name resolves to loopback in this test's own mount namespace.
        std::ofstream("/tmp/qg-proxytest-hosts") << "127.0.0.1 localhost " << kLongName << "\n";
        s_hostsMounted = mount("/tmp/qg-proxytest-hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    }
    static void TearDownTestSuite()
    {
        if (s_hostsMounted) {
            umount("/etc/hosts");
        }
        remove("/tmp/qg-proxytest-hosts");
    }
    void SetUp() override
    {
        ASSERT_EQ(m_gw.Start(R"({"listeners": [{"name": "main", "transport": "plain"}]})"), 0) << m_gw.LastError();
    }
    void TearDown() override { SetUpstreamProxy(0, "", 0, "", ""); }

    // Opens a logout-domain channel to target through the configured proxy and
    // writes a payload after the handshake; the gateway must see both exactly.
    int OpenAndSend(const std::string& target, int n)
    {
        CTvnSimpleClient c;
        int r = c.Init(target.c_str(), m_gw.Port(), CDomainType::DOMAIN_LOGOUT_AUTH, false);
        if (r != 0) {
            return r;
        }
        std::string payload = "payload-" + std::to_string(n);
        EXPECT_EQ(c.WriteNData(payload.data(), (int)payload.size()), 1);
        c.Close();
        EXPECT_TRUE(m_gw.WaitClosed(n));
        std::string got = m_gw.ReceivedBytes(n);
        EXPECT_EQ(got.size(), 35 + payload.size());
        EXPECT_EQ(got.substr(35), payload);
        EXPECT_EQ(got[34], CDomainType::DOMAIN_LOGOUT_AUTH);
        return 0;
    }

    static bool s_hostsMounted;
    qg_testing::CGatewaySim m_gw;
};

bool ProxyTest::s_hostsMounted = false;

TEST_F(ProxyTest, ProxiesWithRightAndWrongCredentials)
{
    // Free ports come from the ephemeral range, above the signed 16-bit limit.
    EXPECT_GT(m_gw.Port(), 32767);
    ASSERT_TRUE(s_hostsMounted) << "the test needs its own mount namespace";
    const struct {
        CProxyPeer::EKind kind;
        int type;
        const char* name;
    } peers[] = {
        {CProxyPeer::TINYPROXY_BASIC, 3, "tinyproxy basic"},
        {CProxyPeer::SQUID_BASIC, 3, "squid basic"},
        {CProxyPeer::SQUID_DIGEST, 3, "squid digest"},
        {CProxyPeer::MICROSOCKS_USER, 2, "microsocks socks5"},
    };
    int accepted = 0;
    for (const auto& p : peers) {
        CProxyPeer peer;
        ASSERT_TRUE(peer.Start(p.kind, "qguser", "s3cret-pw")) << p.name;
        SetUpstreamProxy(p.type, "localhost", peer.Port(), "qguser", "s3cret-pw");
        EXPECT_EQ(OpenAndSend("127.0.0.1", accepted), 0) << p.name;
        accepted++;
        EXPECT_EQ(OpenAndSend(kLongName, accepted), 0) << p.name << " long host name";
        accepted++;
        CTvnSimpleClient c;
        EXPECT_EQ(c.Init("127.0.0.1", 1, 1, false), -103) << p.name << " closed target port";
        SetUpstreamProxy(p.type, "127.0.0.1", peer.Port(), "qguser", "wrong");
        EXPECT_EQ(c.Init("127.0.0.1", m_gw.Port(), 1, false), -103) << p.name;
    }
}

TEST_F(ProxyTest, SocksWithoutAuthentication)
{
    CProxyPeer dante;
    ASSERT_TRUE(dante.Start(CProxyPeer::DANTE_OPEN, "", ""));
    SetUpstreamProxy(1, "127.0.0.1", dante.Port(), "", "");
    EXPECT_EQ(OpenAndSend("127.0.0.1", 0), 0);
    CTvnSimpleClient c;
    EXPECT_EQ(c.Init("127.0.0.1", 1, 1, false), -103);  // the proxy answers 0x5B
    // SOCKS4 carries no host names: refused rather than sent wrong.
    EXPECT_EQ(c.Init(kLongName, m_gw.Port(), 1, false), -103);
    SetUpstreamProxy(2, "127.0.0.1", dante.Port(), "", "");
    EXPECT_EQ(OpenAndSend("127.0.0.1", 1), 0);
    // The proxy's refusal to reach the target ends the connection.
    EXPECT_EQ(c.Init("127.0.0.1", 1, 1, false), -103);
    // A proxy name that does not resolve fails at once.
    SetUpstreamProxy(2, "no-such-proxy.invalid", dante.Port(), "", "");
    EXPECT_EQ(c.Init("127.0.0.1", m_gw.Port(), 1, false), -103);
    SetUpstreamProxy(9, "127.0.0.1", dante.Port(), "", "");
    EXPECT_EQ(c.Init("127.0.0.1", m_gw.Port(), 1, false), -103);

    // An HTTP proxy that asks for nothing opens the tunnel at once.
    CProxyPeer open;
    ASSERT_TRUE(open.Start(CProxyPeer::TINYPROXY_BASIC, "", ""));
    SetUpstreamProxy(3, "127.0.0.1", open.Port(), "", "");
    EXPECT_EQ(OpenAndSend("127.0.0.1", 2), 0);
}

TEST_F(ProxyTest, Socks5ReplyWithEveryFormOfBoundAddress)
{
    // The gateway's answers are the first bytes after the proxy's reply: a
    // reply read by the wrong length fails the domain handshake or the echo.
    const int echo = m_gw.TargetPort("echo");
    ASSERT_GT(echo, 0);
    const std::string request = {5, 1, 0, 1, 127, 0, 0, 1, (char)(echo >> 8), (char)(echo & 0xff)};
    const struct {
        CProxyPeer::EKind kind;
        const char* name;
    } peers[] = {
        {CProxyPeer::SOCKS5_BOUND_IPV4, "IPv4 bound address"},
        {CProxyPeer::SOCKS5_BOUND_IPV6, "IPv6 bound address"},
        {CProxyPeer::SOCKS5_BOUND_NAME, "host-name bound address"},
    };
    for (const auto& p : peers) {
        CProxyPeer peer;
        ASSERT_TRUE(peer.Start(p.kind, "", "")) << p.name;
        SetUpstreamProxy(2, "127.0.0.1", peer.Port(), "", "");
        CTvnSimpleClient c;
        ASSERT_EQ(c.Init("127.0.0.1", m_gw.Port(), CDomainType::DOMAIN_SOCKS_PROXY, false), 0) << p.name;
        ASSERT_EQ(c.WriteNData(request.data(), (int)request.size()), 1) << p.name;
        char reply[10] = {0};
        ASSERT_EQ(c.ReadNData(reply, sizeof(reply)), 1) << p.name;
        EXPECT_EQ(std::string(reply, 2), std::string({5, 0})) << p.name;
        const std::string ping = std::string("ping through the ") + p.name;
        ASSERT_EQ(c.WriteNData(ping.data(), (int)ping.size()), 1) << p.name;
        std::string back(ping.size(), '\0');
        ASSERT_EQ(c.ReadNData(&back[0], (int)back.size()), 1) << p.name;
        EXPECT_EQ(back, ping) << p.name;
        c.Close();
    }
}

// A SOCKS5 proxy that accepts no method: every connection attempt fails.
TEST(ConnectAttemptsTest, LoginDomainsTryOnceOthersThreeTimes)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (sockaddr*)&a, sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, (sockaddr*)&a, &len);
    ASSERT_EQ(listen(lfd, 8), 0);
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread proxy([&]() {
        while (!stop) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) break;
            if (stop) { close(fd); break; }
            accepted++;
            char greet[4];
            if (recv(fd, greet, sizeof(greet), MSG_WAITALL) == 4) {
                send(fd, "\x05\xFF", 2, MSG_NOSIGNAL);
            }
            close(fd);
        }
    });
    SetUpstreamProxy(2, "127.0.0.1", ntohs(a.sin_port), "", "");
    const int cases[][2] = {{CDomainType::DOMAIN_TERMINAL_AUTH, 1}, {CDomainType::DOMAIN_AD_SERVICEADDR_REQUEST, 1},
                            {CDomainType::DOMAIN_SOCKS_PROXY, 3}, {CDomainType::DOMAIN_TERMINAL_POLICY, 3}};
    for (const auto& c : cases) {
        accepted = 0;
        CTvnTlsClient tls;
        EXPECT_EQ(tls.Init("127.0.0.1", 40443, c[0], false), -103);
        EXPECT_EQ(accepted.load(), c[1]) << "domain " << c[0];
    }
    SetUpstreamProxy(0, "", 0, "", "");
    stop = true;
    int wake = socket(AF_INET, SOCK_STREAM, 0);
    connect(wake, (sockaddr*)&a, sizeof(a));
    close(wake);
    proxy.join();
    close(lfd);
}

// An HTTP proxy whose reply head grows without end: the client reads a
// head of at most 16 KiB, ends there and goes no further.
TEST(UpstreamHttpProxyTest, ReplyHeadIsBounded)
{
    const struct {
        const char* name;
        size_t head;  // bytes of the 200 reply, up to and including its empty line
        bool taken;
    } cases[] = {
        {"the largest head", 16384, true},
        {"one byte more", 16385, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(lfd, (sockaddr*)&a, sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(lfd, (sockaddr*)&a, &len);
        ASSERT_EQ(listen(lfd, 1), 0);
        std::atomic<bool> clientWentOn{false};
        std::thread proxy([&]() {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            std::string request;
            char ch;
            while (request.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1) request += ch;
            const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
            const std::string head = start + std::string(c.head - start.size() - 4, 'p') + "\r\n\r\n";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            // A client that took the head sends its first bytes for the gateway.
            pollfd p{fd, POLLIN, 0};
            char byte;
            clientWentOn = poll(&p, 1, qg_testing::Scaled(10000)) == 1 && recv(fd, &byte, 1, 0) == 1;
            close(fd);
        });
        SetUpstreamProxy(3, "127.0.0.1", ntohs(a.sin_port), "", "");
        CTvnSimpleClient client;
        const int r = client.Init("127.0.0.1", 40443, CDomainType::DOMAIN_TERMINAL_AUTH, false);
        proxy.join();
        close(lfd);
        SetUpstreamProxy(0, "", 0, "", "");
        EXPECT_EQ(clientWentOn.load(), c.taken);
        if (!c.taken) {
            EXPECT_EQ(r, -103);
        }
    }
}

TEST(HttpAuthUtilTest, Base64AndDigest)
{
    char out[64];
    const struct {
        const char* plain;
        const char* b64;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pass", "dXNlcjpwYXNz"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain, (int)strlen(c.plain), out), (int)strlen(c.b64));
        EXPECT_STREQ(out, c.b64);
        EXPECT_EQ(base64_decode(c.b64, out), (int)strlen(c.plain));
    }
    EXPECT_EQ(base64_decode("Zg=a", out), -1);
    EXPECT_EQ(base64_decode("Zm9", out), -1);
    char v[8];
    int len = 0;
    EXPECT_EQ(findstr("realm=\"abc\"", "realm=", v, sizeof(v), &len), 0);
    EXPECT_STREQ(v, "abc");
    EXPECT_EQ(findstr("realm=\"abc", "realm=", v, sizeof(v), &len), -1);
    EXPECT_EQ(findstr("realm=\"a-long-realm\"", "realm=", v, sizeof(v), &len), 0);
    EXPECT_EQ(len, 7);  // cut to the field, not past it

    // RFC 2617 section 3.5 example, as a proxy challenge with qop "auth".
    std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"testrealm@host.com\", "
        "qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n\r\n";
    SDigestInput in{"Mufasa", "Circle Of Life", "/dir/index.html", "0a4f113b"};
    std::string line = DigestHeaderLine(challenge, in);
    // The RFC's method is GET; ours is CONNECT, so check the response independently.
    std::string ha1 = Md5Hex("Mufasa:testrealm@host.com:Circle Of Life");
    std::string ha2 = Md5Hex("CONNECT:/dir/index.html");
    std::string resp = Md5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2);
    EXPECT_EQ(Md5Hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
    EXPECT_NE(line.find("response=\"" + resp + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("qop=auth, "), std::string::npos);
    EXPECT_NE(line.find("nc=00000001, cnonce=\"0a4f113b\""), std::string::npos);
    EXPECT_NE(line.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
    EXPECT_EQ(DigestHeaderLine("Proxy-Authenticate: Digest nonce=\"x\"\r\n", in), "");
}

}  // namespace

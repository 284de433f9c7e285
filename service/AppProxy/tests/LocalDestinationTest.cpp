// Destinations on this host through the local proxies, asked for by another
// local user (nobody): the command socket listens on loopback and serves
// root's callers, so no proxy opens a direct connection to a loopback,
// link-local or own address; each answers with its protocol's refusal. A far
// host is relayed as before.
#include <qg_testing/LogCapture.h>

#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"

using namespace proxytest;

namespace {

const uid_t kNobody = 65534;

// A listener on every address (IPv4 and IPv6) at one free port: whatever a
// proxy connects to at that port on this host arrives here.
class CSentinel {
public:
    CSentinel()
    {
        m_fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        socklen_t len = sizeof(a);
        if (bind(m_fd, (sockaddr*)&a, sizeof(a)) == 0 && listen(m_fd, 16) == 0 &&
            getsockname(m_fd, (sockaddr*)&a, &len) == 0)
            m_port = ntohs(a.sin6_port);
    }
    ~CSentinel() { close(m_fd); }
    int Port() const { return m_port; }
    // A connection waits to be accepted (after ms milliseconds at most).
    bool Reached(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        int c = accept(m_fd, nullptr, nullptr);
        if (c >= 0) close(c);
        return c >= 0;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

struct SDest {
    const char* text;
    int family;  // 4, 6, or 0 for a host name
};

// An IPv6 address of an interface of this host, outside every range that is
// local by its form: only the interface list tells it is this host's.
const char kOwnIpv6[] = "fd52:fa::1";

const SDest kLocal[] = {
    {"127.0.0.1", 4}, {"127.0.0.9", 4},       {"0.0.0.0", 4}, {kFarSource, 4},
    {"169.254.7.7", 4}, {"localhost", 0},     {"::1", 6},     {"::ffff:127.0.0.1", 6},
    {"fe80::1", 6},   {kOwnIpv6, 6},
};
const SDest kFar = {kFarHost, 4};

std::string Port2(int port) { return std::string{(char)(port >> 8), (char)(port & 0xff)}; }

std::string Socks5Request(const SDest& d, int port)
{
    std::string req = {5, 1, 0, 5, 1, 0};
    if (d.family == 0) {
        req += (char)3;
        req += (char)strlen(d.text);
        req += d.text;
    } else {
        unsigned char a[16];
        inet_pton(d.family == 4 ? AF_INET : AF_INET6, d.text, a);
        req += (char)(d.family == 4 ? 1 : 4);
        req.append((const char*)a, d.family == 4 ? 4 : 16);
    }
    return req + Port2(port);
}

// SOCKS4, or SOCKS4a for a host name.
std::string Socks4Request(const SDest& d, int port)
{
    std::string req = {4, 1};
    req += Port2(port);
    if (d.family == 0) return req + std::string{0, 0, 0, 1} + "u" + '\0' + d.text + '\0';
    unsigned char a[4];
    inet_pton(AF_INET, d.text, a);
    return req + std::string((const char*)a, 4) + "u" + '\0';
}

std::string Authority(const SDest& d, int port) { return std::string(d.text) + ":" + std::to_string(port); }

// One request through a proxy from a connection of nobody's; the reply.
std::string AskAsNobody(int proxyPort, const std::string& request, size_t replySize)
{
    int fd = ConnectAs(kNobody, "127.0.0.1", proxyPort);
    if (fd < 0) return "<no connection as nobody>";
    SendAll(fd, request);
    std::string reply = RecvWithin(fd, replySize, 20000);
    close(fd);
    return reply;
}

// kOwnIpv6 on the far host's interface, usable at once (no duplicate
// address detection to wait for).
bool GiveOwnIpv6Address()
{
    const std::string address = std::string(kOwnIpv6) + "/128";
    RunCommand({"sysctl", "-qw", "net.ipv6.conf.qgfar0.disable_ipv6=0"});
    RunCommand({"ip", "-6", "addr", "add", address, "dev", "qgfar0", "nodad"});
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, kOwnIpv6, &a.sin6_addr);
    const bool bound = fd >= 0 && bind(fd, (sockaddr*)&a, sizeof(a)) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

class LocalDestinationTest : public ProxyFixture<CSocksProxyCommand> {
protected:
    void SetUp() override
    {
        ProxyFixture<CSocksProxyCommand>::SetUp();
        ASSERT_TRUE(MapFarHostToLoopback());
        ASSERT_TRUE(GiveOwnIpv6Address());
        ASSERT_GT(m_sentinel.Port(), 0);
    }

    CSentinel m_sentinel;
    AcceptPump<CHttpProxyCommand> m_http;
    AcceptPump<CLinuxNetCapCommand> m_capture;
};

TEST_F(LocalDestinationTest, SocksAndHttpRefuseAddressesOfThisHost)
{
    const int port = m_sentinel.Port();
    for (const SDest& d : kLocal) {
        qg_testing::CLogCapture logs;
        std::string r = AskAsNobody(m_proxy.Port(), Socks5Request(d, port), 4);
        EXPECT_EQ(r.size() >= 4 ? (int)(unsigned char)r[3] : -1, 2) << "SOCKS5 " << d.text << " not refused 0x02";
        EXPECT_FALSE(m_sentinel.Reached(0)) << "SOCKS5 connected to " << d.text;
        if (d.family != 6) {
            r = AskAsNobody(m_proxy.Port(), Socks4Request(d, port), 8);
            EXPECT_EQ(r.size() >= 2 ? (int)(unsigned char)r[1] : -1, 0x5B) << "SOCKS4 " << d.text;
            EXPECT_FALSE(m_sentinel.Reached(0)) << "SOCKS4 connected to " << d.text;
            for (const std::string& head :
                 {"CONNECT " + Authority(d, port) + " HTTP/1.1\r\nHost: " + Authority(d, port) + "\r\n\r\n",
                  "GET http://" + Authority(d, port) + "/ HTTP/1.1\r\nHost: " + Authority(d, port) + "\r\n\r\n"}) {
                r = AskAsNobody(m_http.Port(), head, 12);
                EXPECT_EQ(r, "HTTP/1.1 403") << head;
                EXPECT_FALSE(m_sentinel.Reached(0)) << "HTTP connected: " << head;
            }
        }
        if (d.family == 6) {
            // The HTTP proxy relays IPv4 only: an IPv6 literal is answered, not dropped.
            const std::string authority = "[" + std::string(d.text) + "]:" + std::to_string(port);
            r = AskAsNobody(m_http.Port(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", 12);
            EXPECT_EQ(r, "HTTP/1.1 400") << "HTTP CONNECT " << authority;
            EXPECT_FALSE(m_sentinel.Reached(0)) << "HTTP connected to " << authority;
        }
        EXPECT_TRUE(logs.Contains(std::string("refused a direct connection to a destination on this host")))
            << d.text;
    }
}

TEST_F(LocalDestinationTest, FarHostsAreStillRelayed)
{
    const int port = m_sentinel.Port();
    std::string r = AskAsNobody(m_proxy.Port(), Socks5Request(kFar, port), 12);
    EXPECT_EQ(r.size() >= 4 ? (int)(unsigned char)r[3] : -1, 0);
    EXPECT_TRUE(m_sentinel.Reached(20000)) << "SOCKS5";
    r = AskAsNobody(m_proxy.Port(), Socks4Request(kFar, port), 8);
    EXPECT_EQ(r.size() >= 2 ? (int)(unsigned char)r[1] : -1, 0x5A);
    EXPECT_TRUE(m_sentinel.Reached(20000)) << "SOCKS4";
    r = AskAsNobody(m_http.Port(), "CONNECT " + Authority(kFar, port) + " HTTP/1.1\r\n\r\n", 12);
    EXPECT_EQ(r, "HTTP/1.1 200");
    EXPECT_TRUE(m_sentinel.Reached(20000)) << "HTTP CONNECT";
}

// A CONNECT the proxy cannot make is answered, not dropped.
TEST_F(LocalDestinationTest, ConnectThatFailsIsAnswered502)
{
    int closedPort = 0;
    close(ListenLoopback(&closedPort));
    const std::string r =
        AskAsNobody(m_http.Port(), "CONNECT " + Authority(kFar, closedPort) + " HTTP/1.1\r\n\r\n", 12);
    EXPECT_EQ(r, "HTTP/1.1 502");
}

// Captured connections (redirected by the filter's nat rules) whose original
// destination is on this host are closed without being followed there.
TEST_F(LocalDestinationTest, CaptureRefusesAddressesOfThisHost)
{
    const int port = m_sentinel.Port();
    const std::vector<std::string> redirect = {"OUTPUT", "-p", "tcp", "--dport", std::to_string(port), "-m", "owner",
                                               "--uid-owner", std::to_string(kNobody), "-j", "REDIRECT",
                                               "--to-ports", std::to_string(m_capture.Port())};
    std::vector<std::string> add = {"iptables", "-t", "nat", "-I"};
    add.insert(add.end(), redirect.begin(), redirect.end());
    ASSERT_EQ(RunCommand(add), 0);
    for (const char* local : {"127.0.0.1", kFarSource}) {
        qg_testing::CLogCapture logs;
        int fd = ConnectAs(kNobody, local, port);
        ASSERT_GE(fd, 0) << local;
        std::string got;
        EXPECT_TRUE(EndsWithin(fd, 20000, &got)) << local;
        close(fd);
        EXPECT_FALSE(m_sentinel.Reached(0)) << "the capture proxy connected to " << local;
        EXPECT_TRUE(logs.Contains("refused a direct connection to a destination on this host")) << local;
    }
    // A far destination is followed.
    int fd = ConnectAs(kNobody, kFarHost, port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(m_sentinel.Reached(20000)) << "capture to a far host";
    close(fd);
    std::vector<std::string> del = {"iptables", "-t", "nat", "-D"};
    del.insert(del.end(), redirect.begin(), redirect.end());
    RunCommand(del);
}

}  // namespace

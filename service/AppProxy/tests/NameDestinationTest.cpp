// Host names through the SOCKS and HTTP proxies, from a private hosts file:
// both go to the name's first IPv4 address, and the HTTP proxy, which
// relays IPv4 only, refuses a name with IPv6 addresses only as it refuses an
// IPv6 literal. The far host stands for the destination (mapped to a
// loopback listener); the other addresses of the names lead nowhere.
#include <qg_testing/Sandbox.h>
#include <qg_testing/TimeFactor.h>

#include <sys/mount.h>

#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"

using namespace proxytest;

namespace {

// afc:5:: begins with the far host's four bytes (10.252.0.5).
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "afc:5::1 v6only.test\n"
    "10.252.0.5 twice.test\n192.0.2.1 twice.test\n"
    "2001:db8::5 mixed.test\n10.252.0.5 mixed.test\n"
    "::1 loopfirst.test\n10.252.0.5 loopfirst.test\n";

class NameDestinationTest : public ProxyFixture<CSocksProxyCommand> {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        ProxyFixture<CSocksProxyCommand>::SetUp();
        ASSERT_TRUE(MapFarHostToLoopback());
        std::ofstream(m_hosts) << kHosts;
        ASSERT_EQ(mount(m_hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << errno;
        m_mounted = true;
        m_listener = ListenLoopback(&m_port);
        ASSERT_GE(m_listener, 0);
    }
    void TearDown() override
    {
        if (m_listener >= 0) close(m_listener);
        if (m_mounted) umount("/etc/hosts");
        ProxyFixture<CSocksProxyCommand>::TearDown();
    }

    // A connection to the destination waits to be accepted.
    bool Reached(int ms)
    {
        pollfd p{m_listener, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        int c = accept(m_listener, nullptr, nullptr);
        if (c >= 0) close(c);
        return c >= 0;
    }

    std::string Ask(int proxyPort, const std::string& request, size_t replySize)
    {
        int fd = ConnectLoopback(proxyPort);
        if (fd < 0) return "<no connection>";
        SendAll(fd, request);
        std::string reply = RecvWithin(fd, replySize, qg_testing::Scaled(20000));
        close(fd);
        return reply;
    }

    std::string Socks5(const std::string& name)
    {
        std::string req = {5, 1, 0, 5, 1, 0, 3};
        req += (char)name.size();
        req += name;
        req += (char)(m_port >> 8);
        req += (char)(m_port & 0xff);
        return req;
    }

    const std::string m_hosts = "/opt/velmar/hosts";
    bool m_mounted = false;
    int m_listener = -1;
    int m_port = 0;
    AcceptPump<CHttpProxyCommand> m_http;
};

TEST_F(NameDestinationTest, SocksAndHttpGoToTheFirstIPv4Address)
{
    const struct {
        const char* name;
        bool reached;      // the far host is the name's first IPv4 address
        const char* http;  // the HTTP proxy's answer to CONNECT
    } cases[] = {
        {"twice.test", true, "HTTP/1.1 200"},
        {"mixed.test", true, "HTTP/1.1 200"},
        // The resolver sorts a reachable IPv6 address first.
        {"loopfirst.test", true, "HTTP/1.1 200"},
        {"v6only.test", false, "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        const std::string authority = std::string(c.name) + ":" + std::to_string(m_port);
        std::string r = Ask(m_http.Port(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", 12);
        EXPECT_EQ(r, c.http) << c.name;
        EXPECT_EQ(Reached(c.reached ? qg_testing::Scaled(20000) : 0), c.reached) << "HTTP " << c.name;
        r = Ask(m_proxy.Port(), Socks5(c.name), 4);
        const int code = r.size() >= 4 ? (int)(unsigned char)r[3] : -1;
        if (c.reached)
            EXPECT_EQ(code, 0) << "SOCKS5 " << c.name;
        else
            EXPECT_NE(code, 0) << "SOCKS5 " << c.name;
        EXPECT_EQ(Reached(c.reached ? qg_testing::Scaled(20000) : 0), c.reached) << "SOCKS5 " << c.name;
    }
}

}  // namespace

// URL parts, address format checks and the reachability test: a listening
// port answers, a refused one does not, a dropped one costs tries x seconds,
// and a name is tried on each address it resolves to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "GuiTestSupport.h"
#include "basefunc.h"
#include "qg_testing/Sandbox.h"
#include "qg_testing/Watchdog.h"

namespace {

// The configuration server's address a browser hands over as the program's
// argument ("quillgate://https://host:port"): a host and a port in range, or
// nothing taken.
TEST(ParseAddr, HandOverAddressEdgeCases)
{
    // A refused address is written as an empty ip with port 0, so one pair of comparisons serves
    // both outcomes. Rows that expect a host must fill both outputs.
    struct Case {
        const char* url;
        const char* ip;
        int port;
    };
    // The rows sit on the edges of the port range: 65535 is taken, 65536 and 0 are not. A missing
    // port differs from a written 0: the host is still taken and the port stays 0. The upper-case
    // scheme row pins that the prefix is matched by exact case.
    const Case cases[] = {
        {"quillgate://https://10.1.2.3:8443", "10.1.2.3", 8443},
        {"quillgate://https://conf.example.cn:443/", "conf.example.cn", 443},
        {"quillgate://https://conf.example.cn:443/conf?x=1", "conf.example.cn", 443},
        {"quillgate://https://conf.example.cn", "conf.example.cn", 0},
        {"quillgate://https://10.1.2.3:65535", "10.1.2.3", 65535},
        {"quillgate://https://10.1.2.3:65536", "", 0},
        {"quillgate://https://10.1.2.3:99999", "", 0},
        {"quillgate://https://10.1.2.3:-5", "", 0},
        {"quillgate://https://10.1.2.3:0", "", 0},
        {"quillgate://https://10.1.2.3:44a", "", 0},
        {"quillgate://https://:443", "", 0},
        {"quillgate://https://user@evil.example:443", "", 0},
        {"quillgate://https://a b:443", "", 0},
        {"quillgate://http://10.1.2.3:443", "", 0},
        {"QUILLGATE://https://10.1.2.3:443", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        QString url = QString::fromLatin1(c.url);
        QString ip;
        // Both outputs start as the refused result, so a refused row passes when parseAddr leaves
        // them as they were.
        int port = 0;
        parseAddr(url, ip, port);
        EXPECT_EQ(QString::fromLatin1(c.ip), ip) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
    }
}

TEST(UrlToAddrPort, SchemesHostsAndPorts)
{
    // Has to exist before the first call, because the refused rows count their messages in it.
    guitest::CLogSink log;
    struct Case {
        const char* url;
        int result;
        const char* host;
        int port;
    };
    // Without a port the scheme decides: http gives 80 and https gives 443. A port that is no
    // number still returns 0 and gives port 0, so a result of 0 does not promise a usable port.
    const Case cases[] = {
        {"https://10.1.2.3:8443/path/x", 0, "10.1.2.3", 8443},
        {"http://gw.example.com/conf/get", 0, "gw.example.com", 80},
        {"https://gw.example.com", 0, "gw.example.com", 443},
        {"http://host:abc/p", 0, "host", 0},
        {"http://host:8080", 0, "host", 8080},
        {"ftp://host/file", -1, "untouched", 7},
        {"HTTPS://host/", -1, "untouched", 7},
        {"host.example.com", -1, "untouched", 7},
    };
    for (const Case& c : cases) {
        // Start values that no good URL in the table yields. The refused rows expect them back,
        // which proves that a failing call writes neither output.
        QString host = QStringLiteral("untouched");
        int port = 7;
        EXPECT_EQ(c.result, urlToAddrPort(QString::fromLatin1(c.url), host, port)) << c.url;
        EXPECT_EQ(QString::fromLatin1(c.host), host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        // The whole URL is part of the message searched for, so lines logged by earlier rows do
        // not add to the count.
        if (c.result == -1) {
            EXPECT_EQ(1, log.Count(QStringLiteral("input url error, input:%1").arg(QString::fromLatin1(c.url))));
        }
    }
}

TEST(AddressFormat, IpDomainAndMaskTables)
{
    // The function pointer lets one table drive three checks of the same signature.
    struct Case {
        bool (*check)(const QString&);
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {isIpAddr, "192.168.1.1", true},        {isIpAddr, "010.0.0.255", true},
        {isIpAddr, "1.2.3", false},             {isIpAddr, "1.2.3.256", false},
        {isIpAddr, "1.2.3.4 ", false},          {isIpAddr, "a.b.c.d", false},
        {isDomainName, "vpn.example.com", true}, {isDomainName, "a.b", true},
        {isDomainName, "ab", false},            {isDomainName, "1vpn.example.com", false},
        {isDomainName, "example", false},       {isDomainName, "ex_ample.com", false},
        {isValidMask, "255.255.255.0", true},   {isValidMask, "255.255.255.254", true},
        {isValidMask, "128.0.0.0", true},       {isValidMask, "255.255.240.0", true},
        {isValidMask, "255.255.255.255", false}, {isValidMask, "0.0.0.0", false},
        {isValidMask, "255.0.255.0", false},    {isValidMask, "255.255.128.128", false},
        {isValidMask, "256.0.0.0", false},      {isValidMask, "255.255.255", false},
        {isValidMask, "255.253.0.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, c.check(QString::fromLatin1(c.text))) << c.text;
    }
    int masks = 0;
    for (int bits = 0; bits <= 32; ++bits) {
        // Shifting a 32-bit value by 32 is undefined in C++, so the empty prefix is set apart. For
        // 20 bits the shift is 12, giving 0xFFFFF000, or 255.255.240.0.
        quint32 m = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
        QString text = QStringLiteral("%1.%2.%3.%4").arg(m >> 24).arg((m >> 16) & 255).arg((m >> 8) & 255).arg(m & 255);
        masks += isValidMask(text) ? 1 : 0;
    }
    // The loop builds 33 masks, from /0 to /32; the two ends are refused, which leaves 31.
    EXPECT_EQ(31, masks) << "the contiguous masks from /1 to /31";
}

// A listener on a loopback address of the given family; closed at the end.
class CListener {
public:
    // The address is zero-initialised, so bind asks for port 0 and the kernel picks a free one;
    // getsockname then reads back which. Errors do not stop the constructor, they only end in
    // m_ok, so callers check Ok() before they use Port().
    explicit CListener(int family)
    {
        m_fd = socket(family, SOCK_STREAM, 0);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            int on = 1;
            // Keeps the socket to IPv6 whatever the system default is, so that it cannot stand in
            // for an IPv4 listener.
            setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
            m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            socklen_t len = sizeof(a);
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            socklen_t len = sizeof(a);
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin_port);
        }
        // Connections are not accepted anywhere in this class. The kernel completes the handshake
        // for a listening socket by itself, and that is enough for a client's connect to succeed.
        m_ok = m_ok && listen(m_fd, 8) == 0;
    }
    ~CListener() { close(m_fd); }
    bool Ok() const { return m_ok; }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_ok = false;
};

TEST(Reachability, ListeningAnswersRefusedDoesNot)
{
    guitest::CLogSink log;
    CListener listener(AF_INET);
    ASSERT_TRUE(listener.Ok());
    int refused = guitest::FreeTcpPort();
    // The calls below block, so a time-out that fails to fire would hang the run. The limit of 20
    // s is well above the few seconds the tries add up to.
    qg_testing::CWatchdog dog(20000, qg_testing::FailAndExit("reachability of loopback ports", 20000));
    EXPECT_EQ(0, isHostArrive(QStringLiteral("http://127.0.0.1:%1/x").arg(listener.Port()), 1, 2));
    EXPECT_EQ(-1, isHostArrive(QStringLiteral("http://127.0.0.1:%1/x").arg(refused), 2, 2))
        << "a refused connection is no answer";
    // One line for each of the two tries: a refusal uses up a try and does not end the loop early.
    EXPECT_EQ(2, log.Count(QStringLiteral("connect 127.0.0.1:%1 fail cnt:").arg(refused)));
    EXPECT_EQ(-1, isHostArrive(QStringLiteral("ftp://127.0.0.1/"), 1, 1));
    // The .invalid domain is reserved and does not resolve, so this case ends at the name lookup.
    // The ftp URL before it fails without a lookup, which is why one message is expected below.
    EXPECT_EQ(-1, isHostArrive(QStringLiteral("http://no-such-host.invalid/"), 1, 1));
    EXPECT_EQ(1, log.Count(QStringLiteral("getAddrInfo fail")));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A sockaddr holds its port in network byte order, while Port() returns host order.
    addr.sin_port = htons(static_cast<uint16_t>(listener.Port()));
    EXPECT_TRUE(isDestIPAndPortArrive(&addr, 1, 1));
    EXPECT_FALSE(isDestIPAndPortArrive(&addr, 0, 1)) << "no tries, no answer";
}

// In a network namespace of its own: iptables drops the SYNs to one port, so
// every attempt waits its whole time-out.
TEST(NetSandbox, DroppedPortCostsTriesTimesSeconds)
{
    // Must come before the iptables call, whose rule belongs in the test's own namespace and not
    // in the machine's firewall.
    QG_REQUIRE_NET_SANDBOX();
    guitest::CLogSink log;
    // A real listener stands behind the dropped port, so the failure comes from lost packets and
    // not from a refusal, which would return at once.
    CListener listener(AF_INET);
    ASSERT_TRUE(listener.Ok());
    int code = -1;
    guitest::Run(QStringLiteral("iptables"),
                 {QStringLiteral("-A"), QStringLiteral("INPUT"), QStringLiteral("-p"), QStringLiteral("tcp"),
                  QStringLiteral("--dport"), QString::number(listener.Port()), QStringLiteral("-j"),
                  QStringLiteral("DROP")},
                 QByteArray(), &code);
    ASSERT_EQ(0, code);
    const int tries = 3;
    const int seconds = 1;
    // Twice the nominal 3 s plus 2 s of slack, 8000 ms in all. This is the upper bound on the
    // duration; the comparison below gives the lower one.
    qg_testing::CWatchdog dog(2 * tries * seconds * 1000 + 2000,
                              qg_testing::FailAndExit("isHostArrive against a dropped port", 2 * tries * seconds * 1000 + 2000));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(-1, isHostArrive(QStringLiteral("http://127.0.0.1:%1/").arg(listener.Port()), tries, seconds));
    qint64 elapsed = timer.elapsed();
    // At least 2700 ms: three waits of 1 s, less 300 ms for timer inaccuracy.
    EXPECT_GE(elapsed, tries * seconds * 1000 - 300);
    EXPECT_EQ(tries, log.Count(QStringLiteral("select fail cnt:")));
}

// A name whose first address is IPv6: each address is tried in order, so a
// server on either family is found.
TEST(NetSandbox, NameIsTriedOnEachAddressInOrder)
{
    QG_REQUIRE_NET_SANDBOX();
    // The bind mount below covers /etc/hosts, so it needs a mount namespace of its own as well.
    QG_REQUIRE_MOUNT_SANDBOX();
    QTemporaryDir dir;
    const QString hosts = dir.path() + QStringLiteral("/hosts");
    QFile file(hosts);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The order of the two dual.qgtest lines matters, since the test wants IPv6 first. localhost
    // is listed again because the mounted file hides the system's entries.
    file.write("::1 dual.qgtest\n127.0.0.1 dual.qgtest\n127.0.0.1 localhost\n");
    file.close();
    int code = -1;
    guitest::Run(QStringLiteral("mount"), {QStringLiteral("--bind"), hosts, QStringLiteral("/etc/hosts")},
                 QByteArray(), &code);
    ASSERT_EQ(0, code);

    addrinfo hints{};
    addrinfo* list = nullptr;
    ASSERT_EQ(0, getAddrInfo(QStringLiteral("dual.qgtest"), hints, &list));
    // If IPv4 came first, the first check below would succeed without any fallback and prove
    // nothing.
    ASSERT_EQ(AF_INET6, list->ai_family) << "the premise: IPv6 comes first";
    freeaddrinfo(list);

    // Each listener gets a port of its own from the kernel, so the IPv4 listener's port is
    // expected to be refused on ::1.
    CListener v4(AF_INET);
    CListener v6(AF_INET6);
    ASSERT_TRUE(v4.Ok());
    ASSERT_TRUE(v6.Ok());
    EXPECT_EQ(0, isHostArrive(QStringLiteral("http://dual.qgtest:%1/").arg(v4.Port()), 1, 2))
        << "IPv6 refuses, IPv4 answers";
    EXPECT_EQ(0, isHostArrive(QStringLiteral("http://dual.qgtest:%1/").arg(v6.Port()), 1, 2));
    // Uncovers the system's hosts file again for tests that run later in the same process.
    guitest::Run(QStringLiteral("umount"), {QStringLiteral("/etc/hosts")});
}

}  // namespace

// The net-capture proxy in the test's own network namespace: iptables
// redirects connections for 10.9.9.9 to the capture listener, which tunnels
// them by their original destination; a connection without a redirect
// record (its original destination is the listener itself) is closed.
#include <qg_testing/LogCapture.h>

#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"

using namespace proxytest;

namespace {

using NetCapProxyTest = ProxyFixture<CLinuxNetCapCommand>;

TEST_F(NetCapProxyTest, CapturedConnectionsReachTheirOriginalDestination)
{
    // The gateway relays every tunnel to its echo target, whatever was asked.
    ASSERT_EQ(StartGateway(R"({"target": "echo"})"), 0) << m_gw.LastError();
    RouteThroughGateway({});
    PolicyManager::Instance()->AddPolicy(policytest::AppRule(m_session, "10.9.9.9", "255.255.255.255", 8080, 8080));
    // replace: a repeated run finds the address from the run before.
    ASSERT_EQ(RunCommand({"ip", "addr", "replace", "10.9.9.9/32", "dev", "lo"}), 0);
    const std::string port = std::to_string(m_proxy.Port());
    ASSERT_EQ(RunCommand({"iptables", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", "10.9.9.9", "--dport", "8080",
                          "-j", "REDIRECT", "--to-ports", port}),
              0);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("10.9.9.9");
    a.sin_port = htons(8080);
    ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof(a)), 0);
    const std::string data = RandomBytes(1 << 20, 5);
    std::thread writer([&] { SendAll(fd, data); });
    EXPECT_TRUE(RecvUpTo(fd, data.size()) == data);
    writer.join();
    close(fd);
    std::string records;
    for (int i = 0; i < 8; i++) records += m_gw.RecordJson(i);
    EXPECT_NE(records.find("\"hex\": \"050100010a0909091f90\""), std::string::npos) << records;

    // Straight to the listener: no original destination, closed at once,
    // and never followed to the listener's own address.
    qg_testing::CLogCapture logs;
    fd = ConnectLoopback(m_proxy.Port());
    std::string got;
    EXPECT_TRUE(EndsWithin(fd, 5000, &got)) << "a connection made straight to the listener was still open after 5 s";
    EXPECT_EQ(got, "");
    close(fd);
    EXPECT_FALSE(logs.Contains("Direct Connect") || logs.Contains("is no exist in svc list"))
        << "the proxy followed a connection made straight to it back to itself";
    RunCommand({"iptables", "-t", "nat", "-F", "OUTPUT"});
}

}  // namespace

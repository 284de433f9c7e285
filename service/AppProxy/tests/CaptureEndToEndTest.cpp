// Captured connections end to end, in the test's own network namespace: a
// gateway login's capture rules go through the rule file to the filter
// library's iptables redirect, the net-capture proxy tunnels each connection
// by its original destination over a plain, TLS or TLCP gateway channel, and
// the simulated gateway relays it to a local echo or HTTP server. Bytes must
// arrive unchanged both ways.
#include <sstream>

#include "NFEServiceMgr.h"
#include "NetCapApi.h"
#include "NetCapRuleMgr.h"
#include "ProxyAcceptCommand.h"
#include "ProxyFixture.h"
#include "SessionMgr.h"
#include "LocalProxyConfigStorage.h"

using namespace proxytest;

namespace {

int Sh(const std::string& cmd) { return RunCommand({"sh", "-c", cmd + " >/dev/null 2>&1"}); }

std::string ShellOut(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> CaptureRules()
{
    std::vector<std::string> rules;
    std::istringstream in(ShellOut("iptables -t nat -S AuthGatewayNetCapRule"));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 3, "-A ") == 0) rules.push_back(line);
    }
    return rules;
}

int ConnectTo(const char* ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class CaptureEndToEndTest : public ProxyFixture<CLinuxNetCapCommand>,
                            public ::testing::WithParamInterface<std::string> {
protected:
    static void SetUpTestSuite()
    {
        // 10.9.0.0/24 leaves by veth0, so connections to it pass the nat
        // OUTPUT chain where the capture rules sit.
        Sh("ip link add veth0 type veth peer name veth1");
        Sh("ip addr add 10.9.0.1/24 dev veth0");
        Sh("ip link set veth0 up");
        Sh("ip link set veth1 up");
    }

    void SetUp() override
    {
        ProxyFixture::SetUp();
        CSessionMgr::Instance()->ClearSession();
    }
    void TearDown() override
    {
        NC_NatClean();
        ProxyFixture::TearDown();
        CSessionMgr::Instance()->ClearSession();
    }

    std::string AllRecords()
    {
        std::string all;
        for (int i = 0; i < 16; i++) all += m_gw.RecordJson(i);
        return all;
    }
};

TEST_P(CaptureEndToEndTest, CapturedConnectionsCarryBytesBothWays)
{
    char dir[] = "/tmp/qg-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string page = RandomBytes(2 << 20, 11);
    std::ofstream(std::string(dir) + "/page.bin", std::ios::binary) << page;
    HttpFileServer http(dir);

    const std::string map = R"({"map": {"10.9.0.7:7": "echo", "10.9.0.8:80": "127.0.0.1:)" +
                            std::to_string(http.Port()) + R"("}})";
    if (!StartGatewayOn(GetParam(), map)) GTEST_SKIP() << "TLCP peer not built";
    ASSERT_TRUE(m_gw.Running());

    // The login of an SSL gateway with two application policies.
    RouteThroughGateway({});
    PolicyManager::Instance()->AddPolicy(policytest::AppRule(m_session, "10.9.0.7", "255.255.255.255", 7, 7));
    PolicyManager::Instance()->AddPolicy(policytest::AppRule(m_session, "10.9.0.8", "255.255.255.255", 80, 80));
    ASSERT_EQ(NC_NatInit(m_proxy.Port()), 0);
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    ASSERT_EQ(NFEServiceMgr::Instance()->AddNfeFilter(m_session), 0);
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    const std::string to = " -j DNAT --to-destination 127.0.0.1:" + std::to_string(m_proxy.Port());
    EXPECT_EQ(CaptureRules(),
              (std::vector<std::string>{"-A AuthGatewayNetCapRule -d 10.9.0.7/32 -p tcp -m tcp --dport 7" + to,
                                        "-A AuthGatewayNetCapRule -d 10.9.0.8/32 -p tcp -m tcp --dport 80" + to}));

    // Echo: a megabyte each way at once.
    int fd = ConnectTo("10.9.0.7", 7);
    ASSERT_GE(fd, 0);
    const std::string data = RandomBytes(1 << 20, 7);
    std::thread writer([&] { SendAll(fd, data); });
    EXPECT_TRUE(RecvUpTo(fd, data.size()) == data);
    writer.join();
    close(fd);

    // HTTP: curl, knowing nothing of proxies, fetches a page.
    const std::string out = std::string(dir) + "/fetched.bin";
    EXPECT_EQ(RunCommand({"curl", "-sS", "--noproxy", "*", "-o", out, "http://10.9.0.8/page.bin"}), 0);
    EXPECT_TRUE(ReadFileBytes(out) == page);

    const std::string records = AllRecords();
    EXPECT_NE(records.find("\"hex\": \"050100010a0900070007\""), std::string::npos) << records;
    EXPECT_NE(records.find("\"hex\": \"050100010a0900080050\""), std::string::npos) << records;
    EXPECT_NE(records.find("\"transport\": \"" + GetParam() + "\""), std::string::npos) << records;

    // The logout takes the rules away again.
    ASSERT_EQ(NFEServiceMgr::Instance()->DeleteFilter(m_session), 0);
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    EXPECT_TRUE(CaptureRules().empty());
    unlink(out.c_str());
    unlink((std::string(dir) + "/page.bin").c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Transports, CaptureEndToEndTest, ::testing::Values("plain", "tls", "tlcp"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace

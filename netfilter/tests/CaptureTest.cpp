// Capture rules in a fresh network namespace and installation root: the
// chain and its hook as iptables lists them, a real connection redirected
// to the net-capture listener with its destination recovered, rebuilds on
// request, and removal. The cases share one process-wide rule manager and
// run in file order.
#include "NetCapApi.h"
#include "NetCapRuleMgr.h"
#include "NetfilterTestUtil.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <qg_testing/TimeFactor.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tnfe_test::Contains;
using tnfe_test::Shell;
using tnfe_test::ShellOk;
using tnfe_test::WriteFile;

const char* kRuleFile = "/opt/velmar/etc/socks.cfg";
const std::string kChain = "AuthGatewayNetCapRule";

std::vector<std::string> Lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

std::vector<std::string> CaptureRules() { return Lines(Shell("iptables -t nat -S " + kChain), "-A " + kChain); }
std::vector<std::string> NatOutput() { return Lines(Shell("iptables -t nat -S OUTPUT"), "-A OUTPUT"); }
bool ChainExists() { return ShellOk("iptables -t nat -S " + kChain); }

std::string Dnat(const std::string& match, int port)
{
    return "-A " + kChain + " " + match + " -j DNAT --to-destination 127.0.0.1:" + std::to_string(port);
}

int Listener(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to ip:port; 0 or the errno of the refusal.
int ConnectTo(const char* ip, int port, int* fd)
{
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : errno;
}

// The destination a captured connection was addressed to, as "ip:port".
std::string OriginalDestination(int fd)
{
    sockaddr_in d{};
    socklen_t len = sizeof(d);
    if (getsockopt(fd, SOL_IP, 80 /* SO_ORIGINAL_DST */, &d, &len) != 0) return "none";
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &d.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(d.sin_port));
}

class CaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // 10.9.0.0/24 routes out of veth0, so connections to it reach the
        // nat OUTPUT chain.
        ShellOk("ip link add veth0 type veth peer name veth1");
        ShellOk("ip addr add 10.9.0.1/24 dev veth0");
        ShellOk("ip link set veth0 up");
        ShellOk("ip link set veth1 up");
        mkdir("/opt/velmar/etc", 0755);
    }

    // Each case starts with no capture chain, no hook, no rule of its own in
    // nat OUTPUT and no rule file; a case that needs the capture started
    // starts it.
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        QG_REQUIRE_NET_SANDBOX();
        ASSERT_EQ(0, NC_NatClean());
        ASSERT_TRUE(ShellOk("iptables -t nat -F OUTPUT"));
        unlink(kRuleFile);
    }

    static void Started(int port = 12345)
    {
        ASSERT_EQ(0, NC_NatInit(port));
        CNetCapRuleMgr::Instance()->WaitRebuilt();
    }

    void Update()
    {
        EXPECT_EQ(0, NC_NatUpdatePolicy());
        CNetCapRuleMgr::Instance()->WaitRebuilt();
    }
};

// Once started, the capture stays started for the process: the case runs in
// a process of its own, started afresh, where nothing started it.
TEST_F(CaptureTest, UpdateBeforeInitReturnsWithoutRules)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WriteFile(kRuleFile, "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 80 80\n");
            const int rc = NC_NatUpdatePolicy();
            _exit(rc == 0 && !ChainExists() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CaptureTest, InitCleansStaleChainAndCapturesConnections)
{
    // What a crashed run may leave: a stale rule and two hooks.
    ASSERT_TRUE(ShellOk("iptables -t nat -N " + kChain));
    ASSERT_TRUE(ShellOk("iptables -t nat -A " + kChain + " -p tcp -d 10.8.0.0/16 -j DNAT --to-destination 127.0.0.1:1"));
    ASSERT_TRUE(ShellOk("iptables -t nat -A OUTPUT -j " + kChain));
    ASSERT_TRUE(ShellOk("iptables -t nat -A OUTPUT -j " + kChain));
    ASSERT_TRUE(ShellOk("iptables -t nat -A OUTPUT -d 10.7.0.1/32 -j RETURN"));
    WriteFile(kRuleFile,
              "# capture rules\n"
              "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 80 80\n"
              "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 8000 8100\n");
    const int port = 10900;
    int listener = Listener(port);
    ASSERT_GE(listener, 0);

    ASSERT_EQ(0, NC_NatInit(port));
    CNetCapRuleMgr::Instance()->WaitRebuilt();

    EXPECT_EQ((std::vector<std::string>{"-A OUTPUT -j " + kChain, "-A OUTPUT -d 10.7.0.1/32 -j RETURN"}), NatOutput());
    EXPECT_EQ((std::vector<std::string>{Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 80", port),
                                        Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 8000:8100", port)}),
              CaptureRules());

    for (const char* dest : {"10.9.0.7:80", "10.9.0.8:8050"}) {
        std::string ip(dest, strchr(dest, ':'));
        int client;
        ASSERT_EQ(0, ConnectTo(ip.c_str(), atoi(strchr(dest, ':') + 1), &client)) << dest;
        int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(dest, OriginalDestination(accepted));
        close(accepted);
        close(client);
    }
    // A port outside the rules is not captured: our own address refuses it.
    int client;
    EXPECT_EQ(ECONNREFUSED, ConnectTo("10.9.0.1", 8200, &client));
    close(client);
    close(listener);
}

TEST_F(CaptureTest, PortZeroMeansDefaultAndBadPortKeepsPrevious)
{
    ASSERT_TRUE(ShellOk("iptables -t nat -A OUTPUT -d 10.7.0.1/32 -j RETURN"));
    WriteFile(kRuleFile, "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 80 80\n");
    ASSERT_EQ(0, NC_NatInit(0));
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    EXPECT_EQ((std::vector<std::string>{Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 80", 10800)}), CaptureRules());
    ASSERT_EQ(0, CNetCapRuleMgr::Instance()->StartCap(70000));
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    EXPECT_EQ((std::vector<std::string>{Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 80", 10800)}), CaptureRules());
    ASSERT_EQ(0, NC_NatInit(12345));
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    EXPECT_EQ((std::vector<std::string>{Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 80", 12345)}), CaptureRules());
    EXPECT_EQ("-A OUTPUT -j " + kChain, NatOutput().at(0));
    EXPECT_EQ(2u, NatOutput().size());
}

TEST_F(CaptureTest, RequestDuringPassIsServed)
{
    Started();
    // A long pass: a hundred rules, added one command at a time.
    std::string many;
    for (int p = 1; p <= 100; ++p) {
        many += "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 " + std::to_string(p) + " " + std::to_string(p) + "\n";
    }
    WriteFile(kRuleFile, many);
    EXPECT_EQ(0, NC_NatUpdatePolicy());
    // Once its first rule shows, the pass has read the file and is still
    // adding the others when the next rewrite and request come.
    const std::string first = Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 1", 12345);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qg_testing::Scaled(30));
    std::vector<std::string> now = CaptureRules();
    while ((now.empty() || now[0] != first) && std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
        now = CaptureRules();
    }
    ASSERT_TRUE(!now.empty() && now[0] == first) << "the pass added no first rule";
    WriteFile(kRuleFile, "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 120 120\n");
    EXPECT_EQ(0, NC_NatUpdatePolicy());
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    EXPECT_EQ((std::vector<std::string>{Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 120", 12345)}), CaptureRules());
}

TEST_F(CaptureTest, Ipv6AndMalformedLinesNeverReachIptables)
{
    Started();
    qg_testing::CLogCapture log;
    WriteFile(kRuleFile,
              "SOCKD5 @=::1:1080 fd00:: ffff:ffff:ffff:ffff:: 80 80\n"
              "SOCKD4 @=127.0.0.1:1080 10.9.0.0;iptables 255.255.255.0 80 80\n"
              "SOCKD4 @=127.0.0.1:1080 10.9.0.0 --flush 80 80\n"
              "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 443 443\n");
    Update();
    EXPECT_EQ((std::vector<std::string>{Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 443", 12345)}), CaptureRules());
    EXPECT_TRUE(log.Contains("IPv6 rule fd00::/ffff:ffff:ffff:ffff:: not captured"));
    for (const auto& line : log.Lines()) {
        EXPECT_FALSE(Contains(line.second, "fd00") && Contains(line.second, "iptables")) << line.second;
        EXPECT_FALSE(line.first == V4LOG_ERROR && Contains(line.second, "failed")) << line.second;
    }
}

TEST_F(CaptureTest, PassRestoresChainRemovedFromOutside)
{
    WriteFile(kRuleFile, "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 443 443\n");
    Started();
    ASSERT_EQ(1u, CaptureRules().size());
    qg_testing::CLogCapture log;
    ASSERT_TRUE(ShellOk("iptables -t nat -D OUTPUT -j " + kChain));
    ASSERT_TRUE(ShellOk("iptables -t nat -F " + kChain));
    ASSERT_TRUE(ShellOk("iptables -t nat -X " + kChain));
    Update();
    EXPECT_TRUE(log.Contains("Rebuild AuthNetCap Base Rule."));
    EXPECT_EQ("-A OUTPUT -j " + kChain, NatOutput().at(0));
    EXPECT_EQ((std::vector<std::string>{Dnat("-d 10.9.0.0/24 -p tcp -m tcp --dport 443", 12345)}), CaptureRules());
}

TEST_F(CaptureTest, MissingRuleFileLeavesHookedEmptyChain)
{
    WriteFile(kRuleFile, "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 443 443\n");
    Started();
    ASSERT_EQ(1u, CaptureRules().size());
    qg_testing::CLogCapture log;
    unlink(kRuleFile);
    Update();
    EXPECT_TRUE(log.Contains("ERR: open config(/opt/velmar/etc/socks.cfg) fault.", V4LOG_ERROR));
    EXPECT_TRUE(ChainExists());
    EXPECT_TRUE(CaptureRules().empty());
    EXPECT_EQ("-A OUTPUT -j " + kChain, NatOutput().at(0));
}

TEST_F(CaptureTest, CleanReturnsOnceRulesAreGone)
{
    ASSERT_TRUE(ShellOk("iptables -t nat -A OUTPUT -d 10.7.0.1/32 -j RETURN"));
    WriteFile(kRuleFile, "SOCKD4 @=127.0.0.1:1080 10.9.0.0 255.255.255.0 80 80\n");
    Started();
    ASSERT_EQ(1u, CaptureRules().size());
    EXPECT_EQ(0, NC_NatClean());
    EXPECT_FALSE(ChainExists());
    EXPECT_EQ((std::vector<std::string>{"-A OUTPUT -d 10.7.0.1/32 -j RETURN"}), NatOutput());
    // Nothing left to remove is no failure.
    EXPECT_EQ(0, NC_NatClean());
}

}  // namespace

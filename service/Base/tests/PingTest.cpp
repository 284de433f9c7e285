// The ICMP echo against a veth peer in another namespace: the kernel's own
// answers, silence, and a scripted peer that answers late, from elsewhere,
// only once or with another identifier.
#include "TvnPing.h"

#include "PeerNamespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class PingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_peer = new CPeerNamespace(); }
    static void TearDownTestSuite()
    {
        delete s_peer;
        s_peer = nullptr;
    }
    void SetUp() override
    {
        QG_REQUIRE_NET_SANDBOX();
        ASSERT_TRUE(s_peer->Ok()) << "veth peer namespace could not be set up";
    }
    void TearDown() override { s_peer->Stop(); }

    static CPeerNamespace* s_peer;
};

CPeerNamespace* PingTest::s_peer = nullptr;

TEST_F(PingTest, RefusesBadArguments)
{
    EXPECT_EQ(TVNPING_E_PARAM, TVNPingOpt(nullptr, 1, false));
    EXPECT_EQ(TVNPING_E_PARAM, TVNPingOpt("10.77.0.2", 0, false));
    EXPECT_EQ(TVNPING_E_RESOLVE, TVNPing("no.such.host.invalid", 1));
}

TEST_F(PingTest, KernelAnswersAndSilence)
{
    ASSERT_TRUE(s_peer->In("sysctl -qw net.ipv4.icmp_echo_ignore_all=0"));
    struct Case {
        const char* host;
        int count;
        int expected;
    } cases[] = {
        {"10.77.0.2", 1, TVNPING_OK},
        {"10.77.0.3", 3, TVNPING_OK},
        {"10.77.0.9", 2, TVNPING_E_TIMEOUT},  // nobody holds it
        {"127.0.0.1", 1, TVNPING_OK},         // our own echo request is seen too and skipped
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, TVNPingOk(c.host, c.count)) << c.host;
}

TEST_F(PingTest, ScriptedPeer)
{
    ASSERT_TRUE(s_peer->In("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
    struct Case {
        const char* mode;
        int count;
        int expected;
    } cases[] = {
        {"stray-then-reply", 1, TVNPING_OK},  // a datagram of another host does not end the wait
        {"stray-only", 1, TVNPING_E_TIMEOUT},
        {"first-only", 3, TVNPING_OK},  // one answered attempt is enough
        {"wrong-id", 1, TVNPING_E_IDENT},
    };
    const char* script = getenv("QG_ICMP_PEER");
    ASSERT_NE(nullptr, script);
    for (const auto& c : cases) {
        ASSERT_TRUE(s_peer->StartIn(std::string(QG_PYTHON) + " " + script + " " + c.mode + " 10.77.0.2 10.77.0.3"))
            << c.mode;
        EXPECT_EQ(c.expected, TVNPing("10.77.0.2", c.count)) << c.mode;
        s_peer->Stop();
    }
}

TEST_F(PingTest, RawSocketAboveDescriptor1023)
{
    ASSERT_TRUE(s_peer->In("sysctl -qw net.ipv4.icmp_echo_ignore_all=0"));
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit more = old;
    more.rlim_cur = std::max<rlim_t>(old.rlim_cur, std::min<rlim_t>(2048, old.rlim_max));
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &more));
    if (more.rlim_cur < 1200) GTEST_SKIP() << "too few descriptors allowed";
    // Hold the low descriptors so that the ping's socket lands above 1100.
    std::vector<int> held;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY)) {
        held.push_back(fd);
        if (fd >= 1100) break;
    }
    ASSERT_GE(held.back(), 1100);
    struct Case {
        const char* host;
        int expected;
    } cases[] = {{"10.77.0.2", TVNPING_OK}, {"10.77.0.9", TVNPING_E_TIMEOUT}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, TVNPing(c.host, 1)) << c.host;
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace

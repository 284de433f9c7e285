/*
 * Checks the socket option and address helpers against what the kernel and the resolver report.
 * Options set by a helper are read back with getsockopt, and failures are judged by return value
 * and captured log line. Tests that replace the hosts file or add a network card first require a
 * sandbox, because they change the system around them.
 */
#include "TcpTestUtil.h"

#include <TcpUtils.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <netinet/tcp.h>
#include <sys/mount.h>

using namespace qg_test_tcp;

namespace {

// If getsockopt fails, v stays -1, which matches none of the TCP values expected below.
int IntOption(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, level, name, &v, &len);
    return v;
}

TEST(SocketOptions, KeepaliveSettingsAndFailures)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // One number sets both the idle time and the probe interval. With 17 and two probes, a silent
    // peer is given up after about 17 + 2 * 17 = 51 seconds.
    ASSERT_EQ(CheckConn(s, 17), 0);
    EXPECT_NE(IntOption(s, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 17);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 17);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_KEEPCNT), 2);

    qg_testing::CLogCapture log;
    EXPECT_EQ(CheckConn(s, -5), -1) << "a negative idle time is refused by the kernel";
    EXPECT_TRUE(log.Contains("The TCP_KEEPIDLE is fail, the result is: " + std::to_string(EINVAL), V4LOG_WARN));
    // The call reports the refused idle time and logs nothing about the interval.
    EXPECT_FALSE(log.Contains("TCP_KEEPINTVL"));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // A pipe end is an open descriptor but no socket, so the very first option fails, with
    // ENOTSOCK.
    EXPECT_EQ(CheckConn(pipeFds[0], 5), -1);
    EXPECT_TRUE(log.Contains("The SO_KEEPALIVE is fail, the result is: " + std::to_string(ENOTSOCK), V4LOG_WARN));

    EXPECT_EQ(SetLinger(s, 1, 0), 0);
    linger l{};
    socklen_t len = sizeof(l);
    getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &len);
    EXPECT_EQ(l.l_onoff, 1);
    // SetLinger returns the error number itself, whereas CheckConn answers -1 and leaves the
    // number to the log.
    EXPECT_EQ(SetLinger(pipeFds[0], 1, 0), ENOTSOCK);
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(SocketClose(s), 0);
    // Nothing opens a descriptor between the two closes, so the number cannot have been reused.
    EXPECT_NE(SocketClose(s), 0) << "already closed";
}

TEST(AddressHelpers, CheckIpNeedsThreeDots)
{
    const struct { const char* text; bool strict; bool broadcast; } cases[] = {
        {"255.255.255.255", false, true}, {"10.0.0.1", true, true}, {"0.0.0.0", true, true},
        {"10.0.1", false, false},         {"10.0.0.0.1", false, false}, {"a.b.c.d", false, false},
        {"300.1.1.1", false, false},      {"", false, false},            {nullptr, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TU_CheckIp(c.text, false), c.strict) << (c.text ? c.text : "null");
        EXPECT_EQ(TU_CheckIp(c.text, true), c.broadcast) << (c.text ? c.text : "null");
    }
}

// Names of a private hosts file: the first IPv4 answer, whatever comes
// before or after it; a name with IPv6 answers only has no address (0).
TEST(AddressHelpers, RealAddressIsTheFirstIPv4Answer)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string hosts = "/opt/velmar/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n"
                            "10.0.0.1 twice.test\n10.0.0.2 twice.test\n"
                            "afc:5::1 v6only.test\n2001:db8::1 v6only.test\n"
                            "2001:db8::7 mixed.test\n10.0.0.7 mixed.test\n10.0.0.8 mixed.test\n";
    // The bind mount lays the private file over /etc/hosts, so names resolve from it until the
    // umount below. The loop uses EXPECT, not ASSERT, so a failed row still reaches that umount.
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << errno;
    // Two kinds of failure are told apart: 0 when the host has only IPv6 addresses, all bits set
    // when it is null or cannot be resolved.
    const struct { const char* host; unsigned expected; } cases[] = {
        {"127.0.0.1", inet_addr("127.0.0.1")},
        {"10.20.30.40", inet_addr("10.20.30.40")},
        {"twice.test", inet_addr("10.0.0.1")},
        {"mixed.test", inet_addr("10.0.0.7")},
        {"v6only.test", 0},
        {"2001:db8::1", 0},
        {"afc:5::1", 0},
        {"no-such-host.invalid", 0xFFFFFFFFu},
        {nullptr, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(TU_GetRealAddr(c.host), c.expected) << (c.host ? c.host : "null");
    umount("/etc/hosts");
}

TEST(AddressHelpers, TextConversionsAndErrno)
{
    in_addr a{};
    EXPECT_EQ(Tvninet_pton(AF_INET, "192.0.2.5", &a), 0);
    EXPECT_EQ(a.s_addr, inet_addr("192.0.2.5"));
    EXPECT_EQ(Tvninet_pton(AF_INET, "bad", &a), 0) << "the conversion's own result is not passed on";
    EXPECT_EQ(Tvninet_pton(AF_INET, nullptr, &a), -1);
    EXPECT_EQ(Tvninet_pton(AF_INET, "1.2.3.4", nullptr), -1);
    char buf[64];
    EXPECT_EQ(Tvninet_ntop(AF_INET, &a, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "192.0.2.5");
    EXPECT_EQ(Tvninet_ntop(AF_INET, nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(Tvninet_ntop(AF_INET, &a, nullptr, 16), -1);
    errno = EPIPE;
    EXPECT_EQ(TU_GetNetErrno(), EPIPE);
    EXPECT_EQ(GetNetError(), EPIPE);
}

TEST(AddressHelpers, NetCardAddressByIndex)
{
    QG_REQUIRE_NET_SANDBOX();
    // A pair an earlier run in this namespace left (a repeated run) goes first.
    qg_test_tcp::Run("ip link del eth7");
    // veth devices come in pairs, so a peer must be named too, although only eth7 gets an address.
    ASSERT_TRUE(qg_test_tcp::Run("ip link add eth7 type veth peer name peer7"));
    ASSERT_TRUE(qg_test_tcp::Run("ip addr add 10.9.8.7/24 dev eth7"));
    unsigned addr = 0;
    // Index 7 stands for the card named eth7. No eth6 is created here, so index 6 must fail.
    EXPECT_TRUE(GetNetCardIP(7, &addr));
    EXPECT_EQ(addr, inet_addr("10.9.8.7"));
    EXPECT_FALSE(GetNetCardIP(6, &addr));
    EXPECT_FALSE(GetNetCardIP(7, nullptr));
}

}  // namespace

/*
 * Tests the connect and listen helpers against loopback ports and checks return codes, log lines
 * and open descriptors. A listener comes from Listen or from the helpers themselves, a refusing
 * port from ClosedPort, and one that gives no answer from DropPort. Successful connections end in
 * ExpectConnectedTo, which sends data through them and closes both ends. The test that uses up the
 * descriptors runs in a forked child, so that its limit doesn't reach the other tests.
 */
#include "ChildProcess.h"
#include "TcpTestUtil.h"

#include <TcpUtils.h>
#include <Waiter.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/mount.h>
#include <sys/resource.h>

using namespace qg_test_tcp;

namespace {

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override { QG_REQUIRE_NET_SANDBOX(); }
};

// Takes over fd and closes it, so the caller must not use it afterwards. accept hands out the
// oldest waiting connection, so the listener must have no other one pending, or the ping would be
// read from the wrong peer. The blocking check shows that a helper has undone any non-blocking
// mode it used for the connect.
void ExpectConnectedTo(int fd, int listener)
{
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(IsBlocking(fd));
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(write(fd, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(read(peer, buf, 4), 4);
    close(peer);
    close(fd);
}

TEST_F(ConnectTest, ConnectHostRefusesBadArgumentsWithoutResolving)
{
    int fd = -1;
    const struct { int* fd; const char* host; unsigned short port; int tries; } cases[] = {
        {&fd, "127.0.0.1", 80, 0}, {&fd, "127.0.0.1", 80, -1}, {&fd, nullptr, 80, 1},
        {nullptr, "127.0.0.1", 80, 1}, {&fd, "127.0.0.1", 0, 1},
    };
    for (const auto& c : cases) EXPECT_FALSE(ConnectHost(c.fd, c.host, c.port, c.tries));
    // A refused call leaves the caller's variable as it was.
    EXPECT_EQ(fd, -1);
    // The top-level name "invalid" is reserved and never resolves.
    EXPECT_FALSE(ConnectHost(&fd, "no-such-host.invalid", 80, 1));
}

TEST_F(ConnectTest, ConnectHostReachesListenersOfBothFamilies)
{
    const char* ips[] = {"127.0.0.1", "::1"};
    for (const char* ip : ips) {
        int listener = Listen(ip);
        ASSERT_GE(listener, 0) << ip;
        int fd = -1;
        ASSERT_TRUE(ConnectHost(&fd, ip, PortOf(listener), 1)) << ip;
        ExpectConnectedTo(fd, listener);
        close(listener);
    }
}

TEST_F(ConnectTest, RefusalAfterTheConnectStartedIsAFailure)
{
    const char* ips[] = {"127.0.0.1", "::1"};
    for (const char* ip : ips) {
        qg_testing::CLogCapture log;
        // Counted before the call, so that a socket left open after the refusal shows up as a
        // difference.
        int before = OpenFdCount();
        int fd = -1;
        EXPECT_FALSE(ConnectHost(&fd, ip, ClosedPort(ip), 1)) << ip;
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(OpenFdCount(), before) << ip << ": the refused socket is closed";
        // The log line is checked for the IPv4 address only.
        if (strcmp(ip, "127.0.0.1") == 0) {
            EXPECT_TRUE(log.Contains("connect host failed socket error  ret " + std::to_string(ECONNREFUSED),
                                     V4LOG_ERROR));
        }
    }
}

TEST_F(ConnectTest, DroppedIPv4ConnectUsesOneWaitPerTry)
{
    const unsigned short port = ClosedPort();
    ASSERT_TRUE(DropPort(port));
    for (int tries = 1; tries <= 2; ++tries) {
        qg_testing::CLogCapture log;
        int fd = -1;
        EXPECT_FALSE(ConnectHost(&fd, "127.0.0.1", port, tries));
        int timeouts = 0;
        for (const auto& l : log.Lines()) {
            // The comparison adds 1 for each line that matches in full, so other log lines don't
            // disturb the count.
            timeouts += l.second == "connect host select connect [127.0.0.1:" + std::to_string(port) + "] timeout ret 0";
        }
        // One time-out per try: two tries must log exactly two.
        EXPECT_EQ(timeouts, tries);
    }
}

TEST_F(ConnectTest, AbandonedIPv6ConnectClosesItsSocket)
{
    const unsigned short port = ClosedPort("::1");
    ASSERT_TRUE(DropPort(port));
    // Counted after the port has been set up, so that only descriptors of the connect below can
    // change the number.
    int before = OpenFdCount();
    int fd = -1;
    EXPECT_FALSE(ConnectHost(&fd, "::1", port, 1));
    EXPECT_EQ(fd, -1);
    // The connect thread owns the socket now and closes it when its connect ends.
    while (OpenFdCount() != before) Sleep(20);
    // A descriptor number the caller reuses is not touched by the thread.
    int listener = Listen("127.0.0.1");
    int again = -1;
    ASSERT_TRUE(ConnectHost(&again, "127.0.0.1", PortOf(listener), 1));
    ExpectConnectedTo(again, listener);
    close(listener);
}

// A name with an IPv4 and an IPv6 address, both accepting.
TEST_F(ConnectTest, FirstAnswerThatConnectsWinsAndNoSecondConnectionStays)
{
    // The test mounts over a system file, which needs more than the network sandbox of the
    // fixture.
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string hosts = "/opt/velmar/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 dualhost\n127.0.0.1 dualhost\n";
    // The bind mount lays the test's file over /etc/hosts without changing the real one; the
    // umount at the end takes it away again. In this file dualhost has one address of each family.
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << errno;

    int v4 = Listen("127.0.0.1");
    ASSERT_GE(v4, 0);
    // Listens on the same port number as v4, because ConnectHost takes one port for all addresses
    // of a name.
    int v6 = Listen("::1", PortOf(v4));
    ASSERT_GE(v6, 0);
    int fd = -1;
    ASSERT_TRUE(ConnectHost(&fd, "dualhost", PortOf(v4), 1));
    // Which family wins is left open. The two results differ only if one listener has a waiting
    // connection and the other has none, so a second connection left behind would fail here.
    EXPECT_NE(Pending(v4), Pending(v6)) << "exactly one connection";
    ExpectConnectedTo(fd, Pending(v4) ? v4 : v6);
    close(v4);
    close(v6);
    umount("/etc/hosts");
}

TEST_F(ConnectTest, ConnectServerCodes)
{
    int listener = Listen("127.0.0.1");
    const unsigned short open = PortOf(listener);
    const unsigned short closed = ClosedPort();
    const struct { const char* host; unsigned short port; int waitMs; int expected; } cases[] = {
        {nullptr, open, 500, -1},
        {"127.0.0.1", 0, 500, -1},
        {"no-such-host.invalid", open, 500, -2},
        {"::1", open, 500, -3},
        {"127.0.0.1", closed, 500, -3},
        {"127.0.0.1", closed, 1500, -3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectServer(c.host, c.port, c.waitMs), c.expected) << (c.host ? c.host : "null") << ":" << c.port;
    }
    // On success the return value is the descriptor itself.
    ExpectConnectedTo(ConnectServer("127.0.0.1", open, 1500), listener);
    close(listener);
}

TEST_F(ConnectTest, TimedConnectErrorNumbers)
{
    int listener = Listen("127.0.0.1");
    const unsigned short open = PortOf(listener);
    const unsigned short dropped = ClosedPort();
    ASSERT_TRUE(DropPort(dropped));
    const unsigned short closed = ClosedPort();  // never the dropped one
    const struct { const char* host; unsigned short port; int timeoutSec; int expected; } cases[] = {
        {nullptr, open, 5, -1},
        {"no-such-host.invalid", open, 5, -1},  // never 255.255.255.255
        {"127.0.0.1", closed, 5, ECONNREFUSED},
        {"127.0.0.1", closed, -1, ECONNREFUSED},
        {"127.0.0.1", dropped, 1, ETIMEDOUT},
    };
    for (const auto& c : cases) {
        qg_testing::CLogCapture log;
        // Starts at a value that is neither -1 nor a result, so the check below proves that a
        // failure overwrites it with -1.
        int fd = 1234;
        // Connect failures come back as positive errno numbers, and a null or unresolved host as
        // -1.
        EXPECT_EQ(TU_ConnectServer(&fd, c.host, c.port, nullptr, c.timeoutSec), c.expected)
            << (c.host ? c.host : "null") << ":" << c.port << "/" << c.timeoutSec;
        EXPECT_EQ(fd, -1);
        EXPECT_TRUE(log.Contains("TcUtility : TU_ConnectServer : Connect server", V4LOG_WARN));
    }
    // One connect with a time limit and one with a negative limit; both must honour the local
    // address.
    const int timeouts[] = {5, -1};
    for (int t : timeouts) {
        int fd = -1;
        const unsigned local = inet_addr("127.0.0.1");
        ASSERT_EQ(TU_ConnectServer(&fd, "127.0.0.1", open, &local, t), 0) << t;
        sockaddr_in self;
        socklen_t len = sizeof(self);
        // Reads the address the socket really has on this side, to compare it with the one asked
        // for.
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
        EXPECT_EQ(self.sin_addr.s_addr, local);
        ExpectConnectedTo(fd, listener);
    }
    close(listener);
}

TEST_F(ConnectTest, SocketCreateCodes)
{
    int listener = Listen("127.0.0.1");
    const unsigned short dropped = ClosedPort();
    ASSERT_TRUE(DropPort(dropped));
    const unsigned short closed = ClosedPort();  // never the dropped one
    const struct { const char* host; unsigned short port; int timeoutSec; int expected; } cases[] = {
        {nullptr, closed, 5, -1},
        {"no-such-host.invalid", closed, 5, -2},
        {"127.0.0.1", closed, 5, -8},
        {"127.0.0.1", dropped, 1, -5},
    };
    // The listener is already open here, so it is part of both counts.
    int before = OpenFdCount();
    for (const auto& c : cases) {
        // Unlike TU_ConnectServer this helper has codes of its own: -8 for the refused connect and
        // -5 for the one that times out.
        EXPECT_EQ(SocketCreateTm(c.host, c.port, nullptr, c.timeoutSec), c.expected)
            << (c.host ? c.host : "null") << ":" << c.port;
    }
    EXPECT_EQ(OpenFdCount(), before) << "failed sockets are closed";
    ExpectConnectedTo(SocketCreateTm("127.0.0.1", PortOf(listener), nullptr, -1), listener);
    int fd = SocketCreate("127.0.0.1", PortOf(listener), nullptr);
    EXPECT_EQ(SocketGetFd(fd), fd);
    ExpectConnectedTo(fd, listener);
    close(listener);
}

// No descriptor left: every helper gives up at once instead of retrying.
TEST_F(ConnectTest, SocketShortageFailsAtOnce)
{
    int listener = Listen("127.0.0.1");
    const unsigned short port = PortOf(listener);
    // A lowered limit can't simply be left in the test process. The child reports one bool, so its
    // checks are joined into ok instead of using EXPECT, whose failures would stay in the child.
    EXPECT_TRUE(RunInChild([port] {
        qg_testing::CLogCapture log;
        // dup gives the lowest free number, so all numbers below it are in use. If that is 7, a
        // limit of 7 allows 0 to 6 only, and no new descriptor can be opened while the open ones
        // go on working.
        int lowestFree = dup(0);
        close(lowestFree);
        rlimit lim{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
        int fd = -1;
        // (The IPv6 path is left out: the sanitizers' own checks need descriptors.)
        bool ok = !ConnectHost(&fd, "127.0.0.1", port, 3);
        // ok comes first in each line, so after one failure the remaining helpers are not called.
        ok = ok && log.Contains("create socket fail! the error is " + std::to_string(EMFILE), V4LOG_ERROR);
        ok = ok && ConnectServer("127.0.0.1", port, 500) == -3;
        ok = ok && TU_ConnectServer(&fd, "127.0.0.1", port, nullptr, 1) == EMFILE && fd == -1;
        ok = ok && SocketCreateTm("127.0.0.1", port, nullptr, 1) == -1;
        ok = ok && ListenPort(0, 5, "127.0.0.1", 2) == -1 && ListenPort_IPV6(port, 5, nullptr, 2) == -1;
        return ok;
    }));
    close(listener);
}

TEST_F(ConnectTest, ListenersAcceptAndBusyPortsFail)
{
    // Port 0 lets the system choose a free port, which PortOf then reads back.
    int fd4 = ListenPort(0, 5, "127.0.0.1", 1);
    ASSERT_GE(fd4, 0);
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(fd4, SOL_SOCKET, SO_REUSEADDR, &on, &len);
    EXPECT_NE(on, 0);
    int c = -1;
    ASSERT_TRUE(ConnectHost(&c, "127.0.0.1", PortOf(fd4), 1));
    ExpectConnectedTo(c, fd4);

    // Needs a real port number, since ListenPort_IPV6 refuses 0, as the table below expects.
    int fd6 = ListenPort_IPV6(ClosedPort("::1"), 5, "::1", 1);
    ASSERT_GE(fd6, 0);
    ASSERT_TRUE(ConnectHost(&c, "::1", PortOf(fd6), 1));
    ExpectConnectedTo(c, fd6);

    qg_testing::CLogCapture log;
    // fd4 is still listening, so both tries must fail, and each has to log its own bind failure.
    EXPECT_EQ(ListenPort(PortOf(fd4), 5, "127.0.0.1", 2), -1);
    int bindFailures = 0;
    // find gives 0 only when the line begins with the text, so each such line adds 1.
    for (const auto& l : log.Lines()) bindFailures += l.second.find("Server Address Can't Binding, IP is :127.0.0.1") == 0;
    EXPECT_EQ(bindFailures, 2);
    EXPECT_EQ(ListenPort_IPV6(PortOf(fd6), 5, "::1", 1), -1);

    const struct { int port; const char* ip; int tries; } v6Refused[] = {
        {PortOf(fd6), "::1", 0}, {0, "::1", 1}, {-1, nullptr, 1}, {4000, "not-an-address", 1}, {4000, "127.0.0.1", 1},
    };
    // Covers zero tries, ports that are not positive, and texts that are no IPv6 address, the IPv4
    // literal among them.
    for (const auto& r : v6Refused) EXPECT_EQ(ListenPort_IPV6(r.port, 5, r.ip, r.tries), -1) << r.port;
    EXPECT_EQ(ListenPort(4000, 5, "not-an-address", 1), -1);
    close(fd4);
    close(fd6);
}

}  // namespace

// The hub of event loops in-process: which loop serves an event, the proxy
// listeners that open and close with the login state, and the stop.
#include "VelMarCoreService.h"

#include "BaseConfigStorage.h"

#include "EventPoll.h"
#include "ServiceProcess.h"
#include "ep_event_base.h"
#include "v4_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include "qg_testing/TimeFactor.h"

namespace {

const int kSocksPort = 1080;  // defaults of the local proxy settings
const int kHttpPort = 8080;

// Counts lines, not occurrences: a line that holds the text twice adds one.
int CountLines(const qg_testing::CLogCapture& log, const std::string& text)
{
    int n = 0;
    for (const auto& l : log.Lines()) n += l.second.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Polls cond every 25 ms, for 400 rounds (10 seconds) before scaling. The condition is evaluated
// once more after the loop, also when it has just held, so it must be repeatable and must not
// consume what it tests.
bool WaitFor(const std::function<bool()>& cond)
{
    for (int i = 0; i < qg_testing::Scaled(400) && !cond(); ++i) usleep(25 * 1000);
    return cond();
}

int Occupy(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Thread id of the loop that last ran RecordThread; 0 stands for not served yet. Atomic because a
// loop's thread writes it while the test polls it.
std::atomic<int> g_servedBy{0};

// Set for a case's own process (see InOwnProcess).
const char kOwnProcess[] = "QG_CORE_HUB_OWN_PROCESS";

// Drains the socket first, so that the same byte does not make it readable again. MSG_DONTWAIT
// ends the loop on an empty socket instead of blocking the loop's thread. The id is stored last,
// so a test that sees it knows the byte is gone.
int RecordThread(ep_event_st*, int sock, int, void*)
{
    char c;
    while (recv(sock, &c, 1, MSG_DONTWAIT) > 0) {
    }
    g_servedBy = v4_curent_thread_id();
    return 0;
}

class CoreHubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (getenv(kOwnProcess) != nullptr) {
            // The hub of a case's own process listens on the ports the
            // first process's hub holds: a network of its own.
            ASSERT_EQ(0, unshare(CLONE_NEWNET));
            ASSERT_EQ(0, system("ip link set lo up"));
        }
        hub = CVelMarCoreService::Instance();
        ASSERT_EQ(nullptr, hub->GetWorkEventPoll(0));  // nothing before the start
        ASSERT_EQ(0, hub->Start());
        // Join runs on a thread of its own so that the cases can go on meanwhile. It writes joined
        // there, which may be read only after listenThread has been joined.
        listenThread = new std::thread([] { joined = hub->Join(); });
        ASSERT_TRUE(WaitFor([] {
            return hub->pListenBase->isworking() && hub->ppThreadPolls[0]->isworking() &&
                   hub->ppThreadPolls[1]->isworking() && hub->ppThreadPolls[2]->isworking();
        }));
    }
    // The hub stopped before the program ends, whichever case ran last.
    static void TearDownTestSuite()
    {
        // Null when a case has already stopped the hub and joined the thread itself; the hub is
        // then not stopped a second time.
        if (listenThread == nullptr) return;
        EXPECT_EQ(0, hub->Stop());
        listenThread->join();
        delete listenThread;
        listenThread = nullptr;
    }
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        QG_REQUIRE_NET_SANDBOX();
    }

    // The cases that end loops of the hub (a process has one, started once)
    // run in a process of their own, re-executed with a hub started afresh,
    // which is stopped before that process ends: the other cases, in any
    // order, find every loop working.
    static void InOwnProcess(const std::function<void()>& body)
    {
        // The threadsafe style starts the program again for the child instead of only forking, so
        // SetUpTestSuite runs there too and gives the child its own hub and loops. The variable
        // set next is inherited and tells that run to take its own network.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv(kOwnProcess, "1", 1);
        // Failures recorded in the child are not seen by the parent, so HasFailure turns them into
        // exit code 1. The hub is stopped by hand because _exit skips the suite's normal end.
        EXPECT_EXIT(
            {
                body();
                TearDownTestSuite();
                _exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
        // Only processes started from here may carry the mark; this process keeps the network it
        // has.
        unsetenv(kOwnProcess);
    }

    static CVelMarCoreService* hub;
    static std::thread* listenThread;
    static int joined;
};

CVelMarCoreService* CoreHubTest::hub = nullptr;
std::thread* CoreHubTest::listenThread = nullptr;
// Starts at -1 so that a 0 shows that Join has returned, and with success.
int CoreHubTest::joined = -1;

TEST_F(CoreHubTest, ChoosesTheLoopOfAnEvent)
{
    ep_event_base* w0 = hub->ppThreadPolls[0];
    ep_event_base* w1 = hub->ppThreadPolls[1];
    ep_event_base* tunnel = hub->ppThreadPolls[2];
    // Earlier cases may have moved the rotation, so either worker can come first. That first
    // answer fixes the phase, and the next ten must strictly alternate from it.
    ep_event_base* first = hub->GetWorkEventPoll(EventPoll::EVENT_READ);
    ASSERT_TRUE(first == w0 || first == w1);
    ep_event_base* expected = first == w0 ? w1 : w0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(expected, hub->GetWorkEventPoll(EventPoll::EVENT_READ | EventPoll::EVENT_WRITE)) << i;
        expected = expected == w0 ? w1 : w0;
    }
    // The mixed flags show the precedence: LISTEN wins over TUNNEL, and TUNNEL wins over READ.
    struct Case {
        int flags;
        ep_event_base* base;
    } cases[] = {{EventPoll::EVENT_TUNNEL, tunnel},
                 {EventPoll::EVENT_TUNNEL | EventPoll::EVENT_READ, tunnel},
                 {EventPoll::EVENT_LISTEN, hub->pListenBase},
                 {EventPoll::EVENT_LISTEN | EventPoll::EVENT_TUNNEL, hub->pListenBase}};
    for (const auto& c : cases) EXPECT_EQ(c.base, hub->GetWorkEventPoll(c.flags)) << c.flags;
    EXPECT_EQ(hub->pListenBase, hub->GetEventPoll());
}

TEST_F(CoreHubTest, AnAddedEventRunsOnAWorkerThread)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // Reset before the event is added, so that an id left by an earlier run cannot satisfy the
    // wait below.
    g_servedBy = 0;
    ep_event_st* ev = ep_event_add_simple(pair[0], EventPoll::EVENT_READ, RecordThread, nullptr);
    ASSERT_NE(nullptr, ev);
    ASSERT_EQ(1, write(pair[1], "x", 1));
    ASSERT_TRUE(WaitFor([] { return g_servedBy.load() != 0; }));
    int served = g_servedBy;
    EXPECT_TRUE(served == hub->ppThreadPolls[0]->base_thread_id || served == hub->ppThreadPolls[1]->base_thread_id);
    EXPECT_NE(served, hub->pListenBase->base_thread_id.load());
    ep_event_del(ev, 0, 0);
    close(pair[1]);
}

// Port 8080 is occupied during the first start, so SOCKS opens and HTTP fails, and the second
// start has only HTTP left to open. The start answers 0 even when one listener fails; only the log
// line with SockFd:-1 tells.
TEST_F(CoreHubTest, ProxyListenersOpenOnceAndAFailedOneIsRetried)
{
    qg_testing::CLogCapture log;
    int taken = Occupy(kHttpPort);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(0, hub->StartSocksHttpListen());
    EXPECT_EQ(1, CountLines(log, "Listen HTTP Proxy, Ipv4Addr:127.0.0.1, Port:8080, SockFd:-1"));
    EXPECT_TRUE(CServiceProcess::WaitListening(kSocksPort));
    close(taken);

    // The SOCKS listener is open and stays; the HTTP one failed and is tried again.
    EXPECT_EQ(0, hub->StartSocksHttpListen());
    // The capture spans both starts. One SOCKS line means that the second start left the open
    // listener alone; two HTTP lines are the failed attempt and the retry.
    EXPECT_EQ(1, CountLines(log, "Listen Socks Proxy, Ipv4Addr"));
    EXPECT_EQ(2, CountLines(log, "Listen HTTP Proxy, Ipv4Addr"));
    EXPECT_TRUE(CServiceProcess::WaitListening(kHttpPort));

    EXPECT_EQ(0, hub->StopSocksHttpListen());
    // Polled, because the ports need not be closed yet when the stop returns.
    EXPECT_TRUE(WaitFor([] { return CServiceProcess::Connect(kSocksPort) < 0 && CServiceProcess::Connect(kHttpPort) < 0; }));
    // Closed listeners can be opened again on the same ports.
    EXPECT_EQ(0, hub->StartSocksHttpListen());
    EXPECT_TRUE(CServiceProcess::WaitListening(kSocksPort));
    EXPECT_TRUE(CServiceProcess::WaitListening(kHttpPort));
}

// Tells whether something listens on the port at ::1. Without IPv6 the socket call gives -1,
// connect then fails and the answer is false.
bool Connect6(int port)
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    close(fd);
    return ok;
}

TEST_F(CoreHubTest, WithIpv6OnEachProxyKindListensOnBothLoopbacks)
{
    // Another case may have left the listeners open, and an open one is not opened again, so the
    // IPv6 setting would go untested.
    hub->StopSocksHttpListen();
    ASSERT_TRUE(WaitFor([] { return CServiceProcess::Connect(kSocksPort) < 0; }));
    qg_testing::CLogCapture log;
    CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nIPv6on = true;
    EXPECT_EQ(0, hub->StartSocksHttpListen());
    // The setting is shared by the whole process. It is put back before the skip below, which
    // returns from the case at once.
    CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nIPv6on = false;
    if (log.Contains("Listen Socks Proxy Ipv6 Fail")) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_TRUE(log.Contains("Listen Socks Proxy, Ipv6Addr:::1, Port:1080"));
    EXPECT_TRUE(log.Contains("Listen HTTP Proxy, Ipv6Addr:::1, Port:8080"));
    EXPECT_TRUE(WaitFor([] { return Connect6(kSocksPort) && Connect6(kHttpPort); }));
    EXPECT_TRUE(CServiceProcess::WaitListening(kSocksPort));
    EXPECT_EQ(0, hub->StopSocksHttpListen());
    EXPECT_TRUE(WaitFor([] { return !Connect6(kSocksPort) && !Connect6(kHttpPort); }));
}

TEST_F(CoreHubTest, StatusAndDeviceEventListener)
{
    qg_testing::CLogCapture log;
    EXPECT_EQ(0, hub->DiagnoseEPStatus());
    // Four loops: the listen loop and the three workers, numbered 0 to 2.
    EXPECT_TRUE(log.Contains("libep thread_count [4]"));
    EXPECT_TRUE(log.Contains("main thread [thread_name][listen thread 0("));
    EXPECT_TRUE(log.Contains("work thread [thread_name][worker thread 2("));
    hub->ListenUsbEventCommand();
    EXPECT_TRUE(log.Contains("Listen UsbEvent Command"));
    EXPECT_FALSE(log.Contains("Listen usbkey event failed")) << "kernel device events cannot be received here";
    hub->CloseUsbEventCommand();
}

// The tunnel worker's loop leaves for good.
TEST_F(CoreHubTest, TunnelEventsJoinTheRoundRobinWhileTheTunnelWorkerIsDown)
{
    InOwnProcess([] {
        ep_event_base* w0 = hub->ppThreadPolls[0];
        ep_event_base* w1 = hub->ppThreadPolls[1];
        ep_event_base* tunnel = hub->ppThreadPolls[2];
        ASSERT_EQ(tunnel, hub->GetWorkEventPoll(EventPoll::EVENT_TUNNEL));
        ASSERT_LE(0, tunnel->ep_exit(true));
        // The loop leaves on its own thread, and until isworking turns false tunnel events may
        // still be sent to it.
        ASSERT_TRUE(WaitFor([tunnel] { return !tunnel->isworking(); }));
        ep_event_base* first = hub->GetWorkEventPoll(EventPoll::EVENT_TUNNEL | EventPoll::EVENT_READ);
        ASSERT_TRUE(first == w0 || first == w1);
        ep_event_base* expected = first == w0 ? w1 : w0;
        for (int i = 0; i < 4; ++i) {
            // Tunnel and read events take turns here: with w0 expected first, a tunnel event gets
            // w0, the read event after it w1, and so on. Separate rotations for the two kinds
            // would break this alternation.
            EXPECT_EQ(expected, hub->GetWorkEventPoll(i % 2 == 0 ? EventPoll::EVENT_TUNNEL : EventPoll::EVENT_READ)) << i;
            expected = expected == w0 ? w1 : w0;
        }
        // The tunnel worker's absence changes nothing for LISTEN, which still wins.
        EXPECT_EQ(hub->pListenBase, hub->GetWorkEventPoll(EventPoll::EVENT_LISTEN | EventPoll::EVENT_TUNNEL));
    });
}

// Stops the hub.
TEST_F(CoreHubTest, StopEndsEveryLoopAndJoinCleansTheProxies)
{
    InOwnProcess([] {
        qg_testing::CLogCapture log;
        EXPECT_EQ(0, hub->Stop());
        listenThread->join();
        delete listenThread;
        // Makes the TearDownTestSuite call in InOwnProcess return at once instead of stopping and
        // joining again.
        listenThread = nullptr;
        // Read after the thread was joined, so the value Join answered is in place.
        EXPECT_EQ(0, joined);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(hub->ppThreadPolls[i]->isworking());
            EXPECT_TRUE(log.Contains("VelMarCoreService worker thread " + std::to_string(i) + " joined"));
        }
        EXPECT_FALSE(hub->pListenBase->isworking());
        EXPECT_TRUE(hub->IsServiceExit());
    });
}

}  // namespace

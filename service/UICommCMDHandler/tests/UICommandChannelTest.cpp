// The command channel on real event loops: a handler that answers later
// (-5) keeps the connection until it lets go, whatever the client does
// meanwhile; the port watched by several loops, each serving what it
// accepts; and the caller's uid behind a loopback connection.
#include "EpTestLoop.h"
#include "ListenerAccept.h"
#include "ReplyReader.h"
#include "UICMDHandlerFactory.h"
#include "UICommandBaseHandler.h"
#include "UICommandPeer.h"
#include "UICommandPort.h"
#include "UIEventCommand.h"
#include "ep_event.h"
#include "v4_error.h"
#include "v4_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives command connections over loopback TCP while event loops run on threads of their own. One
// fixture adds a listening event to a single loop by hand, the other opens a CUICommandPort over
// two loops. A client writes a 12-byte request, the source defined here makes the handler, and the
// handler leaves its trace in atomics or a locked vector that the test thread reads. The loops are
// stopped before the hub is withdrawn and before the sources they call are destroyed. The peer
// tests use no loop: they accept a connection directly and compare the uid found with the process
// that made it.
const int kLaterCode = 77;

// Answers later: hands itself to the test, which answers and deletes it.
class CLaterHandler : public CUICommandBaseHandler {
public:
    // Both pointers are borrowed from the source that makes the handler, so the source has to
    // outlive it.
    CLaterHandler(int fd, std::atomic<CLaterHandler*>* slot, std::atomic<int>* runs)
        : CUICommandBaseHandler(kLaterCode, fd), m_slot(slot), m_runs(runs)
    {
    }
    int DealUIRequest(const unsigned char*, int) override
    {
        // Counted before the pointer is published, so a test that sees the handler also sees its
        // run in the count.
        ++*m_runs;
        // From this store on the test thread may answer and delete the object, so no member may be
        // touched after it.
        m_slot->store(this);
        return V4_E_WOULD_BOLCK;
    }

private:
    std::atomic<CLaterHandler*>* m_slot;
    std::atomic<int>* m_runs;
};

// Keeps one slot for the handler that ran last; a further run overwrites it, and only the test
// clears it.
class CLaterSource : public IUICommandHandlerSource {
public:
    CUICommandBaseHandler* MakeCommandHandler(int code, int fd) override
    {
        return code == kLaterCode ? new CLaterHandler(fd, &held, &runs) : nullptr;
    }
    CUICommandBaseHandler* MakeCommandHandlerByAction(const std::string&, int) override { return nullptr; }
    bool NeedsPermittedPeer(int, const std::string&) override { return false; }

    std::atomic<CLaterHandler*> held{nullptr};
    std::atomic<int> runs{0};
};

// A listener on 127.0.0.1 at a free port; *addr receives its address.
int ListenOnLoopback(int type, int backlog, sockaddr_in* addr)
{
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    // The port stays 0 from the initialisation above, so bind picks a free one and getsockname
    // writes the chosen number back into *addr.
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*addr);
    int l = socket(AF_INET, type, 0);
    if (l >= 0 && bind(l, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) == 0 && listen(l, backlog) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr*>(addr), &len) == 0)
        return l;
    // Reached when a step of the chain failed; the descriptor is closed only if socket() had
    // delivered one.
    if (l >= 0) close(l);
    return -1;
}

class CTestHub : public IEventBaseHub {
public:
    CTestHub(ep_event_base* listen, ep_event_base* worker) : m_listen(listen), m_worker(worker) {}
    ep_event_base* GetEventPoll() override { return m_listen; }
    ep_event_base* GetWorkEventPoll(int events) override
    {
        // The flag decides even when others are set with it: EVENT_LISTEN together with EVENT_READ
        // still gives the listening loop.
        return (events & EventPoll::EVENT_LISTEN) ? m_listen : m_worker;
    }

private:
    ep_event_base* m_listen;
    ep_event_base* m_worker;
};

// Builds three 32-bit words in network byte order: 1, the code, 0. For code 77 the middle word is
// the bytes 00 00 00 4D. The length is passed to the string explicitly because the zero bytes
// would otherwise end it.
std::string Request(int code)
{
    uint32_t w[3] = {htonl(1), htonl(static_cast<uint32_t>(code)), 0};
    return std::string(reinterpret_cast<char*>(w), sizeof(w));
}

// Tells only whether the number is in use: a closed descriptor whose number was given out again
// counts as open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to a connection the client has closed would otherwise raise SIGPIPE and end the
        // whole test program; ignored, the write fails with an error instead.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(0, m_listen.initResult);
        ASSERT_EQ(0, m_worker.initResult);
        m_listen.Start();
        m_worker.Start();
        // Installed before the listener is added, since a connection may be accepted as soon as
        // the loop watches the socket.
        EP_SetEventBaseHub(&m_hub);
        sockaddr_in me;
        int l = ListenOnLoopback(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 16, &me);
        ASSERT_GE(l, 0);
        m_port = ntohs(me.sin_port);
        ep_event_st* ev = ep_event_new();
        ep_event_init(ev, l, EventPoll::EVENT_LISTEN | EventPoll::EVENT_READ, new CUIEventCommand(1, l, &m_source));
        ASSERT_EQ(0, ep_event_add(ev, &m_listen.base));
    }
    void TearDown() override
    {
        // Both loop threads stop first, because they may still use the hub and the source.
        m_listen.Stop();
        m_worker.Stop();
        EP_SetEventBaseHub(nullptr);
    }
    int Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        return fd;
    }
    // On a timeout this records a failure and returns null, so callers assert the pointer before
    // using it. It does not clear the slot; a test that waits for a second handler must do so
    // itself.
    CLaterHandler* WaitHeld()
    {
        EXPECT_TRUE(eptest::WaitFor([this] { return m_source.held.load() != nullptr; }, 10))
            << "the handler did not run within 10 s";
        return m_source.held.load();
    }

    // The loops are declared before the hub, which stores their addresses.
    eptest::LoopThread m_listen{"test listen"};
    eptest::LoopThread m_worker{"test worker"};
    CTestHub m_hub{&m_listen.base, &m_worker.base};
    CLaterSource m_source;
    int m_port = 0;
};

TEST_F(ChannelTest, ALaterAnswerReachesTheClientThenTheConnectionCloses)
{
    int client = Connect();
    std::string req = Request(kLaterCode);
    ASSERT_EQ(12, write(client, req.data(), req.size()));
    CLaterHandler* h = WaitHeld();
    ASSERT_NE(nullptr, h);
    // Leaves time for an early answer to arrive, because the Drain below does not wait.
    usleep(200 * 1000);
    EXPECT_EQ("", uicmdtest::Drain(client, 0)) << "nothing before the handler answers";
    // Called from the test thread, after DealUIRequest returned on the loop's thread.
    EXPECT_EQ(0, h->BuildDataPack(h->GetFd(), kLaterCode, 0, "late", 4));
    uicmdtest::Frame f;
    ASSERT_TRUE(uicmdtest::Parse(uicmdtest::Drain(client, 5000), &f));
    EXPECT_EQ(kLaterCode, f.code);
    EXPECT_EQ("late", f.body);
    // Deleting the handler is what lets the connection go; the close is expected only after this.
    delete h;
    char c;
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000)) << "connection not closed within 5 s of the handler letting go";
    // A result of 0 is the orderly end of the stream. It also shows that nothing followed the one
    // frame, as a further byte would give 1.
    EXPECT_EQ(0, recv(client, &c, 1, 0));
    close(client);
}

TEST_F(ChannelTest, AClientThatLeavesEarlyDoesNotEndTheHeldConnection)
{
    int client = Connect();
    std::string req = Request(kLaterCode);
    ASSERT_EQ(12, write(client, req.data(), req.size()));
    CLaterHandler* h = WaitHeld();
    ASSERT_NE(nullptr, h);
    // Kept apart from the handler because the number is checked again after the handler is
    // deleted.
    int fd = h->GetFd();
    // A second request and a close while the handler holds the connection.
    ASSERT_EQ(12, write(client, req.data(), req.size()));
    close(client);
    // Gives the loop time to notice both the second request and the close before the checks that
    // neither had an effect.
    usleep(500 * 1000);
    EXPECT_EQ(1, m_source.runs.load()) << "the callback ran again under the waiting handler";
    EXPECT_TRUE(IsOpen(fd)) << "the descriptor must stay the handler's until it lets go";
    // The peer is gone: the later answer fails without harm.
    for (int i = 0; i < 3; ++i) h->BuildDataPack(fd, kLaterCode, 0, "late", 4);
    // The first writes after the client's close can still succeed, since the kernel learns of the
    // loss only when the other side's reset comes back. The three attempts above use up that time;
    // the fourth must report the failure.
    EXPECT_EQ(-4, h->BuildDataPack(fd, kLaterCode, 0, "late", 4));
    delete h;
    EXPECT_TRUE(eptest::WaitFor([fd] { return !IsOpen(fd); }, 5)) << "descriptor not closed within 5 s";
    // The loops still serve new connections.
    m_source.held = nullptr;
    // The slot was emptied just before, as it still held the deleted handler and WaitHeld would
    // have returned that at once.
    int again = Connect();
    ASSERT_EQ(12, write(again, req.data(), req.size()));
    CLaterHandler* next = WaitHeld();
    ASSERT_NE(nullptr, next);
    delete next;
    close(again);
}

// The service's end of a connection waiting for its request carries the
// keep-alive probes, with the port's idle time, interval and count.
TEST_F(ChannelTest, AcceptedConnectionProbesItsPeer)
{
    int client = Connect();
    std::string req = Request(kLaterCode);
    ASSERT_EQ(12, write(client, req.data(), req.size()));
    // The held handler is the way to the accepted descriptor, which stays open for the option
    // checks until the delete below.
    CLaterHandler* h = WaitHeld();
    ASSERT_NE(nullptr, h);
    // The timing values come from the port's own constants, so the table follows when those
    // change.
    const struct {
        int level;
        int name;
        int want;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSec},
        {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSec},
        {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes},
    };
    for (const auto& o : options) {
        int value = -1;
        socklen_t len = sizeof(value);
        EXPECT_EQ(0, getsockopt(h->GetFd(), o.level, o.name, &value, &len)) << o.name;
        EXPECT_EQ(o.want, value) << "option " << o.name;
    }
    delete h;
    close(client);
}

const int kNowCode = 78;

// Answers at once, noting the thread it ran on.
class CNowHandler : public CUICommandBaseHandler {
public:
    // The lock and the list belong to the source and are shared by the handlers it makes.
    CNowHandler(int fd, std::mutex* lock, std::vector<pid_t>* threads)
        : CUICommandBaseHandler(kNowCode, fd), m_lock(lock), m_threads(threads)
    {
    }
    int DealUIRequest(const unsigned char*, int) override
    {
        {
            // The thread is noted before the answer goes out, so a client that has its answer
            // finds the entry already there. The inner scope releases the lock before the write to
            // the socket.
            std::lock_guard<std::mutex> g(*m_lock);
            m_threads->push_back(v4_curent_thread_id());
        }
        return BuildDataPack(GetFd(), kNowCode, 0, "now", 3);
    }

private:
    std::mutex* m_lock;
    std::vector<pid_t>* m_threads;
};

// Two port loops may run handlers at the same moment, which is why the list is reached under the
// lock.
class CNowSource : public IUICommandHandlerSource {
public:
    CUICommandBaseHandler* MakeCommandHandler(int code, int fd) override
    {
        return code == kNowCode ? new CNowHandler(fd, &lock, &threads) : nullptr;
    }
    CUICommandBaseHandler* MakeCommandHandlerByAction(const std::string&, int) override { return nullptr; }
    bool NeedsPermittedPeer(int, const std::string&) override { return false; }
    // Returns a copy, so the caller can walk it without holding the lock.
    std::vector<pid_t> Threads()
    {
        std::lock_guard<std::mutex> g(lock);
        return threads;
    }

    std::mutex lock;
    std::vector<pid_t> threads;
};

// Bytes of the connection from peerPort to localPort not yet read by the
// side at localPort; -1 while the kernel lists no such connection.
long UnreadBy(int localPort, int peerPort)
{
    FILE* f = fopen("/proc/net/tcp", "re");
    if (f == nullptr) return -1;
    char line[512];
    long unread = -1;
    while (unread < 0 && fgets(line, sizeof(line), f) != nullptr) {
        unsigned lp = 0, rp = 0;
        unsigned long rx = 0;
        // Ports and queue sizes are hexadecimal: a port field 1F90 reads as 8080 and a receive
        // queue of 0000000C as 12 unread bytes. The heading line yields fewer than three values
        // and is passed over.
        if (sscanf(line, " %*u: %*x:%x %*x:%x %*x %*x:%lx", &lp, &rp, &rx) == 3 && static_cast<int>(lp) == localPort &&
            static_cast<int>(rp) == peerPort)
            unread = static_cast<long>(rx);
    }
    fclose(f);
    return unread;
}

// The port in host byte order, or -1 when the socket has no readable address.
int LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
}

// The port watched by two loops; what a connection is handed to (the hub's
// worker) is a third loop, which must never serve the port's connections.
class CommandPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        for (eptest::LoopThread* l : {&m_a, &m_b, &m_listen, &m_handOff}) {
            ASSERT_EQ(0, l->initResult);
            l->Start();
        }
        EP_SetEventBaseHub(&m_hub);
        sockaddr_in me;
        m_fd = ListenOnLoopback(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 64, &me);
        ASSERT_GE(m_fd, 0);
        m_port = ntohs(me.sin_port);
        ASSERT_EQ(0, m_commandPort.Open(m_fd, {&m_a.base, &m_b.base}, &m_source));
        // A loop counts 2 sockets once it watches the port and 1 after letting go, so one of them
        // is the loop's own. Waiting for both loops keeps a test from starting while only one
        // serves.
        for (eptest::LoopThread* l : {&m_a, &m_b})
            ASSERT_TRUE(eptest::WaitFor([l] { return l->base.get_socket_count() == 2; }, 10))
                << l->base.getName() << " does not watch the port within 10 s";
    }
    void TearDown() override
    {
        for (eptest::LoopThread* l : {&m_a, &m_b, &m_listen, &m_handOff}) l->Stop();
        EP_SetEventBaseHub(nullptr);
    }
    // Reports failure by -1 instead of a test assertion: client threads count it as an unanswered
    // request, and one test expects the refusal.
    int Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // True only for a complete frame with the expected code and body within 10 s.
    bool Answered(int client)
    {
        uicmdtest::Frame f;
        return uicmdtest::Parse(uicmdtest::Drain(client, 10000), &f) && f.code == kNowCode && f.body == "now";
    }
    std::set<pid_t> PortThreads() const { return {m_a.base.base_thread_id.load(), m_b.base.base_thread_id.load()}; }

    eptest::LoopThread m_a{"port loop a"};
    eptest::LoopThread m_b{"port loop b"};
    eptest::LoopThread m_listen{"test listen"};
    eptest::LoopThread m_handOff{"hand-off worker"};
    CTestHub m_hub{&m_listen.base, &m_handOff.base};
    CNowSource m_source;
    // Declared after the loops and the source, so it is destroyed before them.
    CUICommandPort m_commandPort;
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(CommandPortTest, EachConnectionIsServedOnALoopWatchingThePort)
{
    const int kClients = 8;
    const int kEach = 10;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            for (int k = 0; k < kEach; ++k) {
                int c = Connect();
                std::string req = Request(kNowCode);
                // A failed step simply adds nothing, so any loss shows in the total of 8 * 10 = 80
                // checked after the join.
                if (c >= 0 && write(c, req.data(), req.size()) == 12 && Answered(c)) ++answered;
                if (c >= 0) close(c);
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(kClients * kEach, answered.load());
    const std::set<pid_t> port = PortThreads();
    // The hand-off worker's thread is not in the set, so serving there fails the test. How the
    // connections are shared between the two port loops is left open.
    for (pid_t t : m_source.Threads())
        EXPECT_EQ(1u, port.count(t)) << "a connection was served by thread " << t << ", not by a loop of the port";
}

// The first read finds half a header; the rest, sent once that half was
// read, completes the request on the same connection.
TEST_F(CommandPortTest, ARequestInPiecesIsServedOnceWhole)
{
    int client = Connect();
    ASSERT_GE(client, 0);
    std::string req = Request(kNowCode);
    ASSERT_EQ(6, write(client, req.data(), 6));
    const int mine = LocalPort(client);
    // The kernel lists both ends of a loopback connection; this picks the service's end, whose
    // peer port is the client's own. 0 means the six bytes were read, while -1 (not listed) keeps
    // the wait going.
    ASSERT_TRUE(eptest::WaitFor([&] { return UnreadBy(m_port, mine) == 0; }, 10))
        << "the port did not take the first bytes within 10 s";
    EXPECT_EQ("", uicmdtest::Drain(client, 0)) << "an answer to half a header";
    ASSERT_EQ(6, write(client, req.data() + 6, 6));
    EXPECT_TRUE(Answered(client));
    close(client);
    // A single entry shows that the half header started no handler of its own.
    ASSERT_EQ(1u, m_source.Threads().size());
    EXPECT_EQ(1u, PortThreads().count(m_source.Threads()[0]));
}

// A loop that has not let go of the socket yet keeps it open: its number is
// never closed under it (and given to another socket meanwhile); the last
// loop to let go closes it.
TEST_F(CommandPortTest, TheLastLoopToLetGoClosesTheSocket)
{
    // Loop b is halted so that it cannot react to the Close below and still counts as a holder of
    // the socket.
    m_b.Stop();
    m_commandPort.Close();
    EXPECT_EQ(-1, m_commandPort.Socket());
    ASSERT_TRUE(eptest::WaitFor([this] { return m_a.base.get_socket_count() == 1; }, 10))
        << "loop a did not let go of the port within 10 s";
    EXPECT_TRUE(IsOpen(m_fd)) << "closed while loop b still watches it";
    // Withdraws the exit request before the thread starts again, so that the loop runs and can let
    // go of the socket.
    m_b.base.ep_exit(false);
    m_b.Start();
    EXPECT_TRUE(eptest::WaitFor([this] { return !IsOpen(m_fd); }, 10)) << "not closed within 10 s of the last loop";
    // A socket still listening would let connect succeed from its backlog even with no loop
    // accepting, so the refusal proves the close.
    EXPECT_EQ(-1, Connect()) << "the port still takes connections";
}

TEST(PeerTest, FindsTheUidOfTheCallersSocket)
{
    sockaddr_in me;
    int l = ListenOnLoopback(SOCK_STREAM | SOCK_CLOEXEC, 4, &me);
    ASSERT_GE(l, 0);
    // Needs root: the child for uid 0 keeps the uid of the test process, and the other one must be
    // allowed to change to 65534.
    for (uid_t uid : {0u, 65534u}) {
        int done[2];
        ASSERT_EQ(0, pipe(done));
        pid_t child = fork();
        if (child == 0) {
            // With its own copy of the write end open, the child would never see the end of the
            // pipe in the read below.
            close(done[1]);
            // Changed before the socket is created, because the socket takes its owner from the
            // process at that moment. Each failing step has its own exit code, and _exit keeps the
            // child out of the test program's cleanup.
            if (uid != 0 && setuid(uid) != 0) _exit(2);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0) _exit(3);
            char c;
            // Blocks until the parent closes the pipe, which keeps the connection alive during the
            // lookups. The end of the pipe gives 0, not an error, so the child then exits with 0.
            if (read(done[0], &c, 1) < 0) _exit(4);
            _exit(0);
        }
        close(done[0]);
        // Bounds the wait, as accept on this blocking socket would hang if the child failed before
        // connecting.
        pollfd p{l, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000)) << "no connection from the child (uid " << uid << ") within 10 s";
        int conn = accept(l, nullptr, nullptr);
        ASSERT_GE(conn, 0);
        for (auto lookup : {LookupPeerUid, LookupPeerUidInProcTcp}) {
            // Differs from both tested uids, so a lookup that leaves the value untouched is
            // noticed.
            uid_t found = 12345;
            EXPECT_EQ(0, lookup(conn, &found)) << uid;
            EXPECT_EQ(uid, found);
        }
        // The same from the addresses alone, as the accepting loop has them.
        sockaddr_in local{}, peer{};
        socklen_t localLen = sizeof(local), peerLen = sizeof(peer);
        ASSERT_EQ(0, getsockname(conn, reinterpret_cast<sockaddr*>(&local), &localLen));
        ASSERT_EQ(0, getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peerLen));
        uid_t byAddress = 12345;
        EXPECT_EQ(0, LookupPeerUidOf(local, peer, &byAddress)) << uid;
        EXPECT_EQ(uid, byAddress);
        uid_t checked = 0;
        // Uid 0 passes here because the caller is another process; the uid is reported for the
        // refused caller too.
        EXPECT_EQ(uid == 0, IsPermittedPeer(conn, &checked)) << uid;
        EXPECT_EQ(uid, checked);
        // Ends the child's read, so it has to come before waitpid, which would otherwise wait
        // forever.
        close(done[1]);
        close(conn);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(0, status) << uid;
    }
    close(l);
}

// A connection this very process made (as the service's proxies do for
// other local users) is root's, yet never a permitted caller.
TEST(PeerTest, OwnProcessIsNotAPermittedCaller)
{
    sockaddr_in me;
    int l = ListenOnLoopback(SOCK_STREAM | SOCK_CLOEXEC, 4, &me);
    ASSERT_GE(l, 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connect completes against the backlog, so one thread can make the connection and accept it
    // afterwards.
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)));
    int conn = accept(l, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    uid_t found = 12345;
    EXPECT_EQ(0, LookupPeerUid(conn, &found));
    EXPECT_EQ(0u, found);
    uid_t checked = 12345;
    // Refused although the uid found is 0, unlike the child process of uid 0 in the test before.
    EXPECT_FALSE(IsPermittedPeer(conn, &checked));
    EXPECT_EQ(0u, checked);
    close(conn);
    close(fd);
    close(l);
}

}  // namespace

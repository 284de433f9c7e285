// Event bases run by their own threads: cross-thread adds and deletes, timers,
// the wake-up pair and leaving the loop.
#include "EpTestLoop.h"
#include "ep_event.h"
#include "ep_event_base.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using eptest::LoopThread;
using eptest::Recorder;
using eptest::SocketPair;
using eptest::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

int RecordCallback(ep_event_st*, int sock, int what, void* arg)
{
    if (what == EventPoll::EVENT_READ) {
        char buf[64];
        if (recv(sock, buf, sizeof(buf), MSG_DONTWAIT) <= 0) what = -what;
    }
    static_cast<Recorder*>(arg)->Add(what);
    return 0;
}

// A persistent timer that deletes itself the first time it fires.
int DeleteSelfCallback(ep_event_st* ev, int, int what, void* arg)
{
    static_cast<Recorder*>(arg)->Add(what);
    if (what == EventPoll::EVENT_TIMEOUT) ep_event_del(ev, -1, 0);
    return 0;
}

ep_event_st* NewTimer(long msec, int extra, ep_callback_fn cb, void* arg, unsigned flags = 0)
{
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, -1, EventPoll::EVENT_TIMEOUT | extra, cb, arg);
    timeval tv = {msec / 1000, (msec % 1000) * 1000};
    ep_event_set_timeout(ev, tv);
    ev->setFlags(flags);
    return ev;
}

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

TEST(EpEventBase, CrossThreadAddDeliversAndDeleteCleansUpOnce)
{
    SocketPair sp;
    Recorder rec;
    LoopThread loop;
    ASSERT_EQ(0, loop.initResult);
    loop.Start();
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, sp.fd[0], EventPoll::EVENT_READ, &RecordCallback, &rec);
    // Kept memory so that the test can look at the event after clean-up.
    ev->setFlags(EP_FLAG_KEEP_MEMORY | EP_FLAG_REPORT_CLEAN);
    ASSERT_EQ(0, ep_event_add(ev, &loop.base));
    EXPECT_EQ(-1, ep_event_add(ev, &loop.base)) << "an active event is refused";

    ASSERT_EQ(1, write(sp.fd[1], "x", 1));
    ASSERT_TRUE(WaitFor([&] { return rec.Count(EventPoll::EVENT_READ) == 1; }));

    // With the loop held, both deletes find the event still active.
    loop.Stop();
    EXPECT_EQ(0, ep_event_del(ev, sp.fd[0], 0));
    EXPECT_EQ(0, ep_event_del(ev, sp.fd[0], 0));
    EXPECT_EQ(1u, loop.base.pcon_queue.size()) << "the second delete posts nothing";
    loop.base.ep_exit(false);
    loop.Start();
    ASSERT_TRUE(WaitFor([&] { return rec.Count(EventPoll::EVENT_HUP) >= 1; }));
    loop.Stop();
    EXPECT_EQ(1u, rec.Count(EventPoll::EVENT_HUP));
    EXPECT_FALSE(ev->isActive());
    EXPECT_EQ(-1, ev->iSock);
    EXPECT_FALSE(IsOpen(sp.fd[0])) << "clean-up closes the socket";
    sp.fd[0] = -1;
    EXPECT_EQ(-1, ep_event_del(ev, -1, 0)) << "an inactive event cannot be deleted";
    ep_event_free(ev);
}

TEST(EpEventBase, DeleteRightAfterCrossThreadAddIsNotLost)
{
    Recorder recs[20];
    LoopThread loop;
    loop.Start();
    for (int i = 0; i < 20; ++i) {
        SocketPair sp;
        Recorder& rec = recs[i];
        ep_event_st* ev = ep_event_new();
        ep_event_assign(ev, sp.fd[0], EventPoll::EVENT_READ, &RecordCallback, &rec);
        ev->setFlags(EP_FLAG_REPORT_CLEAN);
        ASSERT_EQ(0, ep_event_add(ev, &loop.base));
        ASSERT_EQ(0, ep_event_del(ev, -1, 0));
        ASSERT_TRUE(WaitFor([&] { return rec.Count(EventPoll::EVENT_HUP) == 1; }));
        sp.fd[0] = -1;  // closed by the clean-up
    }
}

// Reads what is waiting and deletes its own event: a delete posted by the
// loop's own thread.
static int ReadThenDeleteCallback(ep_event_st* ev, int sock, int what, void* arg)
{
    if (what == EventPoll::EVENT_READ) {
        char buf[8];
        (void)!recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
        ep_event_del(ev, sock, 0);
    }
    static_cast<Recorder*>(arg)->Add(what);
    return 0;
}

TEST(EpEventBase, PostsShareOneWakeUpAndTheLoopsOwnNeedNone)
{
    // An idle wait of an hour: a request left without its wake-up would sit
    // until the test's deadline.
    ep_event_base::set_ep_timeout(3600, 0);
    const int kEvents = 30;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    Recorder recs[kEvents];
    LoopThread loop;
    for (int i = 0; i < kEvents; ++i) {
        pairs.emplace_back(new SocketPair());
        ep_event_st* ev = ep_event_new();
        ep_event_assign(ev, pairs[i]->fd[0], EventPoll::EVENT_READ | EventPoll::EVENT_PERSIST,
                        &ReadThenDeleteCallback, &recs[i]);
        ev->setFlags(EP_FLAG_REPORT_CLEAN);
        ASSERT_EQ(0, ep_event_add(ev, &loop.base));
        ASSERT_EQ(1, write(pairs[i]->fd[1], "x", 1));
    }
    // Posted before the loop runs: one byte stands for all of them.
    char bytes[64];
    EXPECT_EQ(1, recv(loop.base.ep_notify_fd[1], bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT));

    loop.Start();
    // Each callback deletes its event from the loop's thread without a
    // wake-up; the loop still ends every one before it waits again.
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(WaitFor([&] { return recs[i].Count(EventPoll::EVENT_HUP) == 1; })) << i;
        EXPECT_EQ(1u, recs[i].Count(EventPoll::EVENT_READ)) << i;
        pairs[i]->fd[0] = -1;  // closed by the clean-up
    }
    // Posted while the loop waits: woken again.
    SocketPair late;
    Recorder lateRec;
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, late.fd[0], EventPoll::EVENT_READ | EventPoll::EVENT_PERSIST, &ReadThenDeleteCallback,
                    &lateRec);
    ev->setFlags(EP_FLAG_REPORT_CLEAN);
    ASSERT_EQ(0, ep_event_add(ev, &loop.base));
    ASSERT_EQ(1, write(late.fd[1], "x", 1));
    bool served = WaitFor([&] { return lateRec.Count(EventPoll::EVENT_HUP) == 1; });
    loop.Stop();
    ep_event_base::reset_ep_timeout();
    EXPECT_TRUE(served);
    if (served) late.fd[0] = -1;
}

TEST(EpEventBase, TimerWithoutIntervalIsRefusedAndStaysMarked)
{
    LoopThread loop;
    ep_event_st* ev = NewTimer(0, 0, nullptr, nullptr);
    EXPECT_EQ(-2, ep_event_add(ev, &loop.base));
    EXPECT_EQ(-1, ep_event_add(ev, &loop.base));
    ep_event_free(ev);
}

TEST(EpEventBase, TimersFireInOrderNotBeforeTheirDueTime)
{
    Recorder recs[3];
    LoopThread loop;
    const long intervals[] = {300, 100, 200};
    Clock::time_point added[3];
    for (int i = 0; i < 3; ++i) {
        added[i] = Clock::now();
        ASSERT_EQ(0, ep_event_add(NewTimer(intervals[i], 0, &RecordCallback, &recs[i]), &loop.base));
    }
    // An interval counts from the add's service. Posted before the loop
    // runs, the three are served together: with a running loop a stall of
    // the test thread between two adds (a loaded machine) would shift their
    // due times apart by more than their intervals differ.
    loop.Start();
    ASSERT_TRUE(WaitFor([&] { return recs[0].Count(EventPoll::EVENT_TIMEOUT) == 1; }));
    // Ordered by due time, and none before it.
    EXPECT_LT(recs[1].Times()[0], recs[2].Times()[0]);
    EXPECT_LT(recs[2].Times()[0], recs[0].Times()[0]);
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(recs[i].Times()[0] - added[i], std::chrono::milliseconds(intervals[i]));
}

TEST(EpEventBase, TimerFiresLongBeforeTheIdleWaitEnds)
{
    Recorder rec;
    // The idle wait is one hour here: only a wait that ends at the next timer
    // lets the timer fire.
    ep_event_base::set_ep_timeout(3600, 0);
    LoopThread loop;
    loop.Start();
    Clock::time_point start = Clock::now();
    ASSERT_EQ(0, ep_event_add(NewTimer(200, EventPoll::EVENT_PERSIST, &RecordCallback, &rec), &loop.base));
    bool fired = WaitFor([&] { return rec.Count(EventPoll::EVENT_TIMEOUT) >= 3; }, 30);
    loop.Stop();
    ep_event_base::reset_ep_timeout();
    ASSERT_TRUE(fired);
    // Each firing is due a whole interval after the walk that fired the one
    // before, so the k-th lies at least k intervals after the add.
    auto times = rec.Times();
    for (int k = 0; k < 3; ++k) {
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[k] - start).count(), 200 * (k + 1))
            << "firing " << k;
    }
}

TEST(EpEventBase, TimerAddedDuringALongWaitCountsFromItsAdd)
{
    Recorder first, second;
    ep_event_base::set_ep_timeout(3600, 0);
    LoopThread loop;
    loop.Start();
    // One timer turn, so that the loop has a cached time, then a long idle wait.
    ASSERT_EQ(0, ep_event_add(NewTimer(10, 0, &RecordCallback, &first), &loop.base));
    ASSERT_TRUE(WaitFor([&] { return first.Count(EventPoll::EVENT_TIMEOUT) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The add is served inside that wait: its interval starts now, not at the
    // time cached before the wait began.
    Clock::time_point added = Clock::now();
    ASSERT_EQ(0, ep_event_add(NewTimer(1000, 0, &RecordCallback, &second), &loop.base));
    bool fired = WaitFor([&] { return second.Count(EventPoll::EVENT_TIMEOUT) == 1; });
    loop.Stop();
    ep_event_base::reset_ep_timeout();
    ASSERT_TRUE(fired);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(second.Times()[0] - added).count(), 1000);
}

TEST(EpEventBase, PersistentTimerDeletingItselfFiresNoMore)
{
    Recorder rec, sentinel;
    LoopThread loop;
    loop.Start();
    ep_event_st* ev = NewTimer(20, EventPoll::EVENT_PERSIST, &DeleteSelfCallback, &rec, EP_FLAG_REPORT_CLEAN);
    ASSERT_EQ(0, ep_event_add(ev, &loop.base));
    ASSERT_TRUE(WaitFor([&] { return rec.Count(EventPoll::EVENT_HUP) == 1; }));
    // Many of its intervals later it has still fired only once.
    ASSERT_EQ(0, ep_event_add(NewTimer(300, 0, &RecordCallback, &sentinel), &loop.base));
    ASSERT_TRUE(WaitFor([&] { return sentinel.Count(EventPoll::EVENT_TIMEOUT) == 1; }));
    EXPECT_EQ((std::vector<int>{EventPoll::EVENT_TIMEOUT, EventPoll::EVENT_HUP}), rec.Seen());
}

TEST(EpEventBase, OneShotTimerWithKeptMemoryCanBeAddedAgain)
{
    Recorder rec;
    LoopThread loop;
    loop.Start();
    ep_event_st* ev = NewTimer(10, 0, &RecordCallback, &rec, EP_FLAG_KEEP_MEMORY | EP_FLAG_REPORT_CLEAN);
    ASSERT_EQ(0, ep_event_add(ev, &loop.base));
    // The clean report comes from inside the clean-up; the event may be added
    // again once the loop has let go of it.
    ASSERT_TRUE(WaitFor([&] { return rec.Count(EventPoll::EVENT_HUP) == 1 && !ev->isActive(); }));
    ASSERT_EQ(0, ep_event_add(ev, &loop.base));
    ASSERT_TRUE(WaitFor([&] { return rec.Count(EventPoll::EVENT_HUP) == 2; }));
    loop.Stop();
    EXPECT_EQ(2u, rec.Count(EventPoll::EVENT_TIMEOUT));
    ep_event_free(ev);
}

TEST(EpEventBase, SocketEventAskingForTimeoutNeverTimesOut)
{
    SocketPair sp;
    Recorder rec, sentinel;
    LoopThread loop;
    loop.Start();
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, sp.fd[0], EventPoll::EVENT_READ | EventPoll::EVENT_TIMEOUT, &RecordCallback, &rec);
    timeval tv = {0, 10000};
    ep_event_set_timeout(ev, tv);
    ASSERT_EQ(0, ep_event_add(ev, &loop.base));
    ASSERT_EQ(0, ep_event_add(NewTimer(200, 0, &RecordCallback, &sentinel), &loop.base));
    ASSERT_TRUE(WaitFor([&] { return sentinel.Count(EventPoll::EVENT_TIMEOUT) == 1; }));
    ASSERT_EQ(1, write(sp.fd[1], "x", 1));
    ASSERT_TRUE(WaitFor([&] { return rec.Count(EventPoll::EVENT_READ) == 1; }));
    loop.Stop();
    EXPECT_EQ(0u, rec.Count(EventPoll::EVENT_TIMEOUT));
    sp.fd[0] = -1;  // owned by the base's poller, closed with it
}

TEST(EpEventBase, ExitFromAnotherThreadWakesAWaitingLoop)
{
    ep_event_base::set_ep_timeout(3600, 0);
    LoopThread loop;
    loop.Start();
    ASSERT_TRUE(WaitFor([&] { return loop.base.isworking(); }));
    EXPECT_EQ(1, loop.base.ep_exit(true));
    loop.Stop();  // returns only when the loop has left
    ep_event_base::reset_ep_timeout();
    EXPECT_FALSE(loop.base.isworking());
}

TEST(EpEventBase, BrokenWakeUpPairIsRebuiltAndWakesTheLoopAgain)
{
    SocketPair sp;
    Recorder rec;
    qg_testing::CLogCapture logs;
    ep_event_base::set_ep_timeout(3600, 0);
    LoopThread loop("rebuild base");
    loop.Start();
    int oldWrite = loop.base.ep_notify_fd[0];
    // The reading end sees the pair closed.
    shutdown(oldWrite, SHUT_WR);
    ASSERT_TRUE(WaitFor([&] { return logs.Contains("rebuild base sock work notify destory!"); }));
    EXPECT_TRUE(logs.Contains("rebuild base sock notify command recv error"));

    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, sp.fd[0], EventPoll::EVENT_READ, &RecordCallback, &rec);
    ASSERT_EQ(0, ep_event_add(ev, &loop.base));
    ASSERT_EQ(1, write(sp.fd[1], "x", 1));
    bool served = WaitFor([&] { return rec.Count(EventPoll::EVENT_READ) == 1; });
    loop.Stop();
    ep_event_base::reset_ep_timeout();
    EXPECT_TRUE(served) << "the request reached the loop through the new pair";
    sp.fd[0] = -1;
}

TEST(EpEventBase, RebuiltWakeUpPairKeepsItsNumbers)
{
    // Free numbers below the pair: a pair made afresh would take them.
    int below[2];
    ASSERT_EQ(0, pipe(below));
    ep_event_base base;
    ASSERT_EQ(0, base.init());
    close(below[0]);
    close(below[1]);
    const int write = base.ep_notify_fd[0];
    const int read = base.ep_notify_fd[1];
    base.set_notifysock_reset_flag(true);
    base.handle_notify_messages();  // this thread plays the loop's
    // A thread that took the write end's number before the rebuild still
    // reaches this base, never a socket that got the freed number.
    EXPECT_EQ(write, base.ep_notify_fd[0]);
    EXPECT_EQ(read, base.ep_notify_fd[1]);
    ASSERT_EQ(1, send(write, "c", 1, MSG_DONTWAIT));
    char byte = 0;
    EXPECT_EQ(1, recv(read, &byte, 1, MSG_DONTWAIT));
    EXPECT_EQ('c', byte);
    EXPECT_EQ(FD_CLOEXEC, fcntl(write, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(FD_CLOEXEC, fcntl(read, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(1, base.get_socket_count()) << "a new notification command watches the pair";
}

TEST(EpEventBase, DestroyingABaseCleansUpItsTimersAndPendingAdds)
{
    Recorder rec;
    SocketPair sp;
    {
        ep_event_base base;
        ASSERT_EQ(0, base.init());
        // No loop thread: the socket add is posted and never served.
        ep_event_st* sock = ep_event_new();
        ep_event_assign(sock, sp.fd[0], EventPoll::EVENT_READ, &RecordCallback, &rec);
        sock->setFlags(EP_FLAG_REPORT_CLEAN);
        ASSERT_EQ(0, ep_event_add(sock, &base));
        base.base_thread_id = v4_curent_thread_id();
        ASSERT_EQ(0, ep_event_add(NewTimer(60000, 0, &RecordCallback, &rec, EP_FLAG_REPORT_CLEAN), &base));
    }
    EXPECT_EQ(2u, rec.Count(EventPoll::EVENT_HUP));
    EXPECT_FALSE(IsOpen(sp.fd[0]));
    sp.fd[0] = -1;
}

TEST(EpEventBase, OneLoopServesOverElevenHundredSockets)
{
    const int kWatched = 1200;  // 2400 descriptors open
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_cur < 4096) {
        rlimit raised = {4096, lim.rlim_max < 4096 ? 4096 : lim.rlim_max};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised)) << "raising the descriptor limit needs root";
    }
    Recorder rec;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    LoopThread loop;
    loop.Start();
    for (int i = 0; i < kWatched; ++i) {
        pairs.emplace_back(new SocketPair());
        ep_event_st* ev = ep_event_new();
        ep_event_assign(ev, pairs.back()->fd[0], EventPoll::EVENT_READ, &RecordCallback, &rec);
        ASSERT_EQ(0, ep_event_add(ev, &loop.base));
        pairs.back()->fd[0] = -1;  // the loop owns it now
    }
    ASSERT_GT(pairs.back()->fd[1], 2000);
    for (auto& p : pairs) ASSERT_EQ(1, write(p->fd[1], "x", 1));
    ASSERT_TRUE(WaitFor([&] { return rec.Count(EventPoll::EVENT_READ) == kWatched; }));
    loop.Stop();
    EXPECT_EQ(kWatched + 1, loop.base.get_socket_count()) << "every socket and the wake-up socket";
}

// Threads with their process-wide count, the thread base class, the logging
// lock guards and the monotonic clock.
#include "LockGuard.h"
#include "TVNThread.h"
#include "ep_monotonic.h"
#include "ep_sync.h"
#include "v4_thread.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_countInBody{0};

void* CountingBody(void*)
{
    // Takes the count while this thread is still running, so it includes the thread itself. The
    // test reads the value only after joining.
    g_countInBody = thread_count.load();
    return v4_thread_end(0);
}

// The body spins without sleeping until the end flag is seen, so Join on a running instance
// returns only after SetEnd has been called.
class LoopingThread : public TVNThread {
public:
    void Start() override
    {
        while (!IsEnd()) ++turns;
    }
    std::atomic<long> turns{0};
};

timeval g_wall = {1000, 0};
int FakeWallClock(timeval* tv)
{
    *tv = g_wall;
    return 0;
}

}  // namespace

TEST(V4Thread, BodyEndingThroughThreadEndLogsTheLowerCount)
{
    qg_testing::CLogCapture logs;
    // The count covers the whole process, so the test compares with its starting value instead of
    // assuming zero.
    int before = thread_count.load();
    unsigned long id = v4_create_thread(&CountingBody, nullptr, true);
    ASSERT_NE(0ul, id);
    v4_thread_join(id);
    EXPECT_EQ(before + 1, g_countInBody.load());
    EXPECT_EQ(before, thread_count.load());
    // The logged total must be the count after this thread has been taken off, so it equals before
    // and not before + 1.
    std::string line = "-----------end thread  total thread " + std::to_string(before) + "---------------------";
    EXPECT_TRUE(logs.Contains(line, V4LOG_DEBUG));
}

TEST(V4Thread, KernelIdsDifferPerThread)
{
    int mine = v4_curent_thread_id();
    int other = 0;
    // The lambda writes other by reference, so the values are compared only after the join.
    std::thread t([&] { other = v4_curent_thread_id(); });
    t.join();
    EXPECT_GT(mine, 0);
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, v4_curent_thread_id());
}

TEST(TVNThread, SetEndFromAnotherThreadEndsTheBody)
{
    qg_testing::CLogCapture logs;
    LoopingThread t;
    EXPECT_FALSE(t.IsEnd());
    ASSERT_EQ(0, t.Run());
    t.SetEnd();
    t.Join();
    EXPECT_TRUE(t.IsEnd());
    EXPECT_TRUE(logs.Contains("-----------create thread  total thread", V4LOG_INFO));
    // SetRun takes the end flag back, which would otherwise stay set after the thread has
    // finished.
    t.SetRun();
    EXPECT_FALSE(t.IsEnd());
}

TEST(LockGuard, NamedLocksLogEachStepAndUnnamedOnesNothing)
{
    // A named lock logs three lines: trying, gaining and releasing. Two locks are held per row, so
    // the named row expects six lines and the unnamed one none.
    struct Case {
        const char* name;
        size_t lines;
    } cases[] = {{nullptr, 0}, {"cfg lock", 3}};
    for (const Case& c : cases) {
        qg_testing::CLogCapture logs;
        CMyMutex mutex;
        qg_criticalsection spin;
        mutex.Name(c.name);
        spin.Name(c.name);
        {
            V4Lock_Guard g(mutex);
            QG_Lock_Guard<qg_criticalsection> q(spin);
            EXPECT_EQ(1, mutex.TryLock()) << "held by this thread (recursive)";
            // Gives back the extra hold taken by TryLock. Without it the mutex would still be
            // owned after the guard is gone, and the thread below would block forever.
            mutex.UnLock();
        }
        // Checked after the inner block has closed, so the release lines are included. The total
        // also shows that TryLock and UnLock log nothing themselves.
        EXPECT_EQ(2 * c.lines, logs.Lines().size());
        if (c.name) {
            EXPECT_TRUE(logs.Contains("Lock_Guard try to acquire cfg lock ownship", V4LOG_INFO));
            EXPECT_TRUE(logs.Contains("QG Lock_Guard gain cfg lock ownship", V4LOG_INFO));
            EXPECT_TRUE(logs.Contains("QG Lock_Guard release cfg lock ownship", V4LOG_INFO));
        }
        // Released: another thread can take both.
        std::thread t([&] {
            V4Lock_Guard g(mutex);
            QG_Lock_Guard<qg_criticalsection> q(spin);
        });
        t.join();
    }
}

TEST(MonotonicClock, MillisecondConversions)
{
    // Microseconds round up, so 1 s and 1 us gives 1001, and more than a million of them is
    // refused with -1. In the last row the seconds times 1000 still fit a 64-bit long, but another
    // 1000 ms would not, so it is refused too.
    struct Case {
        long sec;
        long usec;
        long msec;
    } cases[] = {{1, 1, 1001}, {0, 1000001, -1}, {0, 0, 0}, {2, 999, 2001}, {9223372036854775L, 0, -1}};
    for (const Case& c : cases) {
        timeval tv = {c.sec, c.usec};
        EXPECT_EQ(c.msec, evutil_tv_to_msec_(&tv)) << c.sec << "s " << c.usec << "us";
    }
    timeval tv;
    evutil_msec_to_tv(2345, &tv);
    EXPECT_EQ(2, tv.tv_sec);
    EXPECT_EQ(345000, tv.tv_usec);
}

TEST(MonotonicClock, FlagsChooseTheClock)
{
    // A clock of -1 stands for the fallback, where readings come from the wall clock and are
    // corrected by the timer.
    struct Case {
        int flags;
        int clock;
    } cases[] = {{0, CLOCK_MONOTONIC_COARSE}, {EV_MONOT_PRECISE, CLOCK_MONOTONIC}, {EV_MONOT_FALLBACK, -1}};
    for (const Case& c : cases) {
        evutil_monotonic_timer* t = evutil_monotonic_timer_new();
        EXPECT_EQ(0, evutil_configure_monotonic_time(t, c.flags));
        EXPECT_EQ(c.clock, t->monotonic_clock) << c.flags;
        timeval a, b;
        ASSERT_EQ(0, evutil_gettime_monotonic(t, &a));
        ASSERT_EQ(0, evutil_gettime_monotonic(t, &b));
        // Equal readings are allowed, since the coarse clock may not have ticked between the two
        // calls.
        EXPECT_FALSE(timercmp(&b, &a, <));
        evutil_monotonic_timer_free(t);
    }
}

TEST(MonotonicClock, WallClockSetBackStandsStillUntilRealTimeCatchesUp)
{
    evutil_set_wallclock(&FakeWallClock);
    evutil_monotonic_timer timer = {};
    evutil_configure_monotonic_time(&timer, EV_MONOT_FALLBACK);
    timeval readings[5];
    // The step from 1000 to 990 makes the timer add 10 s from then on: 990 reads as 1000, 995 as
    // 1005, 1001 as 1011 and 1002 as 1012.
    const long walls[] = {1000, 990, 995, 1001, 1002};
    for (int i = 0; i < 5; ++i) {
        g_wall = {walls[i], 0};
        ASSERT_EQ(0, evutil_gettime_monotonic(&timer, &readings[i]));
    }
    // The wall clock function is shared by all timers, so the fake one is removed before other
    // tests read the time.
    evutil_set_wallclock(nullptr);
    EXPECT_EQ(1000, readings[0].tv_sec);
    EXPECT_EQ(1000, readings[1].tv_sec) << "set back by 10 s: stands still";
    EXPECT_EQ(1005, readings[2].tv_sec) << "then moves on by the real time passed";
    EXPECT_EQ(1011, readings[3].tv_sec);
    EXPECT_EQ(1012, readings[4].tv_sec);
}

TEST(EpSync, CondVarWaitsForItsNotification)
{
    ep::Mutex m;
    ep::CondVar cv;
    bool ready = false;
    // The flag changes under the same mutex that the waiter holds while testing it, so the
    // notification cannot slip in between test and wait. If the thread runs first, the loop below
    // sees ready and does not wait at all.
    std::thread t([&] {
        m.lock();
        ready = true;
        cv.notify_all();
        m.unlock();
    });
    m.lock();
    while (!ready) cv.wait(m);
    m.unlock();
    t.join();
    m.lock();
    // Nobody notifies any more, so the wait must run out and return false. The mutex is held again
    // afterwards, which is why it is unlocked next.
    EXPECT_FALSE(cv.WaitFor(m, 1));
    m.unlock();
}

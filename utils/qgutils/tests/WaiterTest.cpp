/*
 * Checks CWaiter's deadlines, waits and wakes and the Sleep function against the system clocks.
 * Computed deadlines must lie between a clock reading before the call and one after it, while
 * waits and sleeps are checked only for a lower bound, since the scheduler may make them longer. A
 * wake isn't remembered, so the test of the unbounded wait repeats it from a second thread.
 */
#include <Waiter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <time.h>

namespace {

long long NowNs(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long ToNs(const timespec& ts)
{
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

TEST(CWaiterDeadline, MonotonicClockWithMillisecondsCarried)
{
    // Milliseconds of 1000 and more carry into the seconds: 1 s and 2250 ms make 3.25 s.
    const struct { long sec; long msec; long long offsetNs; } cases[] = {
        {0, 0, 0},
        {0, 1500, 1500000000LL},
        {2, 999, 2999000000LL},
        {1, 2250, 3250000000LL},
        {5, 0, 5000000000LL},
    };
    CWaiter w;
    for (const auto& c : cases) {
        timespec ts;
        long long before = NowNs(CLOCK_MONOTONIC);
        w.getmonotonictimeout(&ts, c.sec, c.msec);
        long long after = NowNs(CLOCK_MONOTONIC);
        EXPECT_GE(ts.tv_nsec, 0);
        // POSIX timed waits refuse a timespec whose nanoseconds lie outside this range.
        EXPECT_LT(ts.tv_nsec, 1000000000L);
        EXPECT_GE(ToNs(ts), before + c.offsetNs) << c.sec << "s " << c.msec << "ms";
        EXPECT_LE(ToNs(ts), after + c.offsetNs) << c.sec << "s " << c.msec << "ms";

        long long wallBefore = NowNs(CLOCK_REALTIME);
        w.gettimeout(&ts, c.sec, c.msec);
        long long wallAfter = NowNs(CLOCK_REALTIME);
        // gettimeofday has microsecond resolution
        EXPECT_GE(ToNs(ts), wallBefore / 1000 * 1000 + c.offsetNs);
        EXPECT_LE(ToNs(ts), wallAfter + c.offsetNs);
    }
}

TEST(CWaiterDeadline, MinusOneSecondsIsFarAway)
{
    CWaiter w;
    timespec ts;
    // -1 isn't added to the clock but gives a fixed tv_sec of 4294967295, some 136 years on the
    // monotonic clock.
    w.getmonotonictimeout(&ts, -1, 0);
    EXPECT_EQ(ts.tv_sec, 0xFFFFFFFFL);
    w.wait(0, 0);  // still usable afterwards
}

TEST(CWaiterWait, TimesOutNotBeforeItsDeadline)
{
    CWaiter w;
    long long start = NowNs(CLOCK_MONOTONIC);
    EXPECT_EQ(w.wait(0, 1500), QG_WAIT_TIMEOUT);
    EXPECT_GE(NowNs(CLOCK_MONOTONIC) - start, 1500000000LL);
    EXPECT_EQ(w.waitEx(0, 0), QG_WAIT_TIMEOUT);
}

TEST(CWaiterWait, WakeBeforeWaitIsLost)
{
    CWaiter w;
    w.resetEvent();
    EXPECT_EQ(w.wake(), 0);
    long long start = NowNs(CLOCK_MONOTONIC);
    EXPECT_EQ(w.wait(0, 200), QG_WAIT_TIMEOUT);
    EXPECT_GE(NowNs(CLOCK_MONOTONIC) - start, 200000000LL);
}

TEST(CWaiterWait, UnboundedWaitAnswersWhenWoken)
{
    CWaiter w;
    std::atomic<bool> done{false};
    // A wake that comes before the wait is lost, so keep waking until it returns.
    std::thread waker([&] {
        while (!done) {
            w.wake();
            Sleep(5);
        }
    });
    // -1 as unsigned long is the largest value and stands for no time limit, so the wait has to
    // end through a wake.
    EXPECT_EQ(w.wait(static_cast<unsigned long>(-1), 0), QG_WAIT_WOKEN);
    done = true;
    // waker uses w and done by reference and must end before they do.
    waker.join();
}

TEST(SleepTest, SleepsAtLeastTheGivenTime)
{
    const unsigned cases[] = {0, 1, 999, 1000, 1250};
    for (unsigned ms : cases) {
        long long start = NowNs(CLOCK_MONOTONIC);
        Sleep(ms);
        EXPECT_GE(NowNs(CLOCK_MONOTONIC) - start, ms * 1000000LL) << ms;
    }
    long long start = NowNs(CLOCK_MONOTONIC);
    MsgSound(2, 0);
    EXPECT_GE(NowNs(CLOCK_MONOTONIC) - start, 600000000LL);
}

}  // namespace

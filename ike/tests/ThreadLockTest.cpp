// Locks, conditions and the thread registry with real threads, the time
// conversions from many threads, and event loops woken from another thread.
#include "EventFixture.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_thread.h"
#include "pal/vkr_time.h"

#include <qg_testing/Watchdog.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using qg_testing::CWatchdog;
using qg_testing::FailAndExit;
using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes to the wall clock. The cast cuts off the fraction, so
// 299.9 ms counts as 299.
long MsSince(Clock::time_point start)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(PalLockDeadline, CarriesWholeSeconds)
{
    // The sum of nanoseconds can pass one second even when the wait is short: 600000000 + 700 ms
    // is 1300000000, so the deadline is 101 s and 300000000 ns. A wait of 2500 ms adds 2 whole
    // seconds and then 500000000 ns. When the sum is exactly 1000000000, it must become a second
    // and 0 ns, because a timespec with that many nanoseconds is invalid.
    struct Case {
        struct timespec now;
        int waitms;
        struct timespec want;
    } cases[] = {
        {{100, 600000000}, 700, {101, 300000000}},
        {{100, 0}, 2500, {102, 500000000}},
        {{100, 999999999}, 1, {101, 999999}},
        {{100, 300000000}, 700, {101, 0}},  // exactly a whole second
        {{100, 5}, 0, {100, 5}},
    };
    for (const Case& c : cases) {
        struct timespec got;
        vkr_lock_deadline(&c.now, c.waitms, &got);
        EXPECT_EQ(c.want.tv_sec, got.tv_sec) << c.waitms;
        EXPECT_EQ(c.want.tv_nsec, got.tv_nsec) << c.waitms;
    }
}

// One kind of take, tried against a holder in another thread.
struct Take {
    // hold and release run in the holder's thread, take and give in the test's own. Both pairs
    // must match in kind, so that a read hold is ended by a read give and a write hold by a write
    // give.
    const char* what;
    int (*hold)(void* lock);      // the other thread's hold
    int (*release)(void* lock);
    int (*take)(void* lock, int waitms);
    int (*give)(void* lock);
};

// These adapters give mutex and read-write calls one signature so that they fit in one table. The
// casts are unchecked: a row's lock must be of the type its functions expect. The Hold forms pass
// -1, which waits without limit.
int MutexTake(void* l, int ms) { return vkr_mutex_take((vkr_mutex_t*)l, ms); }
int MutexGive(void* l) { return vkr_mutex_give((vkr_mutex_t*)l); }
int MutexHold(void* l) { return vkr_mutex_take((vkr_mutex_t*)l, -1); }
int RdTake(void* l, int ms) { return vkr_rwlock_rdtake((vkr_rwlock_t*)l, ms); }
int WrTake(void* l, int ms) { return vkr_rwlock_wrtake((vkr_rwlock_t*)l, ms); }
int RdHold(void* l) { return vkr_rwlock_rdtake((vkr_rwlock_t*)l, -1); }
int WrHold(void* l) { return vkr_rwlock_wrtake((vkr_rwlock_t*)l, -1); }
int RdGive(void* l) { return vkr_rwlock_rdgive((vkr_rwlock_t*)l); }
int WrGive(void* l) { return vkr_rwlock_wrgive((vkr_rwlock_t*)l); }

TEST(PalLocks, TryTimedAndUnlimitedTakesAgainstAHolder)
{
    vkr_mutex_t* mutex = vkr_mutex_new();
    vkr_rwlock_t* rw = vkr_rwlock_new();
    struct Case {
        Take t;
        void* lock;
    } cases[] = {
        {{"mutex", MutexHold, MutexGive, MutexTake, MutexGive}, mutex},
        {{"reader against a writer", WrHold, WrGive, RdTake, RdGive}, rw},
        {{"writer against a reader", RdHold, RdGive, WrTake, WrGive}, rw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t.what);
        // held is set only once the lock is taken, and the test waits for it. Otherwise the first
        // try could run before the holder and get the lock. release lets the holder go, and it
        // gives the lock back in the same thread that took it.
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            c.t.hold(c.lock);
            held = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            c.t.release(c.lock);
        });
        while (!held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The unlimited take would hang the whole run if the release never reached it. The
        // watchdog is created inside the loop, so each row has its own five seconds.
        CWatchdog dog(5000, FailAndExit(std::string("lock test: ") + c.t.what, 5000));
        EXPECT_EQ(-1, c.t.take(c.lock, 0)) << "a try on a held lock";
        Clock::time_point start = Clock::now();
        EXPECT_EQ(-1, c.t.take(c.lock, 300));
        // The 10 ms of slack allow for rounding. There is no upper bound, because a busy machine
        // may wake the thread late.
        EXPECT_GE(MsSince(start), 290) << "a timed take waits until its deadline";
        // The test thread is about to block, so another thread has to allow the release. The 50 ms
        // delay makes it likely that the take is already waiting by then.
        std::thread giver([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release = true;
        });
        EXPECT_EQ(0, c.t.take(c.lock, -1)) << "an unlimited take gets it once given";
        // The lock must be free again before the next row, since both read-write rows share one
        // lock.
        EXPECT_EQ(0, c.t.give(c.lock));
        giver.join();
        holder.join();
    }
    EXPECT_EQ(0, vkr_mutex_delete(mutex));
    EXPECT_EQ(0, vkr_rwlock_delete(rw));
    EXPECT_EQ(-1, vkr_mutex_take(nullptr, 0));
    EXPECT_EQ(-1, vkr_mutex_delete(nullptr));
}

TEST(PalLocks, ReadersShareAndExcludeWriters)
{
    vkr_rwlock_t* rw = vkr_rwlock_new();
    ASSERT_EQ(0, vkr_rwlock_rdtake(rw, 0));
    // -2 marks a result that was not set. Plain ints are enough, as the join orders the thread's
    // writes before the checks.
    int otherReader = -2, otherWriter = -2;
    std::thread([&] {
        otherReader = vkr_rwlock_rdtake(rw, 0);
        // The second read hold has to be given back. Otherwise it would also block the writer
        // below, and the later write take with no wait would fail.
        if (otherReader == 0) {
            vkr_rwlock_rdgive(rw);
        }
        // Only the main thread's read hold is left at this point, and it lasts longer than the 50
        // ms, so this take must time out.
        otherWriter = vkr_rwlock_wrtake(rw, 50);
    }).join();
    EXPECT_EQ(0, otherReader);
    EXPECT_EQ(-1, otherWriter);
    vkr_rwlock_rdgive(rw);
    // A take with no wait succeeds only if all read holds are gone and the writer that timed out
    // left nothing behind.
    ASSERT_EQ(0, vkr_rwlock_wrtake(rw, 0));
    std::thread([&] { otherReader = vkr_rwlock_rdtake(rw, 0); }).join();
    EXPECT_EQ(-1, otherReader);
    vkr_rwlock_wrgive(rw);
    EXPECT_EQ(0, vkr_rwlock_delete(rw));
}

TEST(PalLocks, ConditionWaitsAndTimesOut)
{
    vkr_mutex_t* mutex = vkr_mutex_new();
    vkr_condition_t* cond = vkr_cond_new();
    CWatchdog dog(5000, FailAndExit("condition wait", 5000));
    // The mutex must be held when a wait starts. The wait gives it up while sleeping and holds it
    // again on return, after a time-out too, so it stays taken from here to the give after the
    // loop.
    vkr_mutex_take(mutex, -1);
    // A time-out returns 1, which sets it apart from 0 for a wake-up and -1 for a bad argument.
    EXPECT_EQ(1, vkr_cond_wait(cond, mutex, 0)) << "no signal: an immediate time-out";
    Clock::time_point start = Clock::now();
    EXPECT_EQ(1, vkr_cond_wait(cond, mutex, 200));
    EXPECT_GE(MsSince(start), 190);

    bool ready = false;
    std::thread signaller([&] {
        // The main thread owns the mutex until its wait gives it up, or until it has seen ready.
        // The signaller therefore can't set the flag and signal between the check of ready and the
        // start of the sleep.
        vkr_mutex_take(mutex, -1);
        ready = true;
        vkr_cond_signal(cond, VKR_TRUE);
        vkr_mutex_give(mutex);
    });
    int rc = 0;
    // A condition may wake without a signal, so ready decides and not the return value alone. A
    // result other than 0 ends the loop, so an error can't make it spin. ready needs no atomic
    // because both threads touch it under the mutex.
    while (!ready && rc == 0) {
        rc = vkr_cond_wait(cond, mutex, -1);
    }
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(ready);
    vkr_mutex_give(mutex);
    signaller.join();

    // A null argument is logged to stderr and returned as -1, without ending the process. The
    // captured text shows which of the two arguments was refused.
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, vkr_cond_wait(nullptr, mutex, 0));
    EXPECT_EQ(-1, vkr_cond_wait(cond, nullptr, 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("[ERROR] vkr_cond_wait: Assertion 'NULL != p_cond' failed"));
    EXPECT_NE(std::string::npos, err.find("[ERROR] vkr_cond_wait: Assertion 'NULL != p_lock' failed"));
    EXPECT_EQ(0, vkr_cond_delete(cond));
    EXPECT_EQ(0, vkr_mutex_delete(mutex));
}

// Stores the record that the thread finds for itself in the caller's variable and returns the
// argument, so the join's result can be compared with the address passed in. The caller may read
// the variable only after the join.
void* ReportSelf(void* arg)
{
    *static_cast<vkr_thread_t**>(arg) = vkr_thread_self();
    return arg;
}

TEST(PalThreads, RegistryFindsItsThreadsAndClampsPriorities)
{
    ASSERT_EQ(0, vkr_thread_init());
    ASSERT_EQ(0, vkr_thread_init()) << "again: the registry stays";
    EXPECT_EQ(nullptr, vkr_thread_self()) << "the main thread was not started through the registry";
    EXPECT_EQ(vkr_thread_get_prioritymax(), vkr_thread_get_priorityhighest());
    EXPECT_EQ(vkr_thread_get_prioritymin(), vkr_thread_get_prioritylowest());
    EXPECT_EQ(-1, vkr_thread_suspend(nullptr));

    vkr_thread_t* seen = nullptr;
    // The debug line is printed while the thread is being created, so the capture must surround
    // that call. The requested 200 is above the maximum, so the maximum is expected twice,
    // followed by the minimum. Only the start of the output is compared, and more may follow.
    testing::internal::CaptureStdout();
    vkr_thread_t* t = vkr_thread_new("worker", 200, 0, &ReportSelf, &seen);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(vkr_thread_get_prioritymax(), t->priority);
    char line[80];
    snprintf(line, sizeof(line), "[DEBUG] priority change to %d,%d,%d\n", vkr_thread_get_prioritymax(),
             vkr_thread_get_prioritymax(), vkr_thread_get_prioritymin());
    EXPECT_EQ(0u, out.find(line)) << out;
    EXPECT_STREQ("worker", vkr_thread_name(t));
    void* result = nullptr;
    ASSERT_EQ(0, vkr_thread_join(t, &result));
    EXPECT_EQ(&seen, result);
    EXPECT_EQ(t, seen) << "the thread found its own record";

    // The creator's scheduling is inherited: an ordinary thread has priority 0,
    // and an out-of-range request is clamped (and then refused by that policy).
    std::atomic<bool> stop{false};
    // The thread stays alive until stop is set, so its priority can be read and changed while it
    // runs. The lambda captures nothing, as it must convert to a plain function pointer; the flag
    // comes in through the argument.
    vkr_thread_t* waiting = vkr_thread_new("waiting", 1, 0, [](void* arg) -> void* {
        while (!static_cast<std::atomic<bool>*>(arg)->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }, &stop);
    ASSERT_NE(nullptr, waiting);
    EXPECT_EQ(0, vkr_thread_priority_get(waiting));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, vkr_thread_priority_set(waiting, 500));
    out = testing::internal::GetCapturedStdout();
    snprintf(line, sizeof(line), "[DEBUG] priority change to %d\n", vkr_thread_get_prioritymax());
    EXPECT_EQ(line, out);
    EXPECT_EQ(-1, vkr_thread_priority_get(nullptr));
    // stop lives on this stack frame, so the thread has to be told to end and be joined before the
    // test returns.
    stop = true;
    EXPECT_EQ(0, vkr_thread_join(waiting, nullptr));

    // It may outlive this test: it touches nothing.
    vkr_thread_t* detached = vkr_thread_new(nullptr, 1, 0, [](void*) -> void* { return nullptr; }, nullptr);
    ASSERT_NE(nullptr, detached);
    EXPECT_EQ(0, vkr_thread_detach(detached));
    EXPECT_EQ(-1, vkr_thread_join(nullptr, nullptr));
    vkr_thread_final();

    testing::internal::CaptureStderr();
    // After vkr_thread_final there is no registry, yet the thread must still start and be
    // joinable; the missing list only causes a logged assertion. The capture ends after the join,
    // so it includes output from the thread itself.
    vkr_thread_t* unregistered = vkr_thread_new("loose", 1, 0, &ReportSelf, &seen);
    ASSERT_NE(nullptr, unregistered);
    EXPECT_EQ(0, vkr_thread_join(unregistered, nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("vkr_thread_new: Assertion 'NULL != p_thread_list' failed")) << err;
}

TEST(PalSockets, LocalPairNonBlockingAndCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(0, vkr_socketpair(AF_INET, SOCK_STREAM, 0, fds));
    // Without this the first receive would block for good, because nothing has been sent yet.
    ASSERT_EQ(0, vkr_setnonblocking(fds[0]));
    char c;
    EXPECT_EQ(-1, vkr_recv(fds[0], &c, 1, 0)) << "nothing to read: would block";
    // errno is read right after the failed call, before another call can replace it.
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(1, vkr_send(fds[1], "k", 1, 0));
    EXPECT_EQ(1, vkr_recv(fds[0], &c, 1, 0));
    EXPECT_EQ('k', c);
    ASSERT_EQ(0, vkr_closeonexec(fds[0]));
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    struct sockaddr_storage addr;
    // The length goes in as the size of the buffer and comes out as the size of the address.
    // sockaddr_storage has room for an address of either family.
    vkr_socklen_t len = sizeof(addr);
    ASSERT_EQ(0, vkr_getsockname(fds[0], (struct sockaddr*)&addr, &len));
    EXPECT_EQ(AF_UNIX, addr.ss_family) << "an Internet pair is served locally";
    vkr_closesocket(fds[0]);
    vkr_closesocket(fds[1]);
    // The descriptor number is closed by now, so the call must fail. This holds only as long as
    // nothing else in the process has opened a descriptor that reuses the number.
    EXPECT_EQ(-1, vkr_closeonexec(fds[0]));
}

// Each thread converts its own time again and again; a shared buffer would
// hand one thread another's result.
TEST(PalTimeThreads, ConversionsFromManyThreadsKeepTheirOwnResults)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            // Each thread gets its own time: thread 0 has hour 0 of 1 January 1971, thread 1 has
            // hour 1 of 1 January 1972. The hours 0 to 3 differ in all four threads, so another
            // thread's result is noticed even where the years are equal.
            vkr_time_t secs = 86400 * 365 * (t + 1) + 3600 * t;
            vkr_timeval_t tv = {secs, 0};
            char want[32];
            struct tm ref;
            // The references come from the C library's re-entrant calls, which write into this
            // thread's own variables. ctime_r needs at least 26 bytes, so 32 are enough.
            gmtime_r(&secs, &ref);
            ctime_r(&secs, want);
            for (int i = 0; i < 20000; ++i) {
                vkr_tm_t tm;
                // The text is fetched before the other conversion and compared after it, which
                // gives other threads time to overwrite it if the buffer were shared.
                const char* text = vkr_time_ctime(&secs);
                if (vkr_time_gmtime(&tv, &tm) != 0 || tm.tm_year != ref.tm_year || tm.tm_hour != ref.tm_hour ||
                    strcmp(text, want) != 0) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, wrong.load());
}

// Threads off: the loop's thread owns the base; another thread may only wake it.
TEST_F(EventTest, LoopBreakFromAnotherThreadWakesTheWait)
{
    Calls calls;
    // Nothing is sent to the pair in this test, so this event stays pending and gives the loop
    // something to wait for. Its count must still be 0 at the end.
    vkr_event_t* idle = NewEvent(m_pair[0], VKR_EV_READ | VKR_EV_PERSIST, &Calls::Record, &calls);
    ASSERT_EQ(0, vkr_event_add(idle, nullptr));
    CWatchdog dog(5000, FailAndExit("loop woken by another thread", 5000));
    std::thread breaker([this] {
        // The break is requested only after the loop has marked itself as running. That mark
        // doesn't prove that it is already asleep, so the 20 ms below make it likely that the
        // break meets a real wait.
        while (!__atomic_load_n(&m_base->running_loop, __ATOMIC_ACQUIRE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vkr_event_base_loopbreak(m_base);
    });
    EXPECT_EQ(0, vkr_event_dispatch(kName)) << "woken with no event of its own ready";
    breaker.join();
    EXPECT_EQ(0, calls.count);
    vkr_event_delete(idle);
}

class ThreadedEventTest : public EventTest {
protected:
    // The tests on this fixture need the base to have a lock, which the first one checks before it
    // starts a second thread.
    ThreadedEventTest() : EventTest(true) {}
};

struct CrossThread {
    vkr_event_base_t* base;
    std::atomic<int> fired{0};
    static void Fired(vkr_i32_t, vkr_i16_t, void* arg)
    {
        auto* c = static_cast<CrossThread*>(arg);
        // The increment returns the new value, so exactly one call sees 2 and stops the loop. It
        // doesn't matter which of the two events fires first.
        if (++c->fired == 2) {
            vkr_event_base_loopbreak(c->base);
        }
    }
};

// Threads on: another thread adds events to the running base under its lock,
// and the wake-up makes the sleeping loop see them.
TEST_F(ThreadedEventTest, EventsAddedFromAnotherThreadRunOnTheLoop)
{
    // These are checked first because adding events from another thread without the base lock
    // would race with the running loop.
    ASSERT_TRUE(vkr_event_is_using_threads());
    ASSERT_NE(nullptr, m_base->p_thread_base_lock);
    Calls idleCalls;
    vkr_event_t* idle = NewEvent(m_pair[0], VKR_EV_READ | VKR_EV_PERSIST, &Calls::Record, &idleCalls);
    ASSERT_EQ(0, vkr_event_add(idle, nullptr));
    CrossThread cross;
    cross.base = m_base;
    // Both events are created before the second thread starts, which then only adds them. The
    // timer has no descriptor and can fire only by its time-out.
    vkr_event_t* timer = NewEvent(-1, 0, &CrossThread::Fired, &cross);
    // A socket end with an empty send buffer is writable at once, so this event is ready as soon
    // as it is added. The callback sends nothing, which keeps the idle reader at the other end
    // quiet.
    vkr_event_t* reader = NewEvent(m_pair[1], VKR_EV_WRITE, &CrossThread::Fired, &cross);
    CWatchdog dog(5000, FailAndExit("threaded loop", 5000));
    std::thread adder([&] {
        while (!__atomic_load_n(&m_base->running_loop, __ATOMIC_ACQUIRE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        vkr_timeval_t soon = {0, 1000};
        vkr_event_add(timer, &soon);
        vkr_event_add(reader, nullptr);
    });
    // The loop ends only after both callbacks have run. If the added events did not wake it, it
    // would sleep on until the watchdog steps in.
    EXPECT_EQ(0, vkr_event_dispatch(kName));
    adder.join();
    EXPECT_EQ(2, cross.fired.load());
    EXPECT_EQ(0, idleCalls.count);
    vkr_event_delete(idle);
    vkr_event_delete(timer);
    vkr_event_delete(reader);
}

}  // namespace

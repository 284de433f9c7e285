// Event loops with real sockets, timers and signals on one thread.
#include "EventFixture.h"

#include <qg_testing/Watchdog.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/resource.h>

namespace {

using qg_testing::CWatchdog;
using qg_testing::FailAndExit;

// A timer added with this timeout is due at once, so the next turn serves it.
const vkr_timeval_t kZero = {0, 0};

TEST_F(EventTest, BasesAreNamedOnceAndBounded)
{
    EXPECT_EQ(nullptr, vkr_event_new_base(kName)) << "a used name";
    EXPECT_EQ(m_base, vkr_event_base_get_only(kName));
    // Pins the length limit of a base name from both sides: 73 characters are accepted, 74 are
    // refused.
    std::string longest(73, 'n');
    std::string tooLong(74, 'n');
    EXPECT_EQ(nullptr, vkr_event_new_base(tooLong.c_str()));
    vkr_event_base_t* other = vkr_event_new_base(longest.c_str());
    ASSERT_NE(nullptr, other);
    EXPECT_STREQ(longest.c_str(), vkr_event_get_basename(other));
    vkr_event_delete_base(longest.c_str());
    EXPECT_EQ(nullptr, vkr_event_base_get_only(longest.c_str()));
    EXPECT_EQ(-1, vkr_event_dispatch("no such base"));
    // The base holds its own wake-up event from the start. It does not count as work, or this
    // dispatch would block for ever instead of returning 1.
    EXPECT_EQ(1, vkr_event_dispatch(kName)) << "only internal events: nothing to wait for";
}

TEST_F(EventTest, OneShotTimerFiresOnceAndIsForgotten)
{
    Calls calls;
    // Descriptor -1 with no kinds makes a pure timer.
    vkr_event_t* ev = NewEvent(-1, 0, &Calls::Record, &calls);
    vkr_timeval_t tv = {0, 20000};
    ASSERT_EQ(0, vkr_event_add(ev, &tv));
    vkr_timeval_t expiry;
    // The result holds those of the asked kinds that are really pending: READ is asked for too but
    // was not added, so TIMEOUT comes back alone.
    EXPECT_EQ(VKR_EV_TIMEOUT, vkr_event_pending(ev, VKR_EV_TIMEOUT | VKR_EV_READ, &expiry));
    // A clock counting from boot would need over 31 years of uptime to pass 1000000000 seconds, so
    // this tells the two clocks apart.
    EXPECT_GT(expiry.tv_sec, 1000000000) << "pending gives a wall-clock expiry";
    // A loop that fails to return would hang the whole run, so a watchdog limits it to 5 seconds.
    CWatchdog dog(5000, FailAndExit("one-shot timer loop", 5000));
    EXPECT_EQ(1, vkr_event_dispatch(kName)) << "after the timer nothing is left to wait for";
    EXPECT_EQ(1, calls.count);
    EXPECT_EQ(VKR_EV_TIMEOUT, calls.what);
    EXPECT_EQ(0, vkr_event_pending(ev, VKR_EV_TIMEOUT, nullptr));
    // The internal wake-up event is still in place but is not part of this count.
    EXPECT_EQ(0, m_base->event_count);
    vkr_event_delete(ev);
}

// Remembers when each call came and breaks the loop at the third.
struct Ticks {
    vkr_event_base_t* base;
    std::vector<std::chrono::steady_clock::time_point> at;
    static void Tick(vkr_i32_t, vkr_i16_t, void* arg)
    {
        auto* t = static_cast<Ticks*>(arg);
        t->at.push_back(std::chrono::steady_clock::now());
        if (t->at.size() == 3) {
            vkr_event_base_loopbreak(t->base);
        }
    }
};

// Three calls of a 40 ms timer are timed, then the loop is broken from inside the third.
TEST_F(EventTest, PersistentTimerRepeatsEveryPeriodUntilDeleted)
{
    Ticks ticks{m_base, {}};
    vkr_event_t* ev = NewEvent(-1, VKR_EV_PERSIST, &Ticks::Tick, &ticks);
    vkr_timeval_t period = {0, 40000};
    // Taken before the add, so the first gap cannot come out shorter than the timer's own wait.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, vkr_event_add(ev, &period));
    CWatchdog dog(5000, FailAndExit("persistent timer loop", 5000));
    // 0 means that the loop was stopped while events remained; 1, further down, means that it ran
    // out of events.
    EXPECT_EQ(0, vkr_event_dispatch(kName));
    ASSERT_EQ(3u, ticks.at.size());
    std::chrono::steady_clock::time_point previous = start;
    for (auto at : ticks.at) {
        // The bound is 35 ms for a 40 ms period, which leaves 5 ms for rounding and for the
        // difference between the clocks. There is no upper bound, since a loaded machine may
        // deliver late.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(at - previous).count(), 35)
            << "a call before its period was up";
        previous = at;
    }
    // Breaking the loop does not disarm a persistent timer; it takes the vkr_event_del below.
    EXPECT_EQ(VKR_EV_TIMEOUT, vkr_event_pending(ev, VKR_EV_TIMEOUT, nullptr)) << "still armed";
    ASSERT_EQ(0, vkr_event_del(ev));
    EXPECT_EQ(1, vkr_event_dispatch(kName)) << "deleted: nothing left";
    vkr_event_delete(ev);
}

TEST_F(EventTest, DispatchTimeEndsTheLoopBeforeALaterTimer)
{
    Calls calls;
    vkr_event_t* ev = NewEvent(-1, VKR_EV_PERSIST, &Calls::Record, &calls);
    vkr_timeval_t period = {2, 0};
    vkr_timeval_t limit = {0, 100000};
    ASSERT_EQ(0, vkr_event_add(ev, &period));
    ASSERT_EQ(0, vkr_event_set_dispatch_time(kName, &limit));
    // The watchdog's 1.5 s lies between the 0.1 s limit and the 2 s period, so a loop that ignored
    // the limit and waited for the timer would be caught.
    CWatchdog dog(1500, FailAndExit("loop with a 0.1 s dispatch time", 1500));
    // 0 and not 1, because the timer is still armed when the time is up.
    EXPECT_EQ(0, vkr_event_dispatch(kName));
    EXPECT_EQ(0, calls.count);
    vkr_event_delete(ev);
    EXPECT_EQ(-1, vkr_event_set_dispatch_time("unknown", &limit));
}

// Both timers expire in the same turn, and whichever runs first breaks the loop. The other stays
// on the active queue, which the count of 1 shows, and must not be lost.
TEST_F(EventTest, LoopBreakFromACallbackStopsTheTurn)
{
    Calls calls;
    calls.breakBase = m_base;
    vkr_event_t* a = NewEvent(-1, 0, &Calls::Record, &calls);
    vkr_event_t* b = NewEvent(-1, 0, &Calls::Record, &calls);
    vkr_event_add(a, &kZero);
    vkr_event_add(b, &kZero);
    CWatchdog dog(5000, FailAndExit("loop broken from a callback", 5000));
    EXPECT_EQ(0, vkr_event_dispatch(kName));
    EXPECT_EQ(1, calls.count) << "the second expired timer waits for the next loop";
    EXPECT_EQ(1, m_base->event_count_active);
    // Without this the second callback would break the loop again and the dispatch would not
    // return 1.
    calls.breakBase = nullptr;
    EXPECT_EQ(1, vkr_event_dispatch(kName));
    EXPECT_EQ(2, calls.count);
    vkr_event_delete(a);
    vkr_event_delete(b);
}

struct ReadOnce {
    Calls calls;
    int fd;
    // Takes the byte off the socket, so a level-triggered backend does not report the same data
    // again in the next turn.
    static void Drain(vkr_i32_t fd, vkr_i16_t what, void* arg)
    {
        char buf[16];
        (void)!read(fd, buf, sizeof(buf));
        Calls::Record(fd, what, &static_cast<ReadOnce*>(arg)->calls);
    }
};

// Two events share one descriptor, and each must be called with its own kind only, not with the
// combined READ and WRITE result of the backend.
TEST_F(EventTest, ReadAndWriteInterestOnOneDescriptor)
{
    ReadOnce r;
    Calls w;
    vkr_event_t* rev = NewEvent(m_pair[0], VKR_EV_READ | VKR_EV_PERSIST, &ReadOnce::Drain, &r);
    vkr_event_t* wev = NewEvent(m_pair[0], VKR_EV_WRITE | VKR_EV_PERSIST, &Calls::Record, &w);
    ASSERT_EQ(0, vkr_event_add(rev, nullptr));
    ASSERT_EQ(0, vkr_event_add(wev, nullptr));
    // A fresh socket is writable at once; with this byte waiting it is readable too, so a single
    // turn serves both events.
    ASSERT_EQ(1, write(m_pair[1], "x", 1));
    CWatchdog dog(5000, FailAndExit("read/write loop", 5000));
    EXPECT_EQ(0, vkr_event_dispatch_once(kName));
    EXPECT_EQ(1, r.calls.count);
    EXPECT_EQ(VKR_EV_READ, r.calls.what);
    EXPECT_EQ(1, w.count);
    EXPECT_EQ(VKR_EV_WRITE, w.what);

    // Without its read interest the descriptor is watched for writing only.
    ASSERT_EQ(0, vkr_event_del(rev));
    // Data is waiting again but nobody asks for it: the read count stays at 1 while the write
    // count goes to 2.
    ASSERT_EQ(1, write(m_pair[1], "y", 1));
    EXPECT_EQ(0, vkr_event_dispatch_once(kName));
    EXPECT_EQ(1, r.calls.count);
    EXPECT_EQ(2, w.count);
    vkr_event_delete(rev);
    vkr_event_delete(wev);
}

// Priority 0 is served first; one queue per turn.
struct Ordered {
    std::vector<int>* order;
    int id;
    int refusal = 0;  // what a priority change gave while this one ran
    static void Run(vkr_i32_t, vkr_i16_t, void* arg)
    {
        auto* o = static_cast<Ordered*>(arg);
        o->order->push_back(o->id);
        // Tried from inside a callback to learn whether active events block the change. The result
        // is kept for the test body to check.
        o->refusal = vkr_event_set_base_priorities(EventTest::kName, 2);
    }
};

TEST_F(EventTest, PrioritiesOrderTheTurns)
{
    // The number of priorities has bounds at both ends: 0 and 256 are refused, 3 is accepted
    // below.
    EXPECT_EQ(-1, vkr_event_set_base_priorities(kName, 256));
    EXPECT_EQ(-1, vkr_event_set_base_priorities(kName, 0));
    EXPECT_EQ(-1, vkr_event_set_base_priorities("unknown", 3));
    ASSERT_EQ(0, vkr_event_set_base_priorities(kName, 3));
    std::vector<int> order;
    Ordered low{&order, 1}, high{&order, 0};
    vkr_event_t* lowEv = NewEvent(-1, 0, &Ordered::Run, &low);
    vkr_event_t* highEv = NewEvent(-1, 0, &Ordered::Run, &high);
    // With 3 priorities the default is 3 / 2 = 1, the middle queue.
    EXPECT_EQ(1, lowEv->pri) << "bound events default to n / 2";
    // Valid priorities run from 0 to 2 here, so 3 is one too many.
    EXPECT_EQ(-1, vkr_event_set_priority(highEv, 3));
    ASSERT_EQ(0, vkr_event_set_priority(highEv, 0));
    // Expiry order alone would give {1, 0}; the expected {0, 1} can therefore come only from the
    // priorities.
    vkr_event_add(lowEv, &kZero);  // added first, expires first
    vkr_event_add(highEv, &kZero);
    CWatchdog dog(5000, FailAndExit("priority loop", 5000));
    // Each turn serves one queue, yet a single non-blocking dispatch runs both events: it goes on
    // while active ones remain.
    EXPECT_EQ(1, vkr_event_dispatch_nonblock(kName)) << "both ran: nothing left";
    EXPECT_EQ((std::vector<int>{0, 1}), order);
    EXPECT_EQ(-1, high.refusal) << "refused while the other event is active";
    // The event whose callback is running no longer counts as active, so the last one may change
    // the number of priorities.
    EXPECT_EQ(0, low.refusal) << "nothing active any more";
    vkr_event_delete(lowEv);
    vkr_event_delete(highEv);
}

TEST_F(EventTest, AddByNameAndOneShotEvents)
{
    Calls calls;
    vkr_event_t* ev = vkr_event_new();
    vkr_event_set(ev, -1, 0, &Calls::Record, &calls);
    EXPECT_EQ(-1, vkr_event_add_ex(kName, nullptr, nullptr));
    // The return value is 0 even though the base does not exist, so p_base is what shows whether
    // the event was bound. The plain add on the next lines then fails for lack of a base.
    EXPECT_EQ(0, vkr_event_add_ex("unknown", ev, &kZero));
    EXPECT_EQ(nullptr, ev->p_base) << "an unknown base leaves the event unbound";
    EXPECT_EQ(-1, vkr_event_add(ev, &kZero));
    EXPECT_EQ(0, vkr_event_add_ex(kName, ev, &kZero));
    EXPECT_EQ(m_base, ev->p_base);

    Calls onceCalls;
    // A one-shot record cannot wait for a signal, and PERSIST alone is refused as well. Together
    // with READ, as below, PERSIST is accepted but the record still fires once.
    EXPECT_EQ(-1, vkr_event_base_once(m_base, -1, VKR_EV_SIGNAL, &Calls::Record, &onceCalls, nullptr));
    EXPECT_EQ(-1, vkr_event_base_once(m_base, -1, VKR_EV_PERSIST, &Calls::Record, &onceCalls, nullptr));
    // A null timeout with TIMEOUT means at once, not never: the dispatch below ends with this
    // record served.
    ASSERT_EQ(0, vkr_event_base_once(m_base, -1, VKR_EV_TIMEOUT, &Calls::Record, &onceCalls, nullptr));
    // Record does not read this byte, so the descriptor stays readable. A record that really
    // persisted would fire again and again, and the count would pass 2.
    ASSERT_EQ(1, write(m_pair[1], "r", 1));
    ASSERT_EQ(0, vkr_event_base_once(m_base, m_pair[0], VKR_EV_READ | VKR_EV_PERSIST, &Calls::Record, &onceCalls,
                                     nullptr));
    CWatchdog dog(5000, FailAndExit("one-shot loop", 5000));
    EXPECT_EQ(1, vkr_event_dispatch(kName));
    EXPECT_EQ(1, calls.count);
    EXPECT_EQ(2, onceCalls.count) << "each one-shot record fired once (and was freed)";
    vkr_event_delete(ev);
}

// Time went backwards by D between turns: every expiry moves D earlier.
TEST_F(EventTest, ClockJumpBackShiftsEveryExpiry)
{
    vkr_event_t a, b;
    for (vkr_event_t* ev : {&a, &b}) {
        // These events live on the stack and go through the inner ev_ functions, which work on the
        // base directly.
        vkr_event_ev_set(ev, -1, 0, &Calls::Record, nullptr);
        vkr_event_ev_base_set(m_base, ev);
    }
    vkr_timeval_t fifteen = {15, 0}, twenty = {20, 5};
    // The cached time stands in for the clock, so the adds below give exact expiries: a at 1020 s
    // and 5 µs, b at 1015 s.
    m_base->tv_cache = {1000, 0};
    vkr_event_ev_add(&a, &twenty);
    vkr_event_ev_add(&b, &fifteen);
    // The last turn is said to have been at 1010 while the clock now reads 1000, so D is 10: a
    // moves from 1020 to 1010 and b from 1015 to 1005.
    m_base->event_tv = {1010, 0};
    vkr_event_base_timeout_correct(m_base);
    EXPECT_EQ(1010, a.timeout.tv_sec);
    EXPECT_EQ(5, a.timeout.tv_usec);
    EXPECT_EQ(1005, b.timeout.tv_sec);
    EXPECT_EQ(&b, vkr_event_min_heap_top(m_base->p_timeheap)) << "order kept";
    // The remembered time follows the clock, or the next turn would apply the same jump again.
    EXPECT_EQ(1000, m_base->event_tv.tv_sec);

    vkr_timeval_t tv, *tv_p;
    vkr_event_base_timeout_next(m_base, &tv, &tv_p);
    ASSERT_EQ(&tv, tv_p);
    // The wait runs to the earliest expiry: 1005 - 1000 = 5 seconds.
    EXPECT_EQ(5, tv.tv_sec);
    // The events must leave the heap before the function ends, as the base outlives their stack
    // memory.
    vkr_event_ev_del(&a);
    vkr_event_ev_del(&b);
    vkr_event_base_timeout_next(m_base, &tv, &tv_p);
    EXPECT_EQ(nullptr, tv_p) << "no timer: no limit";
    // Removes the made-up time before TearDown works on the base.
    m_base->tv_cache = {0, 0};
}

// Descriptors at or above 1024 are served by the select backend.
TEST_F(EventTest, ReadEventOnADescriptorAbove1024)
{
    struct rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    // dup2 to 1500 fails unless the limit on open files is higher than that. Raising the hard
    // limit as well needs privileges, so it is done only when it is below 2048.
    if (lim.rlim_cur < 2048) {
        lim.rlim_cur = 2048;
        if (lim.rlim_max < 2048) {
            lim.rlim_max = 2048;
        }
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim)) << strerror(errno);
    }
    // The cast relies on select being the backend that a new base gets by default.
    auto* sop = static_cast<vkr_event_selectop*>(m_base->p_evbase);
    ASSERT_LT(sop->event_maxfd, 64);
    // The set size is in bytes: 8 bytes hold 64 descriptors, which covers a highest descriptor
    // below 64.
    EXPECT_EQ(8, sop->event_fdsz);
    // dup2 gives the same socket a chosen high number, so a write to m_pair[1] makes the copy
    // readable as well.
    int mid = dup2(m_pair[0], 1000);
    ASSERT_EQ(1000, mid);
    vkr_event_t* midEv = NewEvent(mid, VKR_EV_READ, &Calls::Record, nullptr);
    ASSERT_EQ(0, vkr_event_add(midEv, nullptr));
    // Descriptor 1000 needs 1001 bits, or 126 bytes: 8 doubles through 16, 32 and 64 to 128.
    EXPECT_EQ(128, sop->event_fdsz) << "doubled until descriptor 1000 fits";
    EXPECT_EQ(1000, sop->event_maxfd);
    vkr_event_delete(midEv);
    close(mid);

    // 1500 lies beyond what a standard fd_set of 1024 bits can hold, so the sets have to be
    // allocated by size. 1501 bits take 188 bytes, and 128 doubles once more to 256.
    int high = dup2(m_pair[0], 1500);
    ASSERT_EQ(1500, high);
    ReadOnce r;
    vkr_event_t* ev = NewEvent(high, VKR_EV_READ, &ReadOnce::Drain, &r);
    ASSERT_EQ(0, vkr_event_add(ev, nullptr));
    EXPECT_EQ(256, sop->event_fdsz);
    ASSERT_EQ(1, write(m_pair[1], "z", 1));
    CWatchdog dog(5000, FailAndExit("loop on descriptor 1500", 5000));
    EXPECT_EQ(1, vkr_event_dispatch(kName));
    EXPECT_EQ(1, r.calls.count);
    EXPECT_EQ(VKR_EV_READ, r.calls.what);
    // The event goes before its descriptor is closed, so the backend does not wait on a closed
    // number.
    vkr_event_delete(ev);
    close(high);
}

struct SignalCalls {
    Calls calls;
    int sig;
};

// Does nothing; its address lets the next tests recognise their own handler.
void Marker(int) {}

// With a null new action, sigaction only reports the present one, so looking does not disturb the
// handler.
void (*CurrentHandler(int sig))(int)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

TEST_F(EventTest, CaughtSignalsEachCallTheirEvent)
{
    Calls calls;
    // For signal events the descriptor argument carries the signal number.
    vkr_event_t* ev = NewEvent(SIGTERM, VKR_EV_SIGNAL | VKR_EV_PERSIST, &Calls::Record, &calls);
    ASSERT_EQ(0, vkr_event_add(ev, nullptr));
    // The event was added first, so the library's handler is in place and SIGTERM does not end the
    // process. The signals are raised before the loop runs, so they have to be counted and not
    // just flagged.
    raise(SIGTERM);
    raise(SIGTERM);
    raise(SIGTERM);
    CWatchdog dog(5000, FailAndExit("signal loop", 5000));
    EXPECT_EQ(0, vkr_event_dispatch_once(kName));
    EXPECT_EQ(3, calls.count) << "three signals before the turn: three calls";
    EXPECT_EQ(VKR_EV_SIGNAL, calls.what);
    vkr_event_delete(ev);
}

TEST_F(EventTest, SignalHandlerRestoredWithTheLastEvent)
{
    // A known handler is installed first, so that restoring it can be told from falling back to
    // the default. saved keeps what the process had before and is put back at the end.
    struct sigaction mine = {};
    mine.sa_handler = Marker;
    struct sigaction saved;
    ASSERT_EQ(0, sigaction(SIGUSR1, &mine, &saved));

    vkr_event_t* first = NewEvent(SIGUSR1, VKR_EV_SIGNAL, &Calls::Record, nullptr);
    vkr_event_t* second = NewEvent(SIGUSR1, VKR_EV_SIGNAL, &Calls::Record, nullptr);
    ASSERT_EQ(0, vkr_event_add(first, nullptr));
    void (*library)(int) = CurrentHandler(SIGUSR1);
    EXPECT_NE(&Marker, library);
    ASSERT_EQ(0, vkr_event_add(second, nullptr));
    // The second event on the same signal must not save the handler again: it would record the
    // library's own as the one to restore.
    EXPECT_EQ(library, CurrentHandler(SIGUSR1));
    vkr_event_del(first);
    EXPECT_EQ(library, CurrentHandler(SIGUSR1)) << "one event still wants it";
    vkr_event_del(second);
    // No event wants any signal now, so the previous handler comes back at once.
    EXPECT_EQ(&Marker, CurrentHandler(SIGUSR1));

    // A number that lost its events keeps the library's handler while another
    // number still has events, until the base goes.
    vkr_event_t* term = NewEvent(SIGUSR1, VKR_EV_SIGNAL, &Calls::Record, nullptr);
    vkr_event_t* usr2 = NewEvent(SIGUSR2, VKR_EV_SIGNAL, &Calls::Record, nullptr);
    ASSERT_EQ(0, vkr_event_add(term, nullptr));
    ASSERT_EQ(0, vkr_event_add(usr2, nullptr));
    // Unlike above, SIGUSR2 still has an event, so the handler of SIGUSR1 is not given back yet.
    vkr_event_del(term);
    EXPECT_EQ(library, CurrentHandler(SIGUSR1));
    // The events are freed while their base still exists; the base is then destroyed early to see
    // the handler return.
    vkr_event_delete(term);
    vkr_event_delete(usr2);
    vkr_event_delete(first);
    vkr_event_delete(second);
    vkr_event_delete_base(kName);
    EXPECT_EQ(&Marker, CurrentHandler(SIGUSR1)) << "restored when the base is destroyed";
    // TearDown deletes a base of this name, so a new one takes the place of the destroyed one.
    m_base = vkr_event_new_base(kName);
    sigaction(SIGUSR1, &saved, nullptr);
}

TEST_F(EventTest, PollBackendServesTheLoop)
{
    // The variable is read when the backend opens, so it has to be set before the switch and
    // removed before the second try.
    setenv("EVENT_NOPOLL", "1", 1);
    EXPECT_EQ(nullptr, SwitchBackend(&vkr_event_poll_type)) << "EVENT_NOPOLL refuses poll";
    unsetenv("EVENT_NOPOLL");
    ASSERT_NE(nullptr, SwitchBackend(&vkr_event_poll_type));

    ReadOnce first, second;
    Calls writable;
    vkr_event_t* a = NewEvent(m_pair[0], VKR_EV_READ | VKR_EV_PERSIST, &ReadOnce::Drain, &first);
    vkr_event_t* b = NewEvent(m_other[0], VKR_EV_READ | VKR_EV_PERSIST, &ReadOnce::Drain, &second);
    // Not persistent, so it is served in the first turn and gone by the second, although the
    // socket stays writable.
    vkr_event_t* w = NewEvent(m_other[0], VKR_EV_WRITE, &Calls::Record, &writable);
    ASSERT_EQ(0, vkr_event_add(a, nullptr));
    ASSERT_EQ(0, vkr_event_add(b, nullptr));
    ASSERT_EQ(0, vkr_event_add(w, nullptr));
    CWatchdog dog(5000, FailAndExit("poll loop", 5000));
    // Only the other pair gets data, so a call for the first would mean that poll results were
    // matched to the wrong slot.
    ASSERT_EQ(1, write(m_other[1], "p", 1));
    EXPECT_EQ(0, vkr_event_dispatch_nonblock(kName));
    EXPECT_EQ(0, first.calls.count);
    EXPECT_EQ(1, second.calls.count);
    EXPECT_EQ(1, writable.count);
    // Freeing an early slot moves the last one into it; both still work.
    vkr_event_del(a);
    ASSERT_EQ(1, write(m_other[1], "q", 1));
    ASSERT_EQ(1, write(m_pair[1], "q", 1));
    // Both sockets have data, but the event on m_pair[0] is gone: its count stays at 0 while the
    // moved slot goes from 1 to 2.
    EXPECT_EQ(0, vkr_event_dispatch_nonblock(kName));
    EXPECT_EQ(0, first.calls.count);
    EXPECT_EQ(2, second.calls.count);
    vkr_event_delete(a);
    vkr_event_delete(b);
    vkr_event_delete(w);
}

TEST_F(EventTest, EpollActivatesReadAndWriteWithEdgeTrigger)
{
    ASSERT_NE(nullptr, SwitchBackend(&vkr_event_epoll_type));
    EXPECT_STREQ("epoll (with changelist)", vkr_event_base_get_iotype(m_base)->p_name);
    ReadOnce readable;
    Calls writable;
    vkr_event_t* r = NewEvent(m_pair[0], VKR_EV_READ | VKR_EV_ET, &ReadOnce::Drain, &readable);
    vkr_event_t* w = NewEvent(m_other[0], VKR_EV_WRITE | VKR_EV_ET, &Calls::Record, &writable);
    ASSERT_EQ(0, vkr_event_add(r, nullptr));
    ASSERT_EQ(0, vkr_event_add(w, nullptr));
    // Three changes: the wake-up descriptor, the read event and the write event. None has reached
    // epoll yet.
    EXPECT_EQ(3, m_base->changelist.n_changes) << "the wake-up pair's and ours, batched until the wait";
    ASSERT_EQ(1, write(m_pair[1], "e", 1));
    CWatchdog dog(5000, FailAndExit("epoll loop", 5000));
    EXPECT_EQ(1, vkr_event_dispatch(kName));
    // The wait handed over the first three. Both events were one-shot, and their two removals are
    // now queued for a wait that has not come.
    EXPECT_EQ(2, m_base->changelist.n_changes) << "the one-shot events' removals wait for the next wait";
    // The edge-trigger bit is passed on to the callback along with the kind, so comparing with
    // READ alone would fail.
    EXPECT_EQ(VKR_EV_READ | VKR_EV_ET, readable.calls.what);
    EXPECT_EQ(VKR_EV_WRITE | VKR_EV_ET, writable.what);
    vkr_event_delete(r);
    vkr_event_delete(w);
}

// Re-opening the backend maps every inserted event again and keeps the wake-up pair.
TEST_F(EventTest, RenewedBaseServesItsEventsAgain)
{
    ReadOnce r;
    vkr_event_t* ev = NewEvent(m_pair[0], VKR_EV_READ | VKR_EV_PERSIST, &ReadOnce::Drain, &r);
    ASSERT_EQ(0, vkr_event_add(ev, nullptr));
    // Renewed after the add, so the event has to be carried over to the new backend without a
    // second add.
    ASSERT_EQ(0, vkr_event_base_renew(m_base));
    EXPECT_NE(-1, m_base->notify_fd[0]);
    // The wake-up event must still be inserted, or other threads could no longer interrupt the
    // wait.
    EXPECT_TRUE(m_base->th_notify.flags & VKR_EVENT_QUEUE_INSERTED);
    ASSERT_EQ(1, write(m_pair[1], "n", 1));
    CWatchdog dog(5000, FailAndExit("loop after renew", 5000));
    EXPECT_EQ(0, vkr_event_dispatch_once(kName));
    EXPECT_EQ(1, r.calls.count);
    vkr_event_delete(ev);
}

// Events the user still holds when their base goes: they are taken off it
// and can be freed afterwards without touching the dead base.
TEST_F(EventTest, EventsOutliveTheirBase)
{
    // Covers four states at once: waiting for a timer, waiting for a descriptor with a timeout,
    // already active, and a one-shot record owned by the base.
    Calls calls;
    vkr_event_t* timer = NewEvent(-1, 0, &Calls::Record, &calls);
    vkr_event_t* reader = NewEvent(m_pair[0], VKR_EV_READ, &Calls::Record, &calls);
    vkr_event_t* active = NewEvent(-1, 0, &Calls::Record, &calls);
    vkr_timeval_t later = {60, 0};
    ASSERT_EQ(0, vkr_event_add(timer, &later));
    ASSERT_EQ(0, vkr_event_add(reader, &later));
    // Made active directly, without an add, so it sits on the active queue alone when the base
    // goes.
    vkr_event_ev_active(active, VKR_EV_TIMEOUT, 1);
    // The caller gets no handle for this record, so deleting the base is the last chance to free
    // it.
    ASSERT_EQ(0, vkr_event_base_once(m_base, -1, VKR_EV_TIMEOUT, &Calls::Record, &calls, &later));
    vkr_event_delete_base(kName);  // ASan reports the one-shot record if it leaked
    for (vkr_event_t* ev : {timer, reader, active}) {
        EXPECT_EQ(nullptr, ev->p_base);
        EXPECT_EQ(0, vkr_event_pending(ev, VKR_EV_TIMEOUT | VKR_EV_READ, nullptr));
        // -1 because there is no base left to remove it from; the delete that follows must still
        // work.
        EXPECT_EQ(-1, vkr_event_del(ev));
        vkr_event_delete(ev);
    }
    // Destroying the base drops the pending and active events without calling them.
    EXPECT_EQ(0, calls.count);
    // Gives TearDown a base to delete.
    m_base = vkr_event_new_base(kName);
}

TEST(EventEpoll, WaitIsCappedAt2100Seconds)
{
    struct Case {
        vkr_timeval_t tv;
        int ms;
    } cases[] = {
        {{3 * 3600, 0}, 2100000}, {{1, 500}, 1001}, {{0, 1000001}, 2100000},
        {{2147483, 0}, 2100000},  {{0, 0}, 0},      {{2100, 0}, 2100000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ms, vkr_event_epoll_timeout_ms(&c.tv)) << c.tv.tv_sec << "." << c.tv.tv_usec;
    }
    // -1 tells epoll_wait to wait without limit, which is what no timeout means.
    EXPECT_EQ(-1, vkr_event_epoll_timeout_ms(nullptr));
}

// Uses no fixture, because the fixture's SetUp would already have initialised the library.
TEST(EventLibrary, InitIsOncePerProcessAndFinalWaitsForBases)
{
    ASSERT_EQ(0, vkr_event_init_ex(VKR_FALSE));
    // The second call succeeds but its thread setting is ignored, as the next check shows.
    EXPECT_EQ(0, vkr_event_init_ex(VKR_TRUE)) << "a second init changes nothing";
    EXPECT_FALSE(vkr_event_is_using_threads());
    ASSERT_NE(nullptr, vkr_event_new_base("one"));
    ASSERT_NE(nullptr, vkr_event_new_base("two"));
    // Two bases exist, so this must leave them and the library alone.
    vkr_event_final();
    EXPECT_NE(nullptr, vkr_event_base_get_only("one")) << "two bases counted: final does nothing";
    vkr_event_delete_base("two");
    vkr_event_final();  // one base left: it goes with the registry
    EXPECT_EQ(nullptr, vkr_event_new_base("three")) << "not initialised any more";
    std::string caption = vkr_version_vkr_event_caption();
    EXPECT_EQ("VKR\xCA\xC2\xBC\xFE\xC4\xA3\xBF\xE9", caption);
    EXPECT_STREQ("v0.1.0.3", vkr_version_vkr_event_ver());
}

}  // namespace

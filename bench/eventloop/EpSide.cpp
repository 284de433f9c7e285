// Our side of the benchmark: one ep_event_base run on this thread.
#include "LoopBench.h"
#include "ep_event.h"
#include "ep_event_base.h"
#include "v4_thread.h"

#include <sys/socket.h>
#include <thread>

namespace {

using PingPong = LoopRun<ep_event_base>;
using TimerRun = LoopRun<ep_event_base>;

// The echo side sends every byte back; the counting side sends the next ping.
int EpEcho(ep_event_st*, int sock, int, void*)
{
    char c;
    if (recv(sock, &c, 1, 0) == 1) send(sock, &c, 1, 0);
    return 0;
}

// A round trip counts when the byte is back. With a limit of 3, the opening send and two sends
// from here make three trips, and the third return leaves the loop. A failed read leaves it too,
// rather than waiting for a byte that won't come.
int EpCount(ep_event_st*, int sock, int, void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    char c;
    if (recv(sock, &c, 1, 0) == 1 && ++p->count < kRoundTrips)
        send(sock, &c, 1, 0);
    else
        p->base->ep_exit(true);
    return 0;
}

// The echo side on its own thread leaves its loop at the byte "q".
int EpEchoUntilQuit(ep_event_st*, int sock, int, void* arg)
{
    char c;
    if (recv(sock, &c, 1, 0) != 1) return 0;
    if (c == 'q')
        static_cast<ep_event_base*>(arg)->ep_exit(true);
    else
        send(sock, &c, 1, 0);
    return 0;
}

// After the last trip it sends "q" before leaving its own loop. Without that byte the echo loop
// would keep waiting and the join in EpThreadPingPong would not return.
int EpCountThenQuit(ep_event_st*, int sock, int, void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    char c;
    if (recv(sock, &c, 1, 0) == 1 && ++p->count < kThreadRoundTrips) {
        send(sock, &c, 1, 0);
        return 0;
    }
    send(sock, "q", 1, 0);
    p->base->ep_exit(true);
    return 0;
}

// Each timer of the batch adds one, and the last to fire ends the loop.
int EpTimerFired(ep_event_st*, int, int, void* arg)
{
    auto* run = static_cast<TimerRun*>(arg);
    if (++run->count == kTimerBatch) run->base->ep_exit(true);
    return 0;
}

ep_event_st* NewReadEvent(int sock, ep_callback_fn cb, void* arg)
{
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, sock, EventPoll::EVENT_READ, cb, arg);
    return ev;
}

// Records the calling thread as the one the base belongs to, so call it on the thread that will
// run ep_loop.
void InitOnThisThread(ep_event_base& base)
{
    base.init();
    base.base_thread_id = v4_curent_thread_id();
}

}  // namespace

// The base closes both sockets when it is destroyed.
double EpPingPong()
{
    // Declared before the base, so it outlives the events that point to it.
    PingPong p;
    socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd);
    ep_event_base base;
    InitOnThisThread(base);
    p.base = &base;
    ep_event_add(NewReadEvent(p.fd[0], &EpCount, &p), &base);
    ep_event_add(NewReadEvent(p.fd[1], &EpEcho, &p), &base);
    BenchClock::time_point start = BenchClock::now();
    send(p.fd[0], "x", 1, 0);
    base.ep_loop();
    return SecondsSince(start);
}

double EpThreadPingPong()
{
    PingPong p;
    socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd);
    ep_event_base echo;
    ep_event_base count;
    echo.init();
    InitOnThisThread(count);
    p.base = &count;
    // Posted: the echo loop registers it at its first turn.
    ep_event_add(NewReadEvent(p.fd[1], &EpEchoUntilQuit, &echo), &echo);
    ep_event_add(NewReadEvent(p.fd[0], &EpCountThenQuit, &p), &count);
    // The thread id is set here, on the thread that runs the loop, which is why echo got only
    // init() above.
    std::thread echoThread([&echo] {
        echo.base_thread_id = v4_curent_thread_id();
        echo.ep_loop();
    });
    BenchClock::time_point start = BenchClock::now();
    send(p.fd[0], "x", 1, 0);
    count.ep_loop();
    // Taken before the join, so the end of the other thread isn't measured.
    double t = SecondsSince(start);
    echoThread.join();
    return t;
}

double EpTimers()
{
    ep_event_base base;
    InitOnThisThread(base);
    BenchClock::time_point start = BenchClock::now();
    for (int round = 0; round < kTimerRounds; ++round) {
        // A fresh count for each batch. The events hold its address, so the loop has to see all of
        // them fire before the round ends.
        TimerRun run;
        run.base = &base;
        // One microsecond: the timers are due almost at once, so the run measures adding and
        // dispatching rather than waiting.
        timeval tv = {0, 1};
        for (int i = 0; i < kTimerBatch; ++i) {
            ep_event_st* ev = ep_event_new();
            ep_event_assign(ev, -1, EventPoll::EVENT_TIMEOUT, &EpTimerFired, &run);
            ep_event_set_timeout(ev, tv);
            ep_event_add(ev, &base);
        }
        base.ep_loop();
    }
    return SecondsSince(start);
}

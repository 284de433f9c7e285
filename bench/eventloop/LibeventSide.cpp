// libevent's side of the benchmark, written the way libevent is used.
#include "LoopBench.h"

#include <event2/event.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using PingPong = LoopRun<event_base>;
using TimerRun = LoopRun<event_base>;

// Sends each byte straight back. A failed or empty read sends nothing, so the other end gets no
// further turn.
void LeEcho(evutil_socket_t sock, short, void*)
{
    char c;
    if (recv(sock, &c, 1, 0) == 1) send(sock, &c, 1, 0);
}

// Counts the byte's returns and sends it on. The return that brings count to kRoundTrips stops the
// loop instead of sending, so no byte is left in flight. A failed read skips the count through the
// short circuit and also stops the loop.
void LeCount(evutil_socket_t sock, short, void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    char c;
    if (recv(sock, &c, 1, 0) == 1 && ++p->count < kRoundTrips)
        send(sock, &c, 1, 0);
    else
        event_base_loopbreak(p->base);
}

void LeEchoUntilQuit(evutil_socket_t sock, short, void* arg)
{
    char c;
    if (recv(sock, &c, 1, 0) != 1) return;
    if (c == 'q')
        event_base_loopbreak(static_cast<event_base*>(arg));
    else
        send(sock, &c, 1, 0);
}

// The last return, or a failed read, ends both loops, each from its own thread: "q" tells
// LeEchoUntilQuit to break the echo base, and this thread breaks only its own.
void LeCountThenQuit(evutil_socket_t sock, short, void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    char c;
    if (recv(sock, &c, 1, 0) == 1 && ++p->count < kThreadRoundTrips) {
        send(sock, &c, 1, 0);
        return;
    }
    send(sock, "q", 1, 0);
    event_base_loopbreak(p->base);
}

// The equality holds once per round, at the last timer, because every round starts with a new
// count of 0.
void LeTimerFired(evutil_socket_t, short, void* arg)
{
    auto* run = static_cast<TimerRun*>(arg);
    if (++run->count == kTimerBatch) event_base_loopbreak(run->base);
}

}  // namespace

double LePingPong()
{
    PingPong p;
    socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd);
    event_base* base = event_base_new();
    p.base = base;
    event* a = event_new(base, p.fd[0], EV_READ | EV_PERSIST, &LeCount, &p);
    event* b = event_new(base, p.fd[1], EV_READ | EV_PERSIST, &LeEcho, &p);
    event_add(a, nullptr);
    event_add(b, nullptr);
    BenchClock::time_point start = BenchClock::now();
    // One byte bounces for the whole run. Sent before the loop starts, it waits in the socket
    // buffer, so the first pass finds fd[1] readable.
    send(p.fd[0], "x", 1, 0);
    event_base_dispatch(base);
    double t = SecondsSince(start);
    event_free(a);
    event_free(b);
    event_base_free(base);
    close(p.fd[0]);
    close(p.fd[1]);
    return t;
}

// Each base is set up before its thread starts and then used by that thread only.
double LeThreadPingPong()
{
    PingPong p;
    socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd);
    event_base* echo = event_base_new();
    event_base* count = event_base_new();
    // Only the counting loop is reached through p; the echo callback gets its base directly as its
    // argument.
    p.base = count;
    event* a = event_new(count, p.fd[0], EV_READ | EV_PERSIST, &LeCountThenQuit, &p);
    event* b = event_new(echo, p.fd[1], EV_READ | EV_PERSIST, &LeEchoUntilQuit, echo);
    event_add(a, nullptr);
    event_add(b, nullptr);
    // Started before the clock is read, so creating the thread is not part of the measured time.
    std::thread echoThread([echo] { event_base_dispatch(echo); });
    BenchClock::time_point start = BenchClock::now();
    send(p.fd[0], "x", 1, 0);
    event_base_dispatch(count);
    double t = SecondsSince(start);
    // The echo loop may still be handling "q" here, so its thread must end before its event and
    // base are freed. The time was taken above and leaves this wait out.
    echoThread.join();
    event_free(a);
    event_free(b);
    event_base_free(echo);
    event_base_free(count);
    close(p.fd[0]);
    close(p.fd[1]);
    return t;
}

double LeTimers()
{
    event_base* base = event_base_new();
    // Unlike in the ping-pong runs, making, arming and freeing the events falls inside the
    // measured time.
    BenchClock::time_point start = BenchClock::now();
    for (int round = 0; round < kTimerRounds; ++round) {
        // The callbacks hold this object's address, which stays valid because the round's events
        // are all freed before it goes out of scope.
        TimerRun run;
        run.base = base;
        timeval tv = {0, 1};
        std::vector<event*> events;
        events.reserve(kTimerBatch);
        for (int i = 0; i < kTimerBatch; ++i) {
            event* ev = evtimer_new(base, &LeTimerFired, &run);
            evtimer_add(ev, &tv);
            events.push_back(ev);
        }
        event_base_dispatch(base);
        for (event* ev : events) event_free(ev);
    }
    double t = SecondsSince(start);
    event_base_free(base);
    return t;
}

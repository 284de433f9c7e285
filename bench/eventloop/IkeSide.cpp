// The IKE library's event loop (select backend, no base locks, as the
// library runs it): named bases, each loop on the thread that dispatches it.
#include "LoopBench.h"

#include "event/vkr_event.h"
#include "pal/vkr_socket.h"

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using PingPong = LoopRun<vkr_event_base_t>;
using TimerRun = LoopRun<vkr_event_base_t>;

void IkeEcho(vkr_i32_t sock, vkr_i16_t, void*)
{
    char c;
    if (recv(sock, &c, 1, 0) == 1) send(sock, &c, 1, 0);
}

// Counts a trip when the byte returns and sends the next one only below the limit. The last
// return, or a failed read, breaks the loop.
void IkeCount(vkr_i32_t sock, vkr_i16_t, void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    char c;
    if (recv(sock, &c, 1, 0) == 1 && ++p->count < kRoundTrips)
        send(sock, &c, 1, 0);
    else
        vkr_event_base_loopbreak(p->base);
}

// arg is the echo base itself, not the run record. The "q" is consumed without an answer, as the
// other side has stopped reading by then.
void IkeEchoUntilQuit(vkr_i32_t sock, vkr_i16_t, void* arg)
{
    char c;
    if (recv(sock, &c, 1, 0) != 1) return;
    if (c == 'q')
        vkr_event_base_loopbreak(static_cast<vkr_event_base_t*>(arg));
    else
        send(sock, &c, 1, 0);
}

// The "q" goes out on both ways of ending, a reached limit or a failed read, so that the echo
// thread leaves its loop and can be joined.
void IkeCountThenQuit(vkr_i32_t sock, vkr_i16_t, void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    char c;
    if (recv(sock, &c, 1, 0) == 1 && ++p->count < kThreadRoundTrips) {
        send(sock, &c, 1, 0);
        return;
    }
    send(sock, "q", 1, 0);
    vkr_event_base_loopbreak(p->base);
}

void IkeTimerFired(vkr_i32_t, vkr_i16_t, void* arg)
{
    auto* run = static_cast<TimerRun*>(arg);
    if (++run->count == kTimerBatch) vkr_event_base_loopbreak(run->base);
}

// Ties the event to a base by name, so the callers create the base first. The event isn't active
// until the caller adds it, and the caller also deletes it.
vkr_event_t* NewEvent(const char* base, int fd, short kinds, vkr_event_callback_fn cb, void* arg)
{
    vkr_event_t* ev = vkr_event_new();
    vkr_event_set(ev, fd, kinds, cb, arg);
    vkr_event_set_base(base, ev);
    return ev;
}

// The library is set up once per run and torn down after it.
struct Library {
    Library() { vkr_event_init_ex(VKR_FALSE); }
    ~Library() { vkr_event_final(); }
};

}  // namespace

double IkePingPong()
{
    // Declared first and so destroyed last, after the events and the base are gone.
    Library lib;
    PingPong p;
    vkr_socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd);
    p.base = vkr_event_new_base("bench_ping");
    // The callbacks don't add their event again, so it has to persist to fire for every byte.
    vkr_event_t* a = NewEvent("bench_ping", p.fd[0], VKR_EV_READ | VKR_EV_PERSIST, &IkeCount, &p);
    vkr_event_t* b = NewEvent("bench_ping", p.fd[1], VKR_EV_READ | VKR_EV_PERSIST, &IkeEcho, &p);
    vkr_event_add(a, nullptr);
    vkr_event_add(b, nullptr);
    BenchClock::time_point start = BenchClock::now();
    send(p.fd[0], "x", 1, 0);
    vkr_event_dispatch("bench_ping");
    // Read before the teardown, which is not part of the measurement.
    double t = SecondsSince(start);
    vkr_event_delete(a);
    vkr_event_delete(b);
    vkr_event_delete_base("bench_ping");
    close(p.fd[0]);
    close(p.fd[1]);
    return t;
}

// Each base is set up before its thread starts and then used by that thread only.
double IkeThreadPingPong()
{
    Library lib;
    PingPong p;
    vkr_socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd);
    vkr_event_base_t* echo = vkr_event_new_base("bench_echo");
    p.base = vkr_event_new_base("bench_count");
    vkr_event_t* a = NewEvent("bench_count", p.fd[0], VKR_EV_READ | VKR_EV_PERSIST, &IkeCountThenQuit, &p);
    vkr_event_t* b = NewEvent("bench_echo", p.fd[1], VKR_EV_READ | VKR_EV_PERSIST, &IkeEchoUntilQuit, echo);
    vkr_event_add(a, nullptr);
    vkr_event_add(b, nullptr);
    std::thread echoThread([] { vkr_event_dispatch("bench_echo"); });
    BenchClock::time_point start = BenchClock::now();
    send(p.fd[0], "x", 1, 0);
    vkr_event_dispatch("bench_count");
    double t = SecondsSince(start);
    // The echo thread must be out of its dispatch before its event and base are deleted below.
    echoThread.join();
    vkr_event_delete(a);
    vkr_event_delete(b);
    vkr_event_delete_base("bench_echo");
    vkr_event_delete_base("bench_count");
    close(p.fd[0]);
    close(p.fd[1]);
    return t;
}

double IkeTimers()
{
    Library lib;
    vkr_event_base_t* base = vkr_event_new_base("bench_timers");
    BenchClock::time_point start = BenchClock::now();
    for (int round = 0; round < kTimerRounds; ++round) {
        TimerRun run;
        run.base = base;
        vkr_timeval_t tv = {0, 1};
        std::vector<vkr_event_t*> events;
        // Reserving up front keeps the vector from growing while the timers are added, as that
        // would count in the time.
        events.reserve(kTimerBatch);
        for (int i = 0; i < kTimerBatch; ++i) {
            // With no descriptor and no event kinds, only the timeout given to vkr_event_add can
            // fire it.
            vkr_event_t* ev = NewEvent("bench_timers", -1, 0, &IkeTimerFired, &run);
            vkr_event_add(ev, &tv);
            events.push_back(ev);
        }
        vkr_event_dispatch("bench_timers");
        // The events are deleted in each round, before the run they point to goes out of scope, so
        // their deletion is part of the measured time.
        for (vkr_event_t* ev : events) vkr_event_delete(ev);
    }
    double t = SecondsSince(start);
    vkr_event_delete_base("bench_timers");
    return t;
}

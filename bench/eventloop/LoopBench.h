// The sides of the event-loop benchmark live in separate files: our
// headers and libevent's declare some of the same names.
#ifndef LOOPBENCH_H
#define LOOPBENCH_H

#include <chrono>

const int kRoundTrips = 100000;
// Each round trip between two loop threads wakes a sleeping loop twice.
const int kThreadRoundTrips = 20000;
const int kTimerBatch = 10000;
const int kTimerRounds = 30;

using BenchClock = std::chrono::steady_clock;

inline double SecondsSince(BenchClock::time_point start)
{
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Each side keeps its loop in base and counts round trips or fired timers.
template <class BASE>
struct LoopRun {
    int fd[2] = {-1, -1};
    int count = 0;
    BASE* base = nullptr;
};

// Seconds taken by each run.
double EpPingPong();
double LePingPong();
// The same with each end on its own loop thread: every turn starts asleep.
double EpThreadPingPong();
double LeThreadPingPong();
double EpTimers();
double LeTimers();
// The IKE library's event loop (select backend), the third side.
double IkePingPong();
double IkeThreadPingPong();
double IkeTimers();

#endif

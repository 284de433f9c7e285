// One event loop against libevent 2.1 in the same run: a socket-pair
// ping-pong on one loop and between two loop threads, and adding and
// dispatching batches of timers.
// Prints the best of several runs and the ratio libevent / ours (above 1.0:
// we are faster).
#include "LoopBench.h"

#include <TvnLog.h>

#include <cstdio>

namespace {

const int kRepeats = 7;

struct Pair {
    double ours;
    double reference;
};

// Runs both sides in turn, so that a slow spell of the machine hits both,
// and keeps each side's best time.
Pair BestOf(double (*ours)(), double (*reference)())
{
    Pair best = {ours(), reference()};
    for (int i = 1; i < kRepeats; ++i) {
        double a = ours(), b = reference();
        if (a < best.ours) best.ours = a;
        if (b < best.reference) best.reference = b;
    }
    return best;
}

void Report(const char* what, double ours, double reference)
{
    printf("%-36s ours %9.3f ms  libevent %9.3f ms  ratio %.2f\n", what, ours * 1e3, reference * 1e3,
           reference / ours);
}

}  // namespace

int main()
{
    V4LOG_SetLogLevel(V4LOG_FATAL);
    Pair ping = BestOf(&EpPingPong, &LePingPong);
    Report("socket-pair round trips", ping.ours, ping.reference);
    Pair threads = BestOf(&EpThreadPingPong, &LeThreadPingPong);
    Report("round trips between two loop threads", threads.ours, threads.reference);
    Pair timers = BestOf(&EpTimers, &LeTimers);
    Report("timers added and dispatched", timers.ours, timers.reference);
    return 0;
}

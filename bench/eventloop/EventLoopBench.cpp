// Our two event loops (the service's and the IKE library's) against
// libevent 2.1 in the same run: a socket-pair ping-pong on one loop and
// between two loop threads, and adding and dispatching batches of timers.
// Prints the best of several runs and the ratio libevent / ours (above 1.0:
// we are faster).
#include "LoopBench.h"

#include <TvnLog.h>

#include <cstdio>

namespace {

const int kRepeats = 7;

struct Times {
    double ours;
    double ike;
    double reference;
};

// Runs the sides in turn, so that a slow spell of the machine hits all of
// them, and keeps each side's best time.
Times BestOf(double (*ours)(), double (*ike)(), double (*reference)())
{
    Times best = {ours(), ike(), reference()};
    for (int i = 1; i < kRepeats; ++i) {
        double a = ours(), b = ike(), c = reference();
        if (a < best.ours) best.ours = a;
        if (b < best.ike) best.ike = b;
        if (c < best.reference) best.reference = c;
    }
    return best;
}

void Report(const char* what, const Times& t)
{
    printf("%-36s ours %9.3f ms  libevent %9.3f ms  ratio %.2f\n", what, t.ours * 1e3, t.reference * 1e3,
           t.reference / t.ours);
    printf("%-36s IKE  %9.3f ms  libevent %9.3f ms  ratio %.2f\n", "", t.ike * 1e3, t.reference * 1e3,
           t.reference / t.ike);
}

}  // namespace

int main()
{
    V4LOG_SetLogLevel(V4LOG_FATAL);
    Report("socket-pair round trips", BestOf(&EpPingPong, &IkePingPong, &LePingPong));
    Report("round trips between two loop threads", BestOf(&EpThreadPingPong, &IkeThreadPingPong, &LeThreadPingPong));
    Report("timers added and dispatched", BestOf(&EpTimers, &IkeTimers, &LeTimers));
    return 0;
}

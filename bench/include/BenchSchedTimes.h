// This process's threads: nanoseconds on a processor and waiting for one
// (schedstat). A wait far above the run time says the machine, not the
// path, set the pace of the measurement.
#ifndef BENCH_INCLUDE_BENCHSCHEDTIMES_H
#define BENCH_INCLUDE_BENCHSCHEDTIMES_H

#include <unistd.h>

#include <cstdio>
#include <string>

#include "BenchIperf.h"

namespace qgbench {

struct SchedTimes {
    double run = 0, wait = 0;
};

inline SchedTimes ThreadSchedTimes()
{
    SchedTimes t;
    std::string all = Out("cat /proc/" + std::to_string(getpid()) + "/task/*/schedstat 2>/dev/null");
    const char* at = all.c_str();
    double run, wait;
    int used = 0;
    while (sscanf(at, "%lf %lf %*f\n%n", &run, &wait, &used) == 2 && used > 0) {
        t.run += run;
        t.wait += wait;
        at += used;
        used = 0;
    }
    return t;
}

}  // namespace qgbench

#endif

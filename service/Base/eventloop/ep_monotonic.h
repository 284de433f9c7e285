// The monotonic clock of an event base.
#ifndef EP_MONOTONIC_H
#define EP_MONOTONIC_H

#include <sys/time.h>

struct evutil_monotonic_timer {
    int monotonic_clock;             // POSIX clock id, or -1 for the corrected wall clock
    struct timeval adjust_monotonic_clock;
    struct timeval last_time;
};

enum {
    EV_MONOT_PRECISE = 1,
    EV_MONOT_FALLBACK = 2
};

int evutil_configure_monotonic_time(evutil_monotonic_timer* timer, int flags);
int evutil_configure_monotonic_time_(evutil_monotonic_timer* timer, int flags);
int evutil_gettime_monotonic(evutil_monotonic_timer* timer, struct timeval* tv);
int evutil_gettime_monotonic_(evutil_monotonic_timer* timer, struct timeval* tv);
evutil_monotonic_timer* evutil_monotonic_timer_new();
void evutil_monotonic_timer_free(evutil_monotonic_timer* timer);
long evutil_tv_to_msec_(const struct timeval* tv);
void evutil_msec_to_tv(long ms, struct timeval* tv);

// The wall clock the fallback reads; replaceable so that a clock set back can be simulated.
typedef int (*evutil_wallclock_fn)(struct timeval* tv);
void evutil_set_wallclock(evutil_wallclock_fn fn);

#endif

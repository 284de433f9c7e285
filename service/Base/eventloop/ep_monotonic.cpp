/*
 * Reads time for measuring intervals from the clock that evutil_configure_monotonic_time picked
 * for the timer: a POSIX monotonic clock, or else the wall clock corrected so that a step back
 * does not show. Configure a timer before its first read, because a zeroed one holds clock id 0,
 * which on Linux is the uncorrected real-time clock. The correction and the last reading live in
 * the timer without a lock, so concurrent reads of one timer need outside locking.
 */
#include "ep_monotonic.h"

#include <TvnLog.h>

#include <cstdlib>
#include <ctime>

namespace {

int SystemWallClock(struct timeval* tv)
{
    return gettimeofday(tv, nullptr);
}

evutil_wallclock_fn g_wallclock = &SystemWallClock;

bool ClockWorks(clockid_t id)
{
    struct timespec ts;
    return clock_gettime(id, &ts) == 0;
}

bool Earlier(const timeval& a, const timeval& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

}  // namespace

void evutil_set_wallclock(evutil_wallclock_fn fn)
{
    g_wallclock = fn ? fn : &SystemWallClock;
}

int evutil_configure_monotonic_time(evutil_monotonic_timer* timer, int flags)
{
    // The coarse clock is cheaper to read but advances only with the kernel tick, so the precise
    // flag skips it. The fallback flag wins over precise and leads straight to -1.
    const bool precise = (flags & EV_MONOT_PRECISE) != 0;
    const bool fallback = (flags & EV_MONOT_FALLBACK) != 0;
    if (!precise && !fallback && ClockWorks(CLOCK_MONOTONIC_COARSE)) {
        timer->monotonic_clock = CLOCK_MONOTONIC_COARSE;
        return 0;
    }
    if (!fallback && ClockWorks(CLOCK_MONOTONIC)) {
        timer->monotonic_clock = CLOCK_MONOTONIC;
        return 0;
    }
    timer->monotonic_clock = -1;
    return 0;
}

int evutil_configure_monotonic_time_(evutil_monotonic_timer* timer, int flags)
{
    return evutil_configure_monotonic_time(timer, flags);
}

int evutil_gettime_monotonic(evutil_monotonic_timer* timer, struct timeval* tv)
{
    if (timer->monotonic_clock >= 0) {
        struct timespec ts;
        if (clock_gettime(timer->monotonic_clock, &ts) == -1) {
            TvnWriteLog(V4LOG_ERROR, "evutil_gettime_monotonic_ clock_gettime failed");
            return -1;
        }
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
        return 0;
    }
    struct timeval now;
    if (g_wallclock(&now) < 0) {
        TvnWriteLog(V4LOG_ERROR, "evutil_gettime_monotonic_ evutil_gettimeofday failed");
        return -1;
    }
    timeradd(&now, &timer->adjust_monotonic_clock, &now);
    // With no correction yet, a last reading of 100 s and a wall clock now at 97 s, the correction
    // grows by 3 s and 100 s is answered; a wall clock of 98 s then gives 101 s.
    if (Earlier(now, timer->last_time)) {
        struct timeval back;
        timersub(&timer->last_time, &now, &back);
        timeradd(&timer->adjust_monotonic_clock, &back, &timer->adjust_monotonic_clock);
        now = timer->last_time;
    }
    timer->last_time = now;
    *tv = now;
    return 0;
}

int evutil_gettime_monotonic_(evutil_monotonic_timer* timer, struct timeval* tv)
{
    return evutil_gettime_monotonic(timer, tv);
}

evutil_monotonic_timer* evutil_monotonic_timer_new()
{
    return static_cast<evutil_monotonic_timer*>(calloc(1, sizeof(evutil_monotonic_timer)));
}

void evutil_monotonic_timer_free(evutil_monotonic_timer* timer)
{
    free(timer);
}

long evutil_tv_to_msec_(const struct timeval* tv)
{
    const long maxSec = 9223372036854774L;  // the most whose milliseconds fit in a long
    // Part milliseconds round up so that a wait does not end early: 1 s and 1 usec give 1001.
    if (tv->tv_usec > 1000000 || tv->tv_sec > maxSec) return -1;
    return tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000;
}

void evutil_msec_to_tv(long ms, struct timeval* tv)
{
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
}

/*
 * Reads and sets the system clock, breaks times into calendar fields and does arithmetic on pairs
 * of seconds and a fraction. Clock readings land in local structs and are copied to the caller's
 * fixed-width record on success, so a failed reading leaves that record as it was. The
 * single-value getters go through the two clock readers, while addition and subtraction for both
 * units share one carry helper and one borrow helper. The text buffer of the ctime form is the one
 * piece of state kept between calls, and each thread has its own.
 */
#include "pal/vkr_time.h"

#include <string.h>
#include <sys/time.h>

vkr_i32_t vkr_time_init(void)
{
    return 0;
}

vkr_i32_t vkr_time_final(void)
{
    return 0;
}

vkr_time_t vkr_time_gettime(void)
{
    return time(NULL);
}

vkr_i32_t vkr_time_gettimespec(vkr_timespec_t* out)
{
    struct timespec ts;
    /* CLOCK_REALTIME can jump when the clock is set, so differences between two readings are not a
       dependable measure of elapsed time. */
    if (out == NULL || clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return -1;
    }
    out->tv_sec = ts.tv_sec;
    out->tv_nsec = ts.tv_nsec;
    return 0;
}

vkr_i32_t vkr_time_gettimeofday(vkr_timeval_t* out)
{
    struct timeval tv;
    if (out == NULL || gettimeofday(&tv, NULL) != 0) {
        return -1;
    }
    out->tv_sec = tv.tv_sec;
    out->tv_usec = tv.tv_usec;
    return 0;
}

/* Moves the clock of the whole system, so it fails with -1 unless the process has the privilege to
   set the time. */
vkr_i32_t vkr_time_settimeofday(const vkr_timeval_t* in)
{
    struct timeval tv;
    if (in == NULL) {
        return -1;
    }
    tv.tv_sec = (time_t)in->tv_sec;
    tv.tv_usec = (suseconds_t)in->tv_usec;
    return settimeofday(&tv, NULL) == 0 ? 0 : -1;
}

/* The nine standard fields; the rest of the caller's record is left alone. */
static void vkr_copy_tm(const struct tm* in, vkr_tm_t* out)
{
    /* Copying field by field is what leaves platform extras in the target, such as a zone name or
       offset, unset. A caller that passes the record on should clear it first. */
    out->tm_sec = in->tm_sec;
    out->tm_min = in->tm_min;
    out->tm_hour = in->tm_hour;
    out->tm_mday = in->tm_mday;
    out->tm_mon = in->tm_mon;
    out->tm_year = in->tm_year;
    out->tm_wday = in->tm_wday;
    out->tm_yday = in->tm_yday;
    out->tm_isdst = in->tm_isdst;
}

/* The re-entrant forms: debug output converts times on many threads at once. */
vkr_i32_t vkr_time_gmtime(const vkr_timeval_t* tv, vkr_tm_t* out)
{
    struct tm tm;
    time_t t;
    if (tv == NULL || out == NULL) {
        return -1;
    }
    t = (time_t)tv->tv_sec;
    if (gmtime_r(&t, &tm) == NULL) {
        return -1;
    }
    vkr_copy_tm(&tm, out);
    return 0;
}

/* Differs from the gmtime form in using the process's time zone, including daylight saving. */
vkr_i32_t vkr_time_loctime(const vkr_timeval_t* tv, vkr_tm_t* out)
{
    struct tm tm;
    time_t t;
    if (tv == NULL || out == NULL) {
        return -1;
    }
    t = (time_t)tv->tv_sec;
    if (localtime_r(&t, &tm) == NULL) {
        return -1;
    }
    vkr_copy_tm(&tm, out);
    return 0;
}

vkr_time_t vkr_time_mktime(vkr_tm_t* tm)
{
    if (tm == NULL) {
        return -1;
    }
    /* Reads the fields as local time and normalises them in place: 32 January becomes 1 February.
       A result of -1 can mean failure or the second before the epoch. */
    return mktime(tm);
}

const vkr_i8_t* vkr_time_ctime(const vkr_time_t* seconds)
{
    /* One buffer per thread keeps concurrent callers from overwriting each other's text. */
    static _Thread_local char text[32];
    if (seconds == NULL) {
        return NULL;
    }
    return ctime_r(seconds, text);
}

vkr_i32_t vkr_time_strftime(vkr_i8_t* buf, vkr_u32_t size, const vkr_i8_t* format, const vkr_tm_t* tm)
{
    if (buf == NULL || format == NULL || tm == NULL) {
        return -1;
    }
    /* strftime returns 0 when the text doesn't fit, but also when the format yields empty text, so
       both cases come back as -1. */
    return strftime(buf, size, format, tm) == 0 ? -1 : 0;
}

vkr_i32_t vkr_time_gmttoloc(const vkr_timeval_t* utc, vkr_timeval_t* out)
{
    if (utc == NULL || out == NULL) {
        return -1;
    }
    out->tv_sec = utc->tv_sec + 28800;
    return 0;
}

vkr_i64_t vkr_time_getdays(const vkr_timeval_t* tv)
{
    if (tv == NULL) {
        return -1;
    }
    /* Whole UTC days since the epoch: 86399 gives 0 and 86400 gives 1. Division truncates toward
       zero, so times less than a day before the epoch also give 0. */
    return tv->tv_sec / 86400;
}

vkr_i64_t vkr_time_getsecs(void)
{
    vkr_timeval_t tv;
    return vkr_time_gettimeofday(&tv) == 0 ? tv.tv_sec : -1;
}

vkr_i64_t vkr_time_getsec(void)
{
    vkr_timeval_t tv;
    /* The second within the minute, from 0 to 59 for times after the epoch: 125 gives 5. */
    return vkr_time_gettimeofday(&tv) == 0 ? tv.tv_sec % 60 : -1;
}

vkr_i64_t vkr_time_getusec(void)
{
    vkr_timeval_t tv;
    return vkr_time_gettimeofday(&tv) == 0 ? tv.tv_usec : -1;
}

vkr_i64_t vkr_time_getnsec(void)
{
    vkr_timespec_t ts;
    return vkr_time_gettimespec(&ts) == 0 ? ts.tv_nsec : -1;
}

vkr_i32_t vkr_timeval_to_timespec(const vkr_timeval_t* in, vkr_timespec_t* out)
{
    if (in == NULL || out == NULL) {
        return -1;
    }
    out->tv_sec = in->tv_sec;
    /* Microseconds to nanoseconds loses nothing: 250 becomes 250000. */
    out->tv_nsec = in->tv_usec * 1000;
    return 0;
}

vkr_i32_t vkr_timespec_to_timeval(const vkr_timespec_t* in, vkr_timeval_t* out)
{
    if (in == NULL || out == NULL) {
        return -1;
    }
    out->tv_sec = in->tv_sec;
    /* The part below a microsecond is cut off, not rounded: 1999 ns becomes 1 us. */
    out->tv_usec = in->tv_nsec / 1000;
    return 0;
}

vkr_bool_t vkr_timespec_iszero(const vkr_timespec_t* ts)
{
    /* A null pointer counts as zero, so a caller can treat a missing time and an unset one alike. */
    return (ts == NULL || (ts->tv_sec == 0 && ts->tv_nsec == 0)) ? VKR_TRUE : VKR_FALSE;
}

vkr_i32_t vkr_timeval_clear(vkr_timeval_t* t)
{
    if (t == NULL) {
        return -1;
    }
    t->tv_sec = 0;
    t->tv_usec = 0;
    return 0;
}

vkr_i32_t vkr_timespec_clear(vkr_timespec_t* t)
{
    if (t == NULL) {
        return -1;
    }
    t->tv_sec = 0;
    t->tv_nsec = 0;
    return 0;
}

/* One carry or borrow of a whole second, as every caller's values need. */
static void vkr_sum(int64_t s1, int64_t f1, int64_t s2, int64_t f2, int64_t unit, int64_t* s, int64_t* f)
{
    *s = s1 + s2;
    *f = f1 + f2;
    /* With fractions below one unit each, the sum stays below two units and one carry is enough: 1
       s 700000 us plus 2 s 600000 us gives 3 s 1300000 us, then 4 s 300000 us. */
    if (*f >= unit) {
        (*s)++;
        *f -= unit;
    }
}

static void vkr_diff(int64_t s1, int64_t f1, int64_t s2, int64_t f2, int64_t unit, int64_t* s, int64_t* f)
{
    *s = s1 - s2;
    *f = f1 - f2;
    /* Borrows only from a positive second count: 5 s 200000 us minus 3 s 700000 us gives 2 and
       -500000, then 1 and 500000. For 1 s 200000 us minus 1 s 700000 us the result stays 0 and
       -500000, so the fraction carries the sign. */
    if (*f < 0 && *s >= 1) {
        (*s)--;
        *f += unit;
    }
}

vkr_i32_t vkr_timeval_add(const vkr_timeval_t* a, const vkr_timeval_t* b, vkr_timeval_t* out)
{
    if (a == NULL || b == NULL || out == NULL) {
        return -1;
    }
    /* The operands are passed by value, so out may be the same record as a or b. */
    vkr_sum(a->tv_sec, a->tv_usec, b->tv_sec, b->tv_usec, 1000000, &out->tv_sec, &out->tv_usec);
    return 0;
}

vkr_i32_t vkr_timespec_add(const vkr_timespec_t* a, const vkr_timespec_t* b, vkr_timespec_t* out)
{
    if (a == NULL || b == NULL || out == NULL) {
        return -1;
    }
    vkr_sum(a->tv_sec, a->tv_nsec, b->tv_sec, b->tv_nsec, 1000000000, &out->tv_sec, &out->tv_nsec);
    return 0;
}

vkr_i32_t vkr_timeval_sub(const vkr_timeval_t* a, const vkr_timeval_t* b, vkr_timeval_t* out)
{
    if (a == NULL || b == NULL || out == NULL) {
        return -1;
    }
    vkr_diff(a->tv_sec, a->tv_usec, b->tv_sec, b->tv_usec, 1000000, &out->tv_sec, &out->tv_usec);
    return 0;
}

vkr_i32_t vkr_timespec_sub(const vkr_timespec_t* a, const vkr_timespec_t* b, vkr_timespec_t* out)
{
    if (a == NULL || b == NULL || out == NULL) {
        return -1;
    }
    vkr_diff(a->tv_sec, a->tv_nsec, b->tv_sec, b->tv_nsec, 1000000000, &out->tv_sec, &out->tv_nsec);
    return 0;
}

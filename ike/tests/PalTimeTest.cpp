// Wall-clock routines and timeval/timespec arithmetic.
#include "pal/vkr_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace {

TEST(PalTime, TimevalAddCarriesAndSubBorrows)
{
    // Each row gives two operands with both results, so one pair tests the carry and the borrow.
    // In the first row 999999 + 2 makes 1000001 microseconds, which must come out as 1 s and 1 us.
    // In the second, 5.000000 - 3.000001 has to borrow a second and leaves 1 s and 999999 us.
    struct Case {
        vkr_timeval_t a, b, sum, diff;
    } cases[] = {
        {{0, 999999}, {0, 2}, {1, 1}, {0, 999997}}, {{5, 0}, {3, 1}, {8, 1}, {1, 999999}},
        {{4, 0}, {3, 1}, {7, 1}, {0, 999999}},  // the last whole second is borrowed
        {{2, 500000}, {1, 500000}, {4, 0}, {1, 0}}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        // No row expects -1, so an add that returns 0 without writing its output fails the
        // comparison. The subtraction reuses the variable, which by then holds the sum.
        vkr_timeval_t out = {-1, -1};
        ASSERT_EQ(0, vkr_timeval_add(&c.a, &c.b, &out));
        EXPECT_EQ(c.sum.tv_sec, out.tv_sec);
        EXPECT_EQ(c.sum.tv_usec, out.tv_usec);
        ASSERT_EQ(0, vkr_timeval_sub(&c.a, &c.b, &out));
        EXPECT_EQ(c.diff.tv_sec, out.tv_sec) << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_EQ(c.diff.tv_usec, out.tv_usec) << c.a.tv_sec << "." << c.a.tv_usec;
    }
    vkr_timeval_t t = {1, 2};
    // Each call gets one null pointer, an operand in the first and the output in the second. t
    // only fills the other places and is not read afterwards.
    EXPECT_EQ(-1, vkr_timeval_add(nullptr, &t, &t));
    EXPECT_EQ(-1, vkr_timeval_sub(&t, &t, nullptr));
}

TEST(PalTime, TimespecAddCarriesAndSubBorrows)
{
    // The same carry and borrow, but at 1000000000 nanoseconds: 999999999 + 2 gives 1 s and 1 ns,
    // and 5 s minus 3 s 1 ns gives 1 s and 999999999 ns.
    struct Case {
        vkr_timespec_t a, b, sum, diff;
    } cases[] = {
        {{0, 999999999}, {0, 2}, {1, 1}, {0, 999999997}},
        {{5, 0}, {3, 1}, {8, 1}, {1, 999999999}},
    };
    for (const Case& c : cases) {
        vkr_timespec_t out;
        ASSERT_EQ(0, vkr_timespec_add(&c.a, &c.b, &out));
        EXPECT_EQ(c.sum.tv_sec, out.tv_sec);
        EXPECT_EQ(c.sum.tv_nsec, out.tv_nsec);
        ASSERT_EQ(0, vkr_timespec_sub(&c.a, &c.b, &out));
        EXPECT_EQ(c.diff.tv_sec, out.tv_sec);
        EXPECT_EQ(c.diff.tv_nsec, out.tv_nsec);
    }
}

TEST(PalTime, ConversionsClearAndPredicates)
{
    vkr_timeval_t tv = {12, 345678};
    vkr_timespec_t ts;
    ASSERT_EQ(0, vkr_timeval_to_timespec(&tv, &ts));
    EXPECT_EQ(12, ts.tv_sec);
    EXPECT_EQ(345678000, ts.tv_nsec);
    // 999999999 / 1000 leaves 999 over. Rounding up would give 1000000 microseconds, which is
    // outside the valid range of tv_usec.
    ts.tv_nsec = 999999999;
    ASSERT_EQ(0, vkr_timespec_to_timeval(&ts, &tv));
    EXPECT_EQ(999999, tv.tv_usec) << "truncated, not rounded";

    // A null pointer counts as zero here and is not an error, unlike in the clear call below,
    // which returns -1 for it.
    EXPECT_TRUE(vkr_timespec_iszero(nullptr));
    EXPECT_FALSE(vkr_timespec_iszero(&ts));
    ASSERT_EQ(0, vkr_timespec_clear(&ts));
    EXPECT_TRUE(vkr_timespec_iszero(&ts));
    ASSERT_EQ(0, vkr_timeval_clear(&tv));
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
    EXPECT_EQ(-1, vkr_timeval_clear(nullptr));

    // The two microsecond values differ so that a copied field can be told from an untouched one.
    // Second 0 must become 28800, a shift of 8 hours, and the old 99 must be gone.
    vkr_timeval_t utc = {0, 7};
    vkr_timeval_t loc = {99, 123};
    ASSERT_EQ(0, vkr_time_gmttoloc(&utc, &loc));
    EXPECT_EQ(28800, loc.tv_sec);
    EXPECT_EQ(123, loc.tv_usec) << "the output's microseconds are left as they were";

    // 3 * 86400 + 5 is 259205 seconds; the 5 seconds beyond the third day are dropped.
    vkr_timeval_t days = {86400 * 3 + 5, 0};
    EXPECT_EQ(3, vkr_time_getdays(&days));
}

TEST(PalTime, ClockReadings)
{
    vkr_timeval_t tv;
    vkr_timespec_t ts;
    // The order of the two readings matters: tv is taken first, so its second can't be later than
    // that of ts. The bound of 5 seconds leaves room for a slow machine.
    ASSERT_EQ(0, vkr_time_gettimeofday(&tv));
    ASSERT_EQ(0, vkr_time_gettimespec(&ts));
    EXPECT_LE(tv.tv_sec, ts.tv_sec);
    EXPECT_LT(ts.tv_sec - tv.tv_sec, 5);
    EXPECT_EQ(-1, vkr_time_gettimeofday(nullptr));
    EXPECT_EQ(-1, vkr_time_gettimespec(nullptr));
    // This is the second within the minute, hence the range 0 to 59. The running total comes from
    // vkr_time_getsecs, which is compared below with the earlier tv.
    vkr_i64_t sec = vkr_time_getsec();
    EXPECT_TRUE(sec >= 0 && sec < 60);
    vkr_i64_t usec = vkr_time_getusec();
    EXPECT_TRUE(usec >= 0 && usec < 1000000);
    vkr_i64_t nsec = vkr_time_getnsec();
    EXPECT_TRUE(nsec >= 0 && nsec < 1000000000);
    EXPECT_GE(vkr_time_getsecs(), tv.tv_sec);
}

TEST(PalTime, BrokenDownTimeAndText)
{
    vkr_timeval_t tv = {86400 * 365 + 3600 * 5 + 61, 0};  // 1971-01-01 05:01:01 UTC
    vkr_tm_t tm;
    memset(&tm, 0, sizeof(tm));
    ASSERT_EQ(0, vkr_time_gmtime(&tv, &tm));
    // 1970 has 365 days, so the day part ends exactly on 1 January 1971. The year counts from 1900
    // and the month from 0, which gives 71 and 0; 61 seconds split into 1 minute and 1 second.
    EXPECT_EQ(71, tm.tm_year);
    EXPECT_EQ(0, tm.tm_mon);
    EXPECT_EQ(1, tm.tm_mday);
    EXPECT_EQ(5, tm.tm_hour);
    EXPECT_EQ(1, tm.tm_min);
    EXPECT_EQ(1, tm.tm_sec);
    EXPECT_EQ(-1, vkr_time_gmtime(nullptr, &tm));
    EXPECT_EQ(-1, vkr_time_loctime(&tv, nullptr));

    char buf[32];
    // Success is 0 here, not the byte count that the C library's strftime returns. tm must still
    // hold the first conversion after the two failed calls above.
    EXPECT_EQ(0, vkr_time_strftime(buf, sizeof(buf), "%Y-%m-%d", &tm));
    EXPECT_STREQ("1971-01-01", buf);
    char one[1];
    EXPECT_EQ(-1, vkr_time_strftime(one, sizeof(one), "%Y", &tm)) << "nothing fits in one byte";
    EXPECT_EQ(-1, vkr_time_strftime(buf, sizeof(buf), nullptr, &tm));

    EXPECT_EQ(-1, vkr_time_mktime(nullptr));
    EXPECT_EQ(nullptr, vkr_time_ctime(nullptr));
}

// The conversions use the re-entrant forms: the system's shared result
// buffers are left as another caller put them.
TEST(PalTime, ConversionsLeaveTheSharedBuffersAlone)
{
    time_t first = 0;
    vkr_timeval_t later = {1700000000, 0};
    vkr_tm_t tm;

    struct tm* shared = gmtime(&first);
    ASSERT_EQ(0, vkr_time_gmtime(&later, &tm));
    EXPECT_EQ(70, shared->tm_year) << "vkr_time_gmtime overwrote gmtime's buffer";
    EXPECT_EQ(123, tm.tm_year);

    shared = localtime(&first);
    // The year depends on the machine's time zone, 69 west of UTC and 70 elsewhere, so it is
    // remembered instead of written as a constant.
    int year = shared->tm_year;
    ASSERT_EQ(0, vkr_time_loctime(&later, &tm));
    EXPECT_EQ(year, shared->tm_year) << "vkr_time_loctime overwrote localtime's buffer";

    char* text = ctime(&first);
    // text points into ctime's own buffer, so a copy is needed: comparing the buffer with itself
    // would pass even after an overwrite.
    std::string before = text;
    vkr_time_t t = 1700000000;
    const char* mine = vkr_time_ctime(&t);
    ASSERT_NE(nullptr, mine);
    EXPECT_NE(text, mine);
    EXPECT_EQ(before, text) << "vkr_time_ctime overwrote ctime's buffer";
}

}  // namespace

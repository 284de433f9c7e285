/*
 * Builds a log line in a fixed buffer and writes it out with plain system calls. PrimeClock stores
 * the UTC offset beforehand, because localtime_r may take locks; the constructor then works out
 * the local date by arithmetic alone. Text, Dec and Hex append through Put, which drops what does
 * not fit, and WriteTo sends the result.
 */
#include "SignalSafeLine.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// Stays 0 until PrimeClock runs, so heads show UTC before that; a later change of offset needs
// another call.
std::atomic<long> g_utcOffset{0};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long z, long* y, unsigned* m, unsigned* d)
{
    // Moves day 0 to 0000-03-01, so that a leap day ends its year. Day 0 of 1970 becomes 719468:
    // era 4, yoe 369, doy 306, mp 10, which gives 1970-01-01.
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

void CSignalSafeLine::PrimeClock()
{
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) g_utcOffset = local.tm_gmtoff;
}

CSignalSafeLine::CSignalSafeLine(const char* levelName)
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long secs = static_cast<long>(ts.tv_sec) + g_utcOffset.load();
    // Rounds down before 1970 too: -1 second gives day -1 and 86399 seconds into it, 23:59:59.
    long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long inDay = secs - days * 86400;
    long year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    Digits(static_cast<unsigned long>(year), 10, 4);
    Put('-');
    Digits(month, 10, 2);
    Put('-');
    Digits(day, 10, 2);
    Put(' ');
    Digits(static_cast<unsigned long>(inDay / 3600), 10, 2);
    Put(':');
    Digits(static_cast<unsigned long>(inDay / 60 % 60), 10, 2);
    Put(':');
    Digits(static_cast<unsigned long>(inDay % 60), 10, 2);
    Put('.');
    Digits(static_cast<unsigned long>(ts.tv_nsec / 1000000L), 10, 3);
    Text(" [").Text(levelName).Text("] [").Dec(static_cast<long>(syscall(SYS_gettid))).Text("] ");
}

void CSignalSafeLine::Put(char c)
{
    if (m_len < sizeof(m_buf) - 1) m_buf[m_len++] = c;
}

void CSignalSafeLine::Digits(unsigned long value, unsigned base, int minWidth)
{
    char tmp[24];
    int n = 0;
    // Digits come out lowest first and are reversed below; the do loop makes 0 print as one digit.
    do {
        tmp[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 && n < static_cast<int>(sizeof(tmp)));
    while (n < minWidth && n < static_cast<int>(sizeof(tmp))) tmp[n++] = '0';
    while (n > 0) Put(tmp[--n]);
}

CSignalSafeLine& CSignalSafeLine::Text(const char* text)
{
    while (text != nullptr && *text != '\0') Put(*text++);
    return *this;
}

CSignalSafeLine& CSignalSafeLine::Dec(long value)
{
    if (value < 0) {
        Put('-');
        // Negated as unsigned, since negating the smallest long would overflow.
        Digits(0UL - static_cast<unsigned long>(value), 10, 1);
    } else {
        Digits(static_cast<unsigned long>(value), 10, 1);
    }
    return *this;
}

CSignalSafeLine& CSignalSafeLine::Hex(unsigned long value)
{
    Digits(value, 16, 1);
    return *this;
}

void CSignalSafeLine::WriteTo(int fd, bool newline)
{
    if (newline) m_buf[m_len++] = '\n';  // Put keeps one byte free for it
    size_t done = 0;
    while (fd >= 0 && done < m_len) {
        ssize_t n = write(fd, m_buf + done, m_len - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Takes the newline off again, so the same line can be extended or written to another
    // descriptor.
    if (newline) --m_len;
}

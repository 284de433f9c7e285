/*
 * Timed waits on a condition variable, and pauses built on them. wait turns its arguments into an
 * absolute CLOCK_MONOTONIC deadline, the clock that the constructor gives m_cond, so a change of
 * the system time neither shortens nor stretches it. Sleep waits on a local CWaiter that nobody
 * else can wake.
 */
#include "Waiter.h"

#include <cerrno>
#include <sys/time.h>

namespace {

const long kNsPerSec = 1000000000L;
const unsigned long long kFarAway = 0xFFFFFFFFULL;

// base + sec + msec as a deadline, added in parts so that large arguments
// saturate instead of wrapping.
void AddTimeout(timespec* ts, time_t baseSec, long baseNs, long sec, long msec)
{
    // -1 means no practical limit. wait casts its unsigned seconds to long, so the largest
    // unsigned long arrives here as -1 too.
    if (sec == -1) {
        ts->tv_sec = static_cast<time_t>(kFarAway);
        long ms = msec > 0 ? msec % 1000 : 0;
        ts->tv_nsec = (baseNs + ms * 1000000L) % kNsPerSec;
        return;
    }
    unsigned long long extra = sec > 0 ? static_cast<unsigned long long>(sec) : 0;
    unsigned long long ms = msec > 0 ? static_cast<unsigned long long>(msec) : 0;
    long ns = baseNs + static_cast<long>(ms % 1000) * 1000000L;
    // Carries whole seconds out of both parts: baseNs 900000000 with msec 1250 gives ns
    // 1150000000, so extra grows by 1 + 1 and tv_nsec ends as 150000000.
    extra += ms / 1000 + static_cast<unsigned long long>(ns / kNsPerSec);
    unsigned long long total = static_cast<unsigned long long>(baseSec) + extra;
    if (extra > kFarAway || total > kFarAway) total = kFarAway;
    ts->tv_sec = static_cast<time_t>(total);
    ts->tv_nsec = ns % kNsPerSec;
}

}  // namespace

CWaiter::CWaiter()
{
    pthread_condattr_init(&m_condattr);
    pthread_mutex_init(&m_mutex, nullptr);
    // Must come before pthread_cond_init, which reads the attribute.
    pthread_condattr_setclock(&m_condattr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &m_condattr);
}

CWaiter::~CWaiter()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
    pthread_condattr_destroy(&m_condattr);
}

void CWaiter::getmonotonictimeout(timespec* ts, long sec, long msec)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    AddTimeout(ts, now.tv_sec, now.tv_nsec, sec, msec);
}

void CWaiter::gettimeout(timespec* ts, long sec, long msec)
{
    // Wall-clock time, so this deadline doesn't fit a wait on m_cond.
    timeval now;
    gettimeofday(&now, nullptr);
    AddTimeout(ts, now.tv_sec, now.tv_usec * 1000L, sec, msec);
}

int CWaiter::wait(unsigned long sec, unsigned long msec)
{
    timespec deadline;
    getmonotonictimeout(&deadline, static_cast<long>(sec), static_cast<long>(msec));
    pthread_mutex_lock(&m_mutex);
    int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
    pthread_mutex_unlock(&m_mutex);
    if (rc == 0) return QG_WAIT_WOKEN;
    if (rc == ETIMEDOUT) return QG_WAIT_TIMEOUT;
    return QG_WAIT_ERROR;
}

int CWaiter::waitEx(unsigned long sec, unsigned long msec)
{
    return wait(sec, msec);
}

int CWaiter::wake()
{
    // Passing through the mutex lets a waiter that holds it reach pthread_cond_timedwait first, so
    // the signal isn't sent too early for it. A signal sent while nobody waits is not kept.
    pthread_mutex_lock(&m_mutex);
    pthread_mutex_unlock(&m_mutex);
    return pthread_cond_signal(&m_cond);
}

void CWaiter::resetEvent() {}

void Sleep(unsigned ms)
{
    CWaiter waiter;
    waiter.wait(ms / 1000, ms % 1000);
}

// Only pauses: MsgSound(2, 1) takes about 2 * 300 + 1000 = 1600 ms.
void MsgSound(int count, int sec)
{
    for (int i = 0; i < count; ++i) Sleep(300);
    if (sec > 0) Sleep(static_cast<unsigned>(sec) * 1000U);
}

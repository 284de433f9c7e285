// Timed wait and wake-up on the monotonic clock, and the sleeps built on it.
#ifndef QG_WAITER_H
#define QG_WAITER_H

#include <qg_export.h>

#include <pthread.h>
#include <time.h>

// Results of CWaiter::wait.
enum {
    QG_WAIT_ERROR = 1,
    QG_WAIT_WOKEN = 2,
    QG_WAIT_TIMEOUT = 3
};

// Keeps no signalled state: a wake while nobody waits is lost, and a
// spurious return counts as woken. Users that must not miss a wake keep
// their own flag and check it again after wait returns.
class QG_EXPORT CWaiter {
public:
    CWaiter();
    virtual ~CWaiter();

    // Waits at most sec seconds plus msec milliseconds; sec (unsigned long)-1
    // waits in practice without limit. QG_WAIT_WOKEN, QG_WAIT_TIMEOUT or
    // QG_WAIT_ERROR.
    int wait(unsigned long sec, unsigned long msec);
    int waitEx(unsigned long sec, unsigned long msec);
    // Signals one waiter; the result of the signal call.
    int wake();
    void resetEvent();

    // Deadline sec + msec from now on CLOCK_MONOTONIC (sec -1: 0xFFFFFFFF).
    void getmonotonictimeout(timespec* ts, long sec, long msec);
    // The same deadline on the wall clock.
    void gettimeout(timespec* ts, long sec, long msec);

    CWaiter(const CWaiter&) = delete;
    CWaiter& operator=(const CWaiter&) = delete;

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    pthread_condattr_t m_condattr;
};

// Blocks the calling thread for ms milliseconds.
QG_EXPORT void Sleep(unsigned ms);
// Sleeps 300 ms count times, then sec seconds; makes no sound.
QG_EXPORT void MsgSound(int count, int sec);

#endif

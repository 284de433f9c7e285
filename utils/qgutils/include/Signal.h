// An on/off flag that waiters poll once a millisecond.
#ifndef QG_SIGNAL_H
#define QG_SIGNAL_H

#include <qg_export.h>

#include "qg_lock.h"

#include <atomic>

class QG_EXPORT CSignal {
public:
    CSignal();
    // Starts in the state given by on; the other arguments have no effect.
    CSignal(int, int, int, int on);
    virtual ~CSignal();

    int TurnOn();   // 1
    int TurnOff();  // 1
    // count -1: polls until on (0), or -1 once the signal is closed.
    // count > 0: polls at most count times; 0 when seen on, -1 when closed,
    // 1 when the count runs out. Any other count: 1 at once.
    int Wait(int count);

    CSignal(const CSignal&) = delete;
    CSignal& operator=(const CSignal&) = delete;

private:
    std::atomic<bool> m_closed;
    int m_nReserved;
    std::atomic<int> m_on;
    CMyMutex m_mutex;
};

#endif

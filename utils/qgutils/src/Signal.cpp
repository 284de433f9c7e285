/*
 * Implements an on/off signal that waiters poll rather than block on.
 */
#include "Signal.h"

#include "Waiter.h"

CSignal::CSignal() : m_closed(false), m_nReserved(0), m_on(0) {}

CSignal::CSignal(int, int, int reserved, int on) : m_closed(false), m_nReserved(reserved), m_on(on ? 1 : 0) {}

CSignal::~CSignal()
{
    m_closed = true;
}

int CSignal::TurnOn()
{
    m_mutex.Lock();
    if (m_on.load() != 1) m_on.store(1);
    m_mutex.UnLock();
    return 1;
}

int CSignal::TurnOff()
{
    m_mutex.Lock();
    m_on.store(0);
    m_mutex.UnLock();
    return 1;
}

// Returns 0 when the signal is on, -1 once closed and 1 when count polls pass; a count of -1 has
// no limit. The signal stays on until TurnOff, as waiting does not reset it.
int CSignal::Wait(int count)
{
    if (count == 0 || count < -1) return 1;
    for (int polls = 0; count == -1 || polls < count; ++polls) {
        if (m_closed.load()) return -1;
        if (m_on.load() == 1) return 0;
        Sleep(1);
    }
    return 1;
}

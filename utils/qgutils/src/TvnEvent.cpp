/*
 * Lets many readers or one setter in at a time. Readers pass m_gate and are counted in m_nReaders;
 * BeginSet shuts the gate and waits for the count to reach zero. A successful BeginGet needs its
 * EndGet, and BeginSet its EndSet, which reopens the gate.
 */
#include "TvnEvent.h"

TvnEvent::TvnEvent() : m_readersOut(0, 0, 0, 1), m_gate(0, 0, 0, 1), m_nReaders(0) {}

int TvnEvent::BeginGet()
{
    m_entryMutex.Lock();
    if (m_gate.Wait(-1) == -1) {
        m_entryMutex.UnLock();
        return -1;
    }
    m_countMutex.Lock();
    ++m_nReaders;
    m_readersOut.TurnOff();
    m_countMutex.UnLock();
    m_entryMutex.UnLock();
    return 0;
}

int TvnEvent::EndGet()
{
    m_countMutex.Lock();
    if (--m_nReaders == 0) m_readersOut.TurnOn();
    m_countMutex.UnLock();
    return 0;
}

int TvnEvent::BeginSet()
{
    m_setterMutex.Lock();
    // With this mutex held no reader stands between passing the gate and being counted, so the
    // count read below misses nobody.
    m_entryMutex.Lock();
    m_gate.TurnOff();
    m_entryMutex.UnLock();
    auto readers = [this] {
        m_countMutex.Lock();
        long long n = m_nReaders;
        m_countMutex.UnLock();
        return n;
    };
    while (readers() > 0) {
        if (m_readersOut.Wait(-1) == -1) return -2;
    }
    return 0;
}

int TvnEvent::EndSet()
{
    m_gate.TurnOn();
    m_setterMutex.UnLock();
    return 0;
}

int TvnEvent::TryGet()
{
    m_gate.Wait(0);
    return 1;
}

int TvnEvent::TrySet()
{
    m_readersOut.Wait(0);
    return 1;
}

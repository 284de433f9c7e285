// A gate that lets any number of readers in at once, or one setter alone.
#ifndef QG_TVNEVENT_H
#define QG_TVNEVENT_H

#include <qg_export.h>

#include "Signal.h"
#include "qg_lock.h"

class QG_EXPORT TvnEvent {
public:
    TvnEvent();

    int BeginGet();  // 0; -1 when the gate signal was closed
    int EndGet();    // 0
    // Closes the gate and waits until the readers inside have left. The same
    // thread must call EndSet. 0; -2 when a wait saw a closed signal.
    int BeginSet();
    int EndSet();  // 0
    int TryGet();  // 1
    int TrySet();  // 1

    TvnEvent(const TvnEvent&) = delete;
    TvnEvent& operator=(const TvnEvent&) = delete;

private:
    CSignal m_readersOut;  // on while no reader is inside
    CSignal m_gate;        // on while readers may enter
    long long m_nReaders;
    CMyMutex m_entryMutex;
    CMyMutex m_countMutex;
    CMyMutex m_setterMutex;
};

#endif

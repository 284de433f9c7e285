// Scope guards over the support library's locks; named locks log each step.
#ifndef LOCKGUARD_H
#define LOCKGUARD_H

#include "ep_locks.h"

#include <TvnLog.h>

// Guards that hold a lock for the length of a scope, one for CMyMutex and one for any type with
// Named, Name, Lock and UnLock. They keep a reference, so the lock must outlive the guard.
class V4Lock_Guard {
public:
    explicit V4Lock_Guard(const CMyMutex& m);
    ~V4Lock_Guard();
    V4Lock_Guard(const V4Lock_Guard&) = delete;
    V4Lock_Guard& operator=(const V4Lock_Guard&) = delete;

private:
    const CMyMutex& mlock;
};

template <class LOCK>
class QG_Lock_Guard {
public:
    explicit QG_Lock_Guard(const LOCK& cs) : mlock(cs)
    {
        // Callers may pass a const lock, but locking changes it, hence the cast; the object itself
        // must not be const.
        LOCK& l = const_cast<LOCK&>(mlock);
        bool named = l.Named();
        if (named) TvnWriteLog(V4LOG_INFO, "QG Lock_Guard try to acquire %s ownship", l.Name(nullptr));
        l.Lock();
        if (named) TvnWriteLog(V4LOG_INFO, "QG Lock_Guard gain %s ownship", l.Name(nullptr));
    }
    ~QG_Lock_Guard()
    {
        LOCK& l = const_cast<LOCK&>(mlock);
        l.UnLock();
        if (l.Named()) TvnWriteLog(V4LOG_INFO, "QG Lock_Guard release %s ownship", l.Name(nullptr));
    }
    QG_Lock_Guard(const QG_Lock_Guard&) = delete;
    QG_Lock_Guard& operator=(const QG_Lock_Guard&) = delete;

private:
    const LOCK& mlock;
};

#endif

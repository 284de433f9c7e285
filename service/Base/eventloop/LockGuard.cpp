/*
 * Takes the lock on construction and releases it on destruction, logging around both if it is
 * named.
 */
#include "LockGuard.h"

V4Lock_Guard::V4Lock_Guard(const CMyMutex& m) : mlock(m)
{
    CMyMutex& l = const_cast<CMyMutex&>(mlock);
    bool named = l.Named();
    if (named) TvnWriteLog(V4LOG_INFO, "Lock_Guard try to acquire %s ownship", l.Name(nullptr));
    l.Lock();
    if (named) TvnWriteLog(V4LOG_INFO, "Lock_Guard gain %s ownship", l.Name(nullptr));
}

V4Lock_Guard::~V4Lock_Guard()
{
    CMyMutex& l = const_cast<CMyMutex&>(mlock);
    l.UnLock();
    // Logged after unlocking, so another thread's gain may appear first.
    if (l.Named()) TvnWriteLog(V4LOG_INFO, "Lock_Guard release %s ownship", l.Name(nullptr));
}

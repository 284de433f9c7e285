// Scope guard of the process lock: every path out of a locked entry,
// early returns included, releases it.
#ifndef UKEY_KEY_LOCK_H
#define UKEY_KEY_LOCK_H

#include "TvnSupport.h"

namespace ukey {

// The in-process part of the lock, without waiting: false while another
// thread holds it.
bool TryLockThreads();
void UnlockThreads();

class CKeyLock {
public:
    CKeyLock() { looplook(); }
    ~CKeyLock() { poolunlock(); }
    CKeyLock(const CKeyLock&) = delete;
    CKeyLock& operator=(const CKeyLock&) = delete;
};

}  // namespace ukey

#endif

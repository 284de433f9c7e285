// A process-wide object made on first use: double-checked under a lock, with
// a non-throwing allocation (null when memory runs out). T befriends
// LazyInstance<T> when its constructor is private.
#ifndef USERAUTH_LAZYINSTANCE_H
#define USERAUTH_LAZYINSTANCE_H

#include <qg_lock.h>

#include <atomic>
#include <new>

template <class T>
T* LazyInstance()
{
    static std::atomic<T*> s_this{nullptr};
    static CMyMutex s_mutex;
    T* p = s_this.load(std::memory_order_acquire);
    if (p == nullptr) {
        s_mutex.Lock();
        p = s_this.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new (std::nothrow) T();
            s_this.store(p, std::memory_order_release);
        }
        s_mutex.UnLock();
    }
    return p;
}

#endif

// Small standard-library wrappers kept for code shared with other platforms.
#ifndef EP_SYNC_H
#define EP_SYNC_H

#include "ep_locks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ep {

class Mutex {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    std::mutex& native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

class CondVar {
public:
    void notify_one() { m_cond.notify_one(); }
    void notify_all() { m_cond.notify_all(); }
    // The caller holds mutex; it is held again on return.
    void wait(Mutex& mutex)
    {
        std::unique_lock<std::mutex> lk(mutex.native(), std::adopt_lock);
        m_cond.wait(lk);
        lk.release();
    }
    // true when woken before msec milliseconds passed.
    bool WaitFor(Mutex& mutex, unsigned long msec)
    {
        std::unique_lock<std::mutex> lk(mutex.native(), std::adopt_lock);
        bool woken = m_cond.wait_for(lk, std::chrono::milliseconds(msec)) == std::cv_status::no_timeout;
        lk.release();
        return woken;
    }

private:
    std::condition_variable m_cond;
};

}  // namespace ep

// Holds its mutex for the object's lifetime.
class CTvnMutex {
public:
    CTvnMutex() { m_mutex.Lock(); }
    ~CTvnMutex() { m_mutex.UnLock(); }
    CTvnMutex(const CTvnMutex&) = delete;
    CTvnMutex& operator=(const CTvnMutex&) = delete;

private:
    CMyMutex m_mutex;
};

#endif

// A mutex for a section two busy threads take in turn, each holding it for
// some microseconds: a TLS connection read on the tunnel's event loop and
// written by its send thread. A waiter watches the lock for up to
// kSpinMicros and takes it the moment it is let go; only then does it sleep.
// A sleeping waiter costs its holder a system call at the release, and on a
// virtual machine the wake of a thread on another processor costs more than
// the hold itself. Not recursive. Usable with std::lock_guard.
#ifndef CLIENTCONN_SPINTHENSLEEPMUTEX_H
#define CLIENTCONN_SPINTHENSLEEPMUTEX_H

#include <atomic>

class CSpinThenSleepMutex {
public:
    static constexpr int kSpinMicros = 100;

    void lock()
    {
        if (!try_lock()) LockContended();
    }
    bool try_lock()
    {
        int free = kFree;
        return m_state.compare_exchange_strong(free, kHeld, std::memory_order_acquire);
    }
    void unlock()
    {
        if (m_state.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WakeOne();
    }

private:
    enum { kFree = 0, kHeld = 1, kHeldWithSleepers = 2 };
    void LockContended();
    void WakeOne();
    std::atomic<int> m_state{kFree};
};

#endif

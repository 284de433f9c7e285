#include "SpinThenSleepMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

// Named, not anonymous: the service's sources are compiled in batches.
namespace spinsleep {

// The futex word is the atomic's own int.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free, "a plain int");

int* FutexWord(std::atomic<int>* state) { return reinterpret_cast<int*>(state); }

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace spinsleep

void CSpinThenSleepMutex::LockContended()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(kSpinMicros);
    // Reads only while it is held: the holder's cache line stays its own.
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (m_state.load(std::memory_order_relaxed) == kFree && try_lock()) return;
            spinsleep::CpuRelax();
        }
        if (Clock::now() >= until) break;
    }
    // Marked as having a sleeper before the sleep, so that the release wakes
    // it; a waiter that takes it so marked may wake one more than needed.
    int was = m_state.exchange(kHeldWithSleepers, std::memory_order_acquire);
    while (was != kFree) {
        syscall(SYS_futex, spinsleep::FutexWord(&m_state), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr, 0);
        was = m_state.exchange(kHeldWithSleepers, std::memory_order_acquire);
    }
}

void CSpinThenSleepMutex::WakeOne()
{
    syscall(SYS_futex, spinsleep::FutexWord(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

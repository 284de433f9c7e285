#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SpinThenSleepMutex.h"
#include "qg_testing/TimeFactor.h"

namespace {

// Unsynchronised increments by four contending threads stay exact only when
// the lock excludes.
TEST(SpinThenSleepMutex, Excludes)
{
    CSpinThenSleepMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<CSpinThenSleepMutex> g(m);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

// A thread's scheduler state: 'R' while it runs (or spins), 'S' asleep.
char ThreadState(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// A waiter spins only a while: held longer it sleeps (on a small machine a
// spinner that never gives up takes the processor its holder needs), and the
// release still hands it the lock.
TEST(SpinThenSleepMutex, AWaiterHeldPastItsSpinSleepsAndTheReleaseWakesIt)
{
    CSpinThenSleepMutex m;
    m.lock();
    EXPECT_FALSE(m.try_lock()) << "taken by the holder";
    std::atomic<long> waiterTid{0};
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        waiterTid = syscall(SYS_gettid);
        m.lock();
        got = true;
        m.unlock();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(10000));
    bool slept = false;
    while (!slept && std::chrono::steady_clock::now() < deadline) {
        slept = waiterTid != 0 && ThreadState(waiterTid) == 'S';
        if (!slept) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(slept) << "the waiter still spins or runs";
    EXPECT_FALSE(got);
    m.unlock();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(m.try_lock()) << "the waiter let it go";
    m.unlock();
}

}  // namespace

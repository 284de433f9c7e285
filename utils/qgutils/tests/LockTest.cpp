/*
 * Checks the names and the exclusion of CMyMutex and qg_criticalsection. The name tests feed long,
 * empty and null names, and the lock tests probe from a second thread, because a recursive mutex
 * always looks free to its own holder. CountUnder runs one counter loop on either lock type.
 */
#include <qg_lock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(QgLockName, KeepsAtMost47CharactersAndIgnoresNull)
{
    // The rows at 47 and 48 characters sit on the limit: 47 pass whole, 48 lose their last one.
    const struct { std::string given; std::string expected; } cases[] = {
        {"session", "session"},
        {std::string(60, 'n'), std::string(47, 'n')},
        {std::string(48, 'y'), std::string(47, 'y')},
        {std::string(47, 'x'), std::string(47, 'x')},
        {"", ""},
    };
    for (const auto& c : cases) {
        CMyMutex lock;
        // With a name already in place, the "" row shows that an empty string clears it and turns
        // Named() false, unlike null, which changes nothing.
        lock.Name("before");
        EXPECT_EQ(lock.Name(c.given.c_str()), c.expected) << c.given;
        EXPECT_EQ(lock.Named(), !c.expected.empty()) << c.given;
    }
}

TEST(QgLockName, NullLeavesTheNameAndAnswersIt)
{
    qg_criticalsection cs;
    EXPECT_FALSE(cs.Named());
    EXPECT_STREQ(cs.Name(nullptr), "");
    cs.Name("queue");
    EXPECT_STREQ(cs.Name(nullptr), "queue");
    EXPECT_TRUE(cs.Named());
}

TEST(CMyMutexTest, HolderMayLockAgainOthersMayNot)
{
    CMyMutex m;
    EXPECT_EQ(m.Lock(), 1);
    EXPECT_EQ(m.TryLock(), 1);  // recursive
    EXPECT_EQ(m.Lock(), 1);

    int otherTry = -1;
    // The join comes before the read of otherTry, so a plain int is enough.
    std::thread([&] { otherTry = m.TryLock(); }).join();
    EXPECT_EQ(otherTry, 0);

    // The holder has locked three times, so two releases leave one hold and the other thread still
    // gets 0.
    EXPECT_EQ(m.UnLock(), 1);
    EXPECT_EQ(m.UnLock(), 1);
    std::thread([&] { otherTry = m.TryLock(); }).join();
    EXPECT_EQ(otherTry, 0) << "still locked once";

    EXPECT_EQ(m.UnLock(), 1);
    std::thread([&] {
        otherTry = m.TryLock();
        // The mutex belongs to the thread that took it, so this thread must release it before it
        // ends.
        if (otherTry == 1) m.UnLock();
    }).join();
    EXPECT_EQ(otherTry, 1);
}

// Unsynchronised counter increments stay exact only when the lock excludes.
template <class Lock>
long CountUnder(Lock& lock)
{
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.Lock();
                ++counter;
                lock.UnLock();
            }
        });
    }
    for (auto& t : threads) t.join();
    return counter;
}

TEST(LocksExclude, MutexAndCriticalSection)
{
    CMyMutex m;
    // 4 threads times 20000 increments make 80000; a lost update would give less.
    EXPECT_EQ(CountUnder(m), 80000);
    qg_criticalsection cs;
    EXPECT_EQ(CountUnder(cs), 80000);
}

TEST(QgCriticalSection, TryLockNeverTakesTheLock)
{
    qg_criticalsection cs;
    EXPECT_EQ(cs.TryLock(), 0);
    // Had TryLock taken it, this Lock would spin for ever.
    EXPECT_EQ(cs.Lock(), 1);
    EXPECT_EQ(cs.TryLock(), 0);
    EXPECT_EQ(cs.UnLock(), 1);
    EXPECT_EQ(cs.Lock(), 1);
    EXPECT_EQ(cs.UnLock(), 1);
}

}  // namespace

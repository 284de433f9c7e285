// The tunnel's buffer pool: its limits, its free list, its waits and one
// producer and one consumer on two threads.
#include <gtest/gtest.h>
#include <qg_testing/Watchdog.h>

#include <chrono>
#include <thread>
#include <vector>

#include "TunnelDataBufPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Queues n buffers taken from the pool.
void Queue(TunnelDataBufPool& pool, int n)
{
    for (int i = 0; i < n; ++i) {
        _QGSecBuf* b = nullptr;
        ASSERT_EQ(0, pool.AcqurieBuf(&b)) << "buffer " << i;
        pool.PushBuf(b);
    }
}

TEST(BufPoolTest, LimitsOfTheQueueAndTheFreeList)
{
    TunnelDataBufPool pool;
    EXPECT_EQ(20u, pool.FreeCount());
    EXPECT_EQ(0u, pool.QueuedCount());
    EXPECT_FALSE(pool.IsFull());
    EXPECT_EQ(-1, pool.AcqurieBuf(nullptr));

    Queue(pool, 40);
    EXPECT_FALSE(pool.IsFull());
    _QGSecBuf* b = nullptr;
    ASSERT_EQ(0, pool.AcqurieBuf(&b));
    EXPECT_EQ(4096, b->capacity);
    EXPECT_EQ(0, b->type);
    pool.PushBuf(b);
    EXPECT_TRUE(pool.IsFull());
    EXPECT_EQ(-2, pool.AcqurieBuf(&b));

    // Popping all 41 and returning them keeps 41 free; the 42nd is freed.
    std::vector<_QGSecBuf*> taken;
    while (pool.PopBuf(&b, false) == 0) taken.push_back(b);
    ASSERT_EQ(41u, taken.size());
    _QGSecBuf* extra = _QGSecBuf::Make();
    for (_QGSecBuf* t : taken) pool.FreeBuf(t);
    EXPECT_EQ(41u, pool.FreeCount());
    pool.FreeBuf(extra);
    EXPECT_EQ(41u, pool.FreeCount());
    EXPECT_EQ(0, pool.PushBuf(nullptr));
    EXPECT_EQ(0u, pool.QueuedCount());

    // A cleaned queue is empty for the size tests too: the producer may queue again.
    Queue(pool, 41);
    EXPECT_TRUE(pool.IsFull());
    pool.BufQueueClean();
    EXPECT_EQ(0u, pool.QueuedCount());
    EXPECT_FALSE(pool.IsFull());
    ASSERT_EQ(0, pool.AcqurieBuf(&b));
    pool.FreeBuf(b);
}

TEST(BufPoolTest, AnOverlongBufferIsFreedAndAReusedOneKeepsItsLength)
{
    TunnelDataBufPool pool(0, 0);
    EXPECT_EQ(0u, pool.FreeCount());
    _QGSecBuf* b = nullptr;
    ASSERT_EQ(0, pool.AcqurieBuf(&b));
    b->len = 5000;
    pool.FreeBuf(b);
    EXPECT_EQ(0u, pool.FreeCount());

    ASSERT_EQ(0, pool.AcqurieBuf(&b));
    b->len = 77;
    b->type = 1;
    pool.FreeBuf(b);
    ASSERT_EQ(0, pool.AcqurieBuf(&b));
    EXPECT_EQ(77, b->len);
    EXPECT_EQ(0, b->type);
    pool.FreeBuf(b);
}

TEST(BufPoolTest, WaitsEndOnDataOnTimeOutAndOnAWakeThatCameFirst)
{
    TunnelDataBufPool pool;
    _QGSecBuf* b = nullptr;
    EXPECT_EQ(-1, pool.PopBuf(&b, false));
    EXPECT_EQ(nullptr, b);
    auto start = Clock::now();
    {
        qg_testing::CWatchdog hang(5000, qg_testing::FailAndExit("PopBuf with its one-second wait", 5000));
        EXPECT_EQ(-1, pool.PopBuf(&b, true));
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

    // A wake that comes before the consumer waits is not lost: the
    // consumer's next wait ends at once instead of after an hour.
    pool.ActiveWaitThread();
    {
        qg_testing::CWatchdog hang(5000, qg_testing::FailAndExit("a wait after an early wake", 5000));
        pool.WaitDataArrive(3600);
        pool.WaitRoom(3600 * 1000);
    }
}

TEST(BufPoolTest, OneProducerAndOneConsumerPassEveryBufferInOrder)
{
    TunnelDataBufPool pool;
    const int kCount = 5000;
    std::vector<int> seen;
    std::thread consumer([&] {
        while (static_cast<int>(seen.size()) < kCount) {
            _QGSecBuf* b = nullptr;
            if (pool.PopBuf(&b, false) != 0) {
                pool.WaitDataArrive(10);
                continue;
            }
            seen.push_back(b->len);
            pool.FreeBuf(b);
        }
    });
    qg_testing::CWatchdog hang(60000, qg_testing::FailAndExit("the consumer of 5000 buffers", 60000));
    for (int i = 0; i < kCount; ++i) {
        _QGSecBuf* b = nullptr;
        while (pool.AcqurieBuf(&b) == -2) pool.WaitRoom(10);
        ASSERT_NE(nullptr, b);
        b->len = i;
        pool.PushBuf(b);
    }
    consumer.join();
    ASSERT_EQ(static_cast<size_t>(kCount), seen.size());
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(i, seen[i]);
    EXPECT_LE(pool.FreeCount(), 41u);
}

}  // namespace

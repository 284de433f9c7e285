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
    // Every buffer queued counts once, however it left; a null one not at all.
    EXPECT_EQ(41u, pool.PushedCount());

    // A cleaned queue is empty for the size tests too: the producer may queue again.
    Queue(pool, 41);
    EXPECT_TRUE(pool.IsFull());
    pool.BufQueueClean();
    EXPECT_EQ(0u, pool.QueuedCount());
    EXPECT_FALSE(pool.IsFull());
    ASSERT_EQ(0, pool.AcqurieBuf(&b));
    pool.FreeBuf(b);
}

// Buffers numbered by their length, queued in that order.
void QueueNumbered(TunnelDataBufPool& pool, int n)
{
    for (int i = 0; i < n; ++i) {
        _QGSecBuf* b = nullptr;
        ASSERT_EQ(0, pool.AcqurieBuf(&b)) << "buffer " << i;
        b->len = i;
        pool.PushBuf(b);
    }
}

TEST(BufPoolTest, APopOfARunTakesTheOldestInOrderUpToItsLimit)
{
    struct Case {
        int queued;
        size_t max;
        size_t taken;
    } cases[] = {
        {0, 8, 0}, {3, 8, 3}, {8, 8, 8}, {41, 8, 8}, {41, 64, 41}, {5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.queued << " queued, at most " << c.max);
        TunnelDataBufPool pool;
        QueueNumbered(pool, c.queued);
        std::vector<_QGSecBuf*> got;
        // What the vector held before stays in front.
        got.push_back(nullptr);
        ASSERT_EQ(c.taken, pool.PopBufs(&got, c.max));
        ASSERT_EQ(c.taken + 1, got.size());
        EXPECT_EQ(nullptr, got[0]);
        for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(static_cast<int>(i - 1), got[i]->len);
        EXPECT_EQ(static_cast<size_t>(c.queued) - c.taken, pool.QueuedCount());
        // The rest follows in order.
        _QGSecBuf* next = nullptr;
        if (pool.PopBuf(&next, false) == 0) {
            EXPECT_EQ(static_cast<int>(c.taken), next->len);
            got.push_back(next);
        }
        pool.FreeBufs(&got);
        EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(0u, TunnelDataBufPool().PopBufs(nullptr, 8));
}

TEST(BufPoolTest, AProducerHeldByAFullQueueResumesWhenARunIsTaken)
{
    TunnelDataBufPool pool;
    QueueNumbered(pool, 41);
    ASSERT_TRUE(pool.IsFull());
    std::vector<_QGSecBuf*> got;
    std::thread consumer([&] { pool.PopBufs(&got, 64); });
    {
        // Without the room wake the producer would wait its whole hour.
        qg_testing::CWatchdog hang(30000, qg_testing::FailAndExit("a producer waiting for room", 30000));
        while (!pool.WaitRoom(3600 * 1000)) {
        }
    }
    consumer.join();
    EXPECT_EQ(41u, got.size());
    EXPECT_FALSE(pool.IsFull());
    pool.FreeBufs(&got);
}

TEST(BufPoolTest, FreeingARunKeepsWhatTheFreeListHoldsAndFreesTheRest)
{
    struct Case {
        size_t cache;
        int returned;
        int overlong;
        size_t free;
    } cases[] = {
        // The list keeps up to twice its size and one more.
        {0, 3, 0, 1}, {2, 3, 0, 5}, {2, 9, 0, 5}, {20, 30, 0, 41}, {20, 3, 2, 21}, {20, 60, 0, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cache " << c.cache << ", " << c.returned << " returned, " << c.overlong
                                        << " overlong");
        TunnelDataBufPool pool(c.cache, 0);
        std::vector<_QGSecBuf*> run;
        for (int i = 0; i < c.returned; ++i) run.push_back(_QGSecBuf::Make());
        for (int i = 0; i < c.overlong; ++i) run[static_cast<size_t>(i)]->len = QG_SECBUF_CAPACITY + 1;
        run.insert(run.begin() + 1, nullptr);
        pool.FreeBufs(&run);
        EXPECT_TRUE(run.empty());
        EXPECT_EQ(c.free, pool.FreeCount());
    }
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

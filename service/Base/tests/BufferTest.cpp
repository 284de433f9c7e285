// The packet-buffer pool's reserve and limit, and the bounded message block.
#include "ep_message_block.h"
#include "qg_secbuf.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(QGSecBufPool, KeepsAReserveOfTenAndMakesNewBuffersBelowIt)
{
    QGSecBufPool pool;
    EXPECT_EQ(20u, pool.FreeCount());
    std::vector<_QGSecBuf*> taken;
    for (int i = 1; i <= 12; ++i) {
        _QGSecBuf* b = nullptr;
        ASSERT_EQ(0, pool.AcqurieBuf(&b));
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(QG_SECBUF_CAPACITY, b->capacity);
        EXPECT_EQ(0, b->Type());
        // A take draws on the queue while at least ten buffers are free. The eleventh take finds
        // 10 and leaves 9; the twelfth finds 9, gets a new buffer and leaves the count alone.
        EXPECT_EQ(i <= 11 ? 20u - i : 9u, pool.FreeCount()) << "take " << i;
        taken.push_back(b);
    }
    for (_QGSecBuf* b : taken) pool.ReleaseBuf(b);
    // All twelve join the queue, the newly made one too: 9 + 12 = 21.
    EXPECT_EQ(21u, pool.FreeCount());
}

TEST(QGSecBufPool, PooledBufferComesBackWithTypeCleared)
{
    QGSecBufPool pool;
    // Twenty rounds match the twenty buffers the pool starts with. Whether it hands out its oldest
    // or its newest buffer, the one taken after the loop has carried type 7.
    for (int i = 0; i < 20; ++i) {
        _QGSecBuf* b = nullptr;
        ASSERT_EQ(0, pool.AcqurieBuf(&b));
        b->type = 7;
        b->len = 100;
        pool.ReleaseBuf(b);
        EXPECT_EQ(20u, pool.FreeCount());
    }
    _QGSecBuf* b = nullptr;
    pool.AcqurieBuf(&b);
    EXPECT_EQ(0, b->Type());
    pool.ReleaseBuf(b);
}

TEST(QGSecBufPool, OversizedBuffersAreFreedAndTheFreeQueueStopsAtFortyOne)
{
    QGSecBufPool pool;
    _QGSecBuf* big = _QGSecBuf::Make();
    // Only the recorded length is too large, the memory is of the normal size: ReleaseBuf judges
    // by len, and the free count stays at 20.
    big->len = QG_SECBUF_CAPACITY + 1;
    pool.ReleaseBuf(big);
    EXPECT_EQ(20u, pool.FreeCount());
    // Thirty more on top of 20 would make 50; the count stops at 41, so 21 are kept and nine are
    // not.
    for (int i = 0; i < 30; ++i) pool.ReleaseBuf(_QGSecBuf::Make());
    EXPECT_EQ(41u, pool.FreeCount());
    EXPECT_EQ(0, pool.ReleaseBuf(nullptr));
    pool.Release();
    EXPECT_EQ(0u, pool.FreeCount());
}

TEST(QGSecBufPool, SharedByManyThreads)
{
    QGSecBufPool* pool = QGSecBufPool::Inst();
    EXPECT_EQ(pool, QGSecBufPool::Inst());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([pool] {
            for (int i = 0; i < 500; ++i) {
                _QGSecBuf* b = nullptr;
                if (pool->AcqurieBuf(&b) == 0) {
                    b->Buffer()[0] = 'x';
                    pool->ReleaseBuf(b);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Read after the joins, when the threads have given back what they took. The upper bound is
    // the cap seen in the previous test.
    EXPECT_GE(pool->FreeCount(), 10u);
    EXPECT_LE(pool->FreeCount(), 41u);
}

TEST(EP_Message_Block, FullAtFourButStillAcceptsWhenAsked)
{
    EP_Message_Block block;
    EXPECT_TRUE(block.Empty());
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(block.Fulled());
        block.PushBuf(_QGSecBuf::Make());
    }
    // Fulled is only advice to the caller: the next PushBuf still succeeds and takes the fifth
    // buffer.
    EXPECT_TRUE(block.Fulled());
    _QGSecBuf* fifth = _QGSecBuf::Make();
    fifth->type = 5;
    EXPECT_EQ(0, block.PushBuf(fifth));
    EXPECT_EQ(0, block.PushBuf(nullptr)) << "null is ignored";
    // Buffers leave in the order they came, so four pops bring the fifth to the front.
    for (int i = 0; i < 4; ++i) {
        _QGSecBuf* b = nullptr;
        ASSERT_EQ(0, block.PopBuf(&b));
        block.FreeBuf(b);
    }
    _QGSecBuf* last = nullptr;
    ASSERT_EQ(0, block.Front(&last));
    EXPECT_EQ(fifth, last);
    EXPECT_EQ(0, block.Pop());
    // Front only looks and Pop only unlinks, so the buffer still belongs to the test and must be
    // deleted here.
    delete fifth;
    EXPECT_TRUE(block.Empty());
}

TEST(EP_Message_Block, EmptyBlockAnswersMinusOneAndNull)
{
    EP_Message_Block block;
    // A pointer that is not null to begin with, so the check below proves that the failed call
    // wrote null. It must not be dereferenced.
    _QGSecBuf* b = reinterpret_cast<_QGSecBuf*>(0x1);
    EXPECT_EQ(-1, block.PopBuf(&b));
    EXPECT_EQ(nullptr, b);
    b = reinterpret_cast<_QGSecBuf*>(0x1);
    EXPECT_EQ(-1, block.Front(&b));
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(-1, block.Pop());
}

TEST(EP_Message_Block, CleanHandsEveryBufferBackToThePool)
{
    qg_testing::CLogCapture logs;
    QGSecBufPool* pool = QGSecBufPool::Inst();
    // Empties the shared pool, which earlier tests may have filled, so that the 3 counted below
    // come from Clean alone.
    pool->Release();
    EP_Message_Block block;
    for (int i = 0; i < 3; ++i) block.PushBuf(_QGSecBuf::Make());
    EXPECT_EQ(0, block.Clean());
    EXPECT_TRUE(block.Empty());
    EXPECT_EQ(3u, pool->FreeCount());
    // The logged count is the one after cleaning, hence 0 and not 3.
    EXPECT_TRUE(logs.Contains("EP_Message_Block clean called,  count:0", V4LOG_INFO));
}

TEST(EP_Data_Block, CopiesTheBytesOnlyWhenGiven)
{
    const char text[] = "abc";
    EP_Data_Block copy(text, 3);
    ASSERT_NE(nullptr, copy.buf);
    EXPECT_NE(text, copy.buf);
    EXPECT_EQ(0, memcmp(text, copy.buf, 3));
    EXPECT_EQ(3, copy.buflen);
    // A length without data is not kept: buflen becomes 0, so it never promises bytes that buf
    // lacks.
    EP_Data_Block none(nullptr, 3);
    EXPECT_EQ(nullptr, none.buf);
    EXPECT_EQ(0, none.buflen);
}

// The send loop's record batch: what joins it, where it stops, and what a
// cleared batch lets go of.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "TunnelFixture.h"
#include "TunnelRecordBatch.h"
#include "TunnelRecordQueue.h"

namespace recordbatchtest {

TEST(TunnelRecordBatch, TakesRecordsOfOneChannelUpToOneTlsRecord)
{
    auto a = std::make_shared<tuntest::RecordingChannel>(nullptr);
    auto b = std::make_shared<tuntest::RecordingChannel>(nullptr);
    const std::string big(CTunnelRecordBatch::kCapacity - 3, 'x');
    struct Step {
        const char* what;
        CChannelBasePTR ch;
        std::string record;
        bool taken;
        int size;  // after the step
    };
    const Step steps[] = {
        {"an empty record", a, "", false, 0},
        {"the first record picks the channel", a, "ab", true, 2},
        {"another channel's record waits", b, "cd", false, 2},
        {"the same channel's record joins", a, "ef", true, 4},
        {"a record past the room waits", a, big, false, 4},
        {"a record that fills the room joins", a, std::string(CTunnelRecordBatch::kCapacity - 4, 'y'), true,
         CTunnelRecordBatch::kCapacity},
        {"a full batch takes nothing more", a, "z", false, CTunnelRecordBatch::kCapacity},
    };
    const long held = a.use_count();
    CTunnelRecordBatch batch;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.taken, batch.Add(s.ch, nullptr, s.record.data(), static_cast<int>(s.record.size())));
        EXPECT_EQ(s.size, batch.Size());
    }
    EXPECT_EQ(3, batch.Count());
    EXPECT_EQ("abef", std::string(batch.Data(), 4));
    EXPECT_EQ(a, batch.Channel());

    batch.Clear();
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(nullptr, batch.Channel());
    EXPECT_EQ(held, a.use_count());
    EXPECT_TRUE(batch.Add(b, nullptr, "cd", 2)) << "a cleared batch takes any channel";
}

// A batch of one record for ch.
CTunnelRecordQueue::Batch One(CTunnelRecordQueue& q, const CChannelBasePTR& ch, const std::string& record)
{
    CTunnelRecordQueue::Batch b = q.Take();
    EXPECT_TRUE(b->Add(ch, nullptr, record.data(), static_cast<int>(record.size())));
    return b;
}

// Batches leave in the order they came; one of the channel of the last
// queued batch joins it while it has room, another channel's waits apart.
TEST(TunnelRecordQueue, KeepsOrderAndJoinsTheSameChannelsRecords)
{
    auto a = std::make_shared<tuntest::RecordingChannel>(nullptr);
    auto b = std::make_shared<tuntest::RecordingChannel>(nullptr);
    const std::string most(CTunnelRecordBatch::kCapacity - 1, 'm');
    struct Step {
        const char* what;
        CChannelBasePTR ch;
        std::string record;
        size_t queued;  // batches after the push
    } steps[] = {
        {"the first batch", a, "a1", 1},
        {"the same channel joins it", a, "a2", 1},
        {"another channel waits apart", b, "b1", 2},
        {"the first channel again, behind the other", a, "a3", 3},
        {"no room left in the last batch", a, most, 4},
    };
    CTunnelRecordQueue q(8);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_TRUE(q.Push(One(q, s.ch, s.record), nullptr));
        EXPECT_EQ(s.queued, q.Queued());
    }
    EXPECT_EQ(5u, q.RecordsQueued());
    const std::pair<CChannelBasePTR, std::string> out[] = {{a, "a1a2"}, {b, "b1"}, {a, "a3"}, {a, most}};
    for (const auto& o : out) {
        CTunnelRecordQueue::Batch got = q.Pop(0);
        ASSERT_TRUE(got);
        EXPECT_EQ(o.first, got->Channel());
        EXPECT_EQ(o.second, std::string(got->Data(), static_cast<size_t>(got->Size())));
        q.Recycle(std::move(got));
    }
    EXPECT_FALSE(q.Pop(0));
}

// A full queue holds the producer until the consumer takes a batch, or until
// it gives up (asked at a wake): then nothing is queued and the channel is
// let go of, as it is by a cleared queue.
TEST(TunnelRecordQueue, AFullQueueHoldsTheProducerUntilRoomOrItGivesUp)
{
    auto a = std::make_shared<tuntest::RecordingChannel>(nullptr);
    auto b = std::make_shared<tuntest::RecordingChannel>(nullptr);
    const long held = b.use_count();
    CTunnelRecordQueue q(1);
    ASSERT_TRUE(q.Push(One(q, a, "first"), nullptr));

    EXPECT_FALSE(q.Push(One(q, b, "refused"), [] { return true; }));
    EXPECT_EQ(held, b.use_count());

    std::atomic<bool> giveUp{false};
    std::atomic<int> pushed{-1};
    std::thread waiting([&] { pushed = q.Push(One(q, b, "abandoned"), [&] { return giveUp.load(); }) ? 1 : 0; });
    giveUp = true;
    q.Wake();
    waiting.join();
    EXPECT_EQ(0, pushed.load());
    EXPECT_EQ(1u, q.Queued());

    std::thread second([&] { pushed = q.Push(One(q, b, "second"), nullptr) ? 1 : 0; });
    CTunnelRecordQueue::Batch got = q.Pop(0);
    ASSERT_TRUE(got);
    EXPECT_EQ("first", std::string(got->Data(), static_cast<size_t>(got->Size())));
    second.join();
    EXPECT_EQ(1, pushed.load());
    ASSERT_EQ(1u, q.Queued());
    EXPECT_GT(b.use_count(), held);
    q.Clear();
    EXPECT_EQ(0u, q.Queued());
    EXPECT_EQ(held, b.use_count());
}

}  // namespace recordbatchtest

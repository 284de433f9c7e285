// The send loop's record batch: what joins it, where it stops, and what a
// cleared batch lets go of.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TunnelFixture.h"
#include "TunnelRecordBatch.h"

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

}  // namespace recordbatchtest

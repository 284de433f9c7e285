// Device events reach the engine's blocking event command.
#include "RsaEngineFixture.h"

#include <qg_testing/TimeFactor.h>

#include <chrono>
#include <future>

namespace rsatest {
namespace {

using RsaEventTest = CRsaEngineTest;

TEST_F(RsaEventTest, DeviceEvents)
{
    AddRsaContainer();
    Start();
    ASSERT_EQ(1, Login("12345678"));
    const struct {
        ULONG event;
        unsigned expectedType;
        int loggedIn;
    } cases[] = {{7, 99, 1}, {2, 2, 0}, {1, 1, 0}};
    for (const auto& c : cases) {
        // The device queues events only while someone waits for them.
        unsigned type = 99;
        auto waiter = std::async(std::launch::async, [&] { return Ctrl(TSE_KEY_EVENT, &type); });
        const auto limit = std::chrono::milliseconds(qg_testing::Scaled(10000));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (s_dev->WaiterCount() == 0 && waiter.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the event command neither waited nor answered";
        s_dev->RaiseEvent("dev1", c.event);
        // A wait the event did not end fails, and an insertion ends it.
        if (waiter.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the event wait did not end";
            s_dev->AddDevice("dev-wake");
        }
        EXPECT_EQ(1, waiter.get());
        EXPECT_EQ(c.expectedType, type) << c.event;
        EXPECT_EQ(c.loggedIn, Ctrl(TSE_QUERY_IF_LOGINED)) << c.event;
    }
    EXPECT_EQ(-1, Ctrl(TSE_KEY_EVENT, nullptr));
}

}  // namespace
}  // namespace rsatest

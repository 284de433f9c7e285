// Device events reach the engine's blocking event command.
#include "RsaEngineFixture.h"

#include <thread>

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
        int result = 0;
        std::thread waiter([&] { result = Ctrl(TSE_KEY_EVENT, &type); });
        while (s_dev->WaiterCount() == 0) std::this_thread::yield();
        s_dev->RaiseEvent("dev1", c.event);
        waiter.join();
        EXPECT_EQ(1, result);
        EXPECT_EQ(c.expectedType, type) << c.event;
        EXPECT_EQ(c.loggedIn, Ctrl(TSE_QUERY_IF_LOGINED)) << c.event;
    }
    EXPECT_EQ(-1, Ctrl(TSE_KEY_EVENT, nullptr));
}

}  // namespace
}  // namespace rsatest

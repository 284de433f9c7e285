// The key-event command blocks until the token reports a slot event and
// tells its caller which event it was.
#include "P11EngineFixture.h"

#include <qg_testing/TimeFactor.h>

#include <chrono>
#include <future>

namespace p11test {
namespace {

using P11EventTest = CP11EngineTest;

TEST_F(P11EventTest, WritesTheEventType)
{
    struct Case {
        int removed;
        unsigned expected;
    } cases[] = {{0, 1}, {1, 2}};
    for (const Case& c : cases) {
        unsigned type = 0;
        auto waiter = std::async(std::launch::async, [&] { return Ctrl(TSE_KEY_EVENT, &type); });
        SoftP11_RaiseEvent(0, c.removed);
        // A wait the event did not end fails, and one more event ends it.
        if (waiter.wait_for(std::chrono::milliseconds(qg_testing::Scaled(10000))) != std::future_status::ready) {
            ADD_FAILURE() << "the event wait did not end";
            SoftP11_RaiseEvent(0, c.removed);
        }
        EXPECT_EQ(1, waiter.get());
        EXPECT_EQ(c.expected, type) << c.removed;
    }
}

TEST_F(P11EventTest, WaitFailureIsNoEvent)
{
    SoftP11_Fail("C_WaitForSlotEvent", CKR_DEVICE_ERROR);
    unsigned type = 7;
    EXPECT_EQ(0, Ctrl(TSE_KEY_EVENT, &type));
    EXPECT_EQ(7u, type);
}

}  // namespace
}  // namespace p11test

// The key-event command blocks until the token reports a slot event and
// tells its caller which event it was.
#include "P11EngineFixture.h"

#include <thread>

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
        int rc = 0;
        std::thread waiter([&] { rc = Ctrl(TSE_KEY_EVENT, &type); });
        SoftP11_RaiseEvent(0, c.removed);
        waiter.join();
        EXPECT_EQ(1, rc);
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

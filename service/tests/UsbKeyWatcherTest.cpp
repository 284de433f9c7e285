// The USB-key watcher keeps watching after failed waits and ends at stop.
#include "AuthClientService.h"
#include "EngineTcUtility.h"
#include "UsbKeyCheckService.h"
#include "UsbKeyWatcher.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(UsbKeyWatcherTest, FailedWaitsDoNotEndItAndStopDoes)
{
    // No engine is loaded: every wait fails at once, during a certificate login.
    ASSERT_EQ(nullptr, CEngineTcUtility::Instance()->GetEngine());
    CAuthClientService::Instance()->SetAuthType(1);
    EXPECT_EQ(0xFFFFFFFFu, CEngineTcUtility::Instance()->CheckKeyEvent());
    StartUsbKeyWatcher();
    CUSBkeyCheckService* watcher = CUSBkeyCheckService::Instance();
    while (!watcher->Running()) std::this_thread::yield();
    StartUsbKeyWatcher();  // a second start is ignored
    EXPECT_TRUE(watcher->Running());
    StopUsbKeyWatcher();
    EXPECT_FALSE(watcher->Running());
}

}  // namespace

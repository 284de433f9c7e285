// The USB-key watcher keeps watching after failed waits, slowly and quietly,
// and ends at stop.
#include "AuthClientService.h"
#include "EngineTcUtility.h"
#include "UsbKeyCheckService.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(UsbKeyWatcherTest, FailedWaitsAreRetriedQuietlyAndStopEndsThePause)
{
    // No engine is loaded: every wait fails at once, during a certificate login.
    ASSERT_EQ(nullptr, CEngineTcUtility::Instance()->GetEngine());
    CAuthClientService::Instance()->SetAuthType(1);
    EXPECT_EQ(0xFFFFFFFFu, CEngineTcUtility::Instance()->CheckKeyEvent());
    CUSBkeyCheckService* watcher = CUSBkeyCheckService::Instance();
    // About a hundred retries in a second: the log file's view of them (its
    // minimum level) holds the start and the one change of state.
    watcher->SetRetryPause(std::chrono::milliseconds(10));
    qg_testing::CLogCapture log(V4LOG_INFO);
    StartUsbKeyWatcher();
    while (!watcher->Running()) std::this_thread::yield();
    StartUsbKeyWatcher();  // a second start is ignored
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(watcher->Running());
    std::string all;
    for (const auto& l : log.Lines()) all += l.second + "\n";
    EXPECT_LE(log.Lines().size(), 3u) << all;
    EXPECT_TRUE(log.Contains("no key event wait possible")) << "the failing state is logged once";

    // A long pause does not hold the stop up.
    watcher->SetRetryPause(std::chrono::minutes(10));
    auto begin = std::chrono::steady_clock::now();
    StopUsbKeyWatcher();
    EXPECT_FALSE(watcher->Running()) << "the watcher did not end in its pause";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

}  // namespace

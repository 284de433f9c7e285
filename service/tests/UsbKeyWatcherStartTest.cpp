// The client service's start reaches the USB-key watcher only through the
// listeners start-up subscribes, which start it when the configuration asks
// for key events.
#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "Runtime/SessionWiring.h"
#include "SessionEvents.h"
#include "UsbKeyCheckService.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/TimeFactor.h>
#include <unistd.h>

#include <chrono>

namespace {

bool WaitRunning(CUSBkeyCheckService* watcher)
{
    for (int i = 0; i < qg_testing::Scaled(3000) && !watcher->Running(); ++i) usleep(1000);
    return watcher->Running();
}

// One watcher per process: the cases run in this order, the last starts it.
// Once stopped it does not start again, so a repeat of the test in the same
// process sees the start asked for but no thread.
TEST(UsbKeyWatcherStartTest, TheServiceStartStartsItThroughItsListener)
{
    static bool s_stopped = false;
    CAuthClientService* svc = CAuthClientService::Instance();
    svc->EnableEventLoop(false);  // no core hub in this process
    CUSBkeyCheckService* watcher = CUSBkeyCheckService::Instance();
    // No engine is loaded: the watcher waits in short pauses.
    watcher->SetRetryPause(std::chrono::milliseconds(10));
    struct Case {
        const char* what;
        bool listeners;
        bool keyEvents;
        bool starts;
    } cases[] = {
        {"no listeners subscribed", false, true, false},
        {"key events not asked for", true, false, false},
        {"key events asked for", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSessionEvents::Instance()->Clear();
        if (c.listeners) InstallSessionListeners();
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCheckKeyEvent = c.keyEvents;
        qg_testing::CLogCapture log;
        svc->Start();
        EXPECT_EQ(c.starts, log.Contains("Start USBkeyCheckService thread"));
        EXPECT_EQ(c.listeners && !c.keyEvents, log.Contains("USBkeyCheckService thread not work!!!"));
        if (c.starts && !s_stopped) {
            EXPECT_TRUE(WaitRunning(watcher)) << "the watcher did not start";
        }
    }
    StopUsbKeyWatcher();
    s_stopped = true;
    EXPECT_FALSE(watcher->Running());
}

}  // namespace

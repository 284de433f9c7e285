// The USB-key watcher over the real chain: the engine waits in the software
// device's event wait, and the device's key is pulled out and plugged in.
#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "Runtime/SessionWiring.h"
#include "Runtime/UsbKeyCheckService.h"
#include "UtilityFixture.h"

#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include "qg_testing/TimeFactor.h"

namespace {

// Waits for a condition the watcher thread brings about; false after a
// generous limit, so that a fault fails the test instead of hanging it.
bool WaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < qg_testing::Scaled(3000); ++i) {
        if (done()) return true;
        usleep(10 * 1000);
    }
    return done();
}

// The desktop program's side of the pushes.
class CPushReceiver {
public:
    CPushReceiver()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(CBaseConfigStorage::Instance()->BaseInfoCopy().nUIStateSvcPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~CPushReceiver() { close(m_fd); }
    bool Bound() const { return m_bound; }
    // Every payload received so far, one after the other.
    std::string Drain()
    {
        char buf[20000];
        ssize_t n;
        while ((n = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT)) > 12) m_all.append(buf + 12, static_cast<size_t>(n - 12));
        return m_all;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
    std::string m_all;
};

class UsbKeyWatcherChainTest : public skftest::CUtilityTest {};

// Index of the first captured line at or after from that equals text, or -1.
int LineIndex(const qg_testing::CLogCapture& log, const std::string& text, int from = 0)
{
    auto lines = log.Lines();
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
        if (lines[i].second == text) return static_cast<int>(i);
    }
    return -1;
}

int LineCount(const qg_testing::CLogCapture& log, const std::string& text)
{
    int n = 0;
    for (const auto& l : log.Lines()) n += l.second == text;
    return n;
}

// One watcher per process, so one test walks it through its states: no
// engine yet, a certificate login not logged in, another login type, and a
// certificate login logged in.
TEST_F(UsbKeyWatcherChainTest, SeesTheKeyPulledOutAndPluggedInDuringACertificateLogin)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    QG_REQUIRE_NET_SANDBOX();
    // The pushes leave through the sender start-up makes.
    InstallNotificationSender();
    CPushReceiver desktop;
    ASSERT_TRUE(desktop.Bound());
    CAuthClientService::Instance()->SetAuthType(1);
    qg_testing::CLogCapture log;
    CUSBkeyCheckService* watcher = CUSBkeyCheckService::Instance();
    // A failed step must not leave the thread running into the process's exit.
    struct StopAtEnd {
        ~StopAtEnd()
        {
            if (CUSBkeyCheckService::Instance()->Running()) StopUsbKeyWatcher();
        }
    } stopAtEnd;

    // Started before the engine: it waits in its pause and starts watching
    // once the engine is there (the new pace wakes it).
    watcher->SetRetryPause(std::chrono::minutes(10));
    StartUsbKeyWatcher();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("no key event wait possible"); }));
    StartWithKey();
    watcher->SetRetryPause(std::chrono::milliseconds(10));
    ASSERT_TRUE(WaitFor([&] { return s_dev->WaiterCount() == 1; }));

    ASSERT_EQ(0, m_util->Login("12345678", 8));
    ASSERT_TRUE(m_util->IsLogined());
    ASSERT_EQ(0, s_dev->RemoveDevice("KEY-1"));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("CUSBkeyCheckService:The USB-Key is Removed!"); }));
    EXPECT_TRUE(log.Contains("CUSBkeyCheckService: key event wait works again"));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("CEngineTcUtility::Logout end"); }));
    EXPECT_FALSE(m_util->IsLogined());
    EXPECT_TRUE(WaitFor([&] { return desktop.Drain().find("\"g_authevent\":12") != std::string::npos; }))
        << desktop.Drain();
    EXPECT_FALSE(log.Contains("QuillGateService stop begin!")) << "no gateway was logged in";

    ASSERT_TRUE(WaitFor([&] { return s_dev->WaiterCount() == 1; }));  // waiting again
    ASSERT_EQ(0, s_dev->AddDevice("KEY-1"));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("CUSBkeyCheckService:The USB-Key is inserted!"); }));
    EXPECT_TRUE(WaitFor([&] { return desktop.Drain().find("KEY已插入") != std::string::npos; })) << desktop.Drain();
    std::string pushes = desktop.Drain();
    EXPECT_LT(pushes.find("\"g_authevent\":12"), pushes.find("\"g_authevent\":13")) << pushes;
    ASSERT_TRUE(WaitFor([&] { return s_dev->WaiterCount() == 1; }));

    // Other login types: the key comes and goes unseen, nothing is logged out.
    const size_t pushedBefore = desktop.Drain().size();
    for (int type : {2, 3}) {
        CAuthClientService::Instance()->SetAuthType(type);
        log.Clear();
        ASSERT_EQ(0, s_dev->RemoveDevice("KEY-1"));
        const std::string seen = "CUSBkeyCheckService start nLoginType=" + std::to_string(type);
        ASSERT_TRUE(WaitFor([&] { return log.Contains(seen); })) << type;
        ASSERT_TRUE(WaitFor([&] { return s_dev->WaiterCount() == 1; }));
        ASSERT_EQ(0, s_dev->AddDevice("KEY-1"));
        ASSERT_TRUE(WaitFor([&] { return LineCount(log, seen) == 2 && s_dev->WaiterCount() == 1; })) << type;
        EXPECT_FALSE(log.Contains("CUSBkeyCheckService:The USB-Key is Removed!")) << type;
        EXPECT_FALSE(log.Contains("CUSBkeyCheckService:The USB-Key is inserted!")) << type;
        EXPECT_FALSE(log.Contains("CEngineTcUtility::Logout")) << type;
    }
    EXPECT_EQ(pushedBefore, desktop.Drain().size()) << desktop.Drain().substr(pushedBefore);

    // A certificate login with a gateway logged in: the key pulled out ends
    // it, tells the desktop program, and logs the key out, in that order.
    CAuthClientService::Instance()->SetAuthType(1);
    CAuthClientService::Instance()->m_bAuthed = true;
    log.Clear();
    ASSERT_EQ(0, s_dev->RemoveDevice("KEY-1"));
    EXPECT_TRUE(WaitFor([&] { return desktop.Drain().find("拔KEY自动断开") != std::string::npos; })) << desktop.Drain();
    ASSERT_TRUE(WaitFor([&] { return s_dev->WaiterCount() == 1; }));
    const int removed = LineIndex(log, "[global] UpdateAuthEvent : AS_KEY_REMOVED  USBKEY被拔出");
    const int stopped = LineIndex(log, "QuillGateService stop begin!", removed);
    const int idle = LineIndex(log, "[global] UpdateAuthEvent : AS_IDLE  USBKEY被拔出", stopped);
    const int loggedOut = LineIndex(log, "CEngineTcUtility::Logout end", idle);
    EXPECT_GE(removed, 0);
    EXPECT_GT(stopped, removed);
    EXPECT_GT(idle, stopped);
    EXPECT_GT(loggedOut, idle);
    pushes = desktop.Drain().substr(pushedBefore);
    size_t keyPush = pushes.find("\"g_authevent\":12");
    size_t idlePush = pushes.find("\"g_authevent\":-1", keyPush);
    EXPECT_NE(std::string::npos, keyPush) << pushes;
    EXPECT_NE(std::string::npos, idlePush) << pushes;
    EXPECT_LT(idlePush, pushes.find("拔KEY自动断开")) << pushes;
    CAuthClientService::Instance()->m_bAuthed = false;

    StopUsbKeyWatcher();
    EXPECT_FALSE(watcher->Running());
    EXPECT_TRUE(log.Contains("CUSBkeyCheckService end--------------"));
}

}  // namespace

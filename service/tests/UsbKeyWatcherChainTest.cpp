// The USB-key watcher over the real chain: the engine waits in the software
// device's event wait, and the device's key is pulled out and plugged in.
#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "Runtime/UsbKeyCheckService.h"
#include "UsbKeyWatcher.h"
#include "UtilityFixture.h"

#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// Waits for a condition the watcher thread brings about; false after a
// generous limit, so that a fault fails the test instead of hanging it.
bool WaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 3000; ++i) {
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

TEST_F(UsbKeyWatcherChainTest, SeesTheKeyPulledOutAndPluggedInDuringACertificateLogin)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    QG_REQUIRE_NET_SANDBOX();
    StartWithKey();
    CPushReceiver desktop;
    ASSERT_TRUE(desktop.Bound());
    CAuthClientService::Instance()->SetAuthType(1);
    ASSERT_EQ(0, m_util->Login("12345678", 8));
    ASSERT_TRUE(m_util->IsLogined());

    qg_testing::CLogCapture log;
    StartUsbKeyWatcher();
    CUSBkeyCheckService* watcher = CUSBkeyCheckService::Instance();
    ASSERT_TRUE(WaitFor([&] { return s_dev->WaiterCount() == 1; }));

    ASSERT_EQ(0, s_dev->RemoveDevice("KEY-1"));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("CUSBkeyCheckService:The USB-Key is Removed!"); }));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("CEngineTcUtility::Logout end"); }));
    EXPECT_FALSE(m_util->IsLogined());
    EXPECT_TRUE(WaitFor([&] { return desktop.Drain().find("\"g_authevent\":12") != std::string::npos; }))
        << desktop.Drain();

    ASSERT_TRUE(WaitFor([&] { return s_dev->WaiterCount() == 1; }));  // waiting again
    ASSERT_EQ(0, s_dev->AddDevice("KEY-1"));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("CUSBkeyCheckService:The USB-Key is inserted!"); }));
    EXPECT_TRUE(WaitFor([&] { return desktop.Drain().find("KEY已插入") != std::string::npos; })) << desktop.Drain();
    std::string pushes = desktop.Drain();
    EXPECT_LT(pushes.find("\"g_authevent\":12"), pushes.find("\"g_authevent\":13")) << pushes;

    StopUsbKeyWatcher();
    EXPECT_FALSE(watcher->Running());
    EXPECT_TRUE(log.Contains("CUSBkeyCheckService end--------------"));
}

}  // namespace

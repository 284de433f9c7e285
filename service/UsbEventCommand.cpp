/*
 * Turns kernel uevents into USB-key notices. The poller calls readEventReceived, which takes one
 * message off the netlink socket and passes it on only during certificate login. HandleUevent uses
 * the text just as a hint that some USB device changed; whether the key is there is decided by
 * asking the engine. m_keystate remembers what was last reported, so the several events of one
 * plug action don't repeat the notice.
 */
#include "UsbEventCommand.h"

#include "BaseConfigStorage.h"
#include "EngineManagement.h"
#include "EngineTcUtility.h"
#include "AuthClientService.h"
#include "v4_thread.h"

#include <TvnLog.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

const int kCertificateLogin = 1;
const int kUeventBuffer = 4096;
const int kUeventRcvBuf = 16777216;

void ReportKeyInserted()
{
    CAuthClientService::Instance()->NotifyStateChange(nullptr, 13, "USBKEY已插入");
    CAuthClientService::Instance()->NotifyStateChange(nullptr, -1, "登录认证");
    ShowMsgNotify("KEY已插入");
}

}  // namespace

CUsbEventCommand::CUsbEventCommand(int fd, bool keyRemoved) : CSocketCommand(0, fd), m_bKeyRemove(keyRemoved) {}

void CUsbEventCommand::readEventReceived()
{
    // One byte longer than the most that is read, and zeroed, so the text always ends in a zero.
    char buf[kUeventBuffer + 1];
    memset(buf, 0, sizeof(buf));
    // The message is always taken off the socket, or the poller reports it again at once.
    ssize_t n = recv(fd_, buf, kUeventBuffer, MSG_DONTWAIT);
    int type = CAuthClientService::Instance()->nAuthType;
    if (type != kCertificateLogin) {
        TvnWriteLog(V4LOG_INFO, "usb event command: cur authtype is not CERTIFICATE, type=%d", type);
        return;
    }
    if (n <= 0) return;
    HandleUevent(buf);
}

void CUsbEventCommand::HandleUevent(const char* text)
{
    if (strstr(text, "usb") == nullptr) return;
    std::string stars(34, '*');
    TvnWriteLog(V4LOG_INFO, "%s", stars.c_str());
    TvnWriteLog(V4LOG_INFO, "UsbEvent recv event notify %s", text);
    TvnWriteLog(V4LOG_INFO, "%s", stars.c_str());
    if (strstr(text, "add") != nullptr) {
        // In the starting state KEY_PLUG_IDLE both insertion and removal can still be reported.
        if (m_keystate == KEY_PLUG_IN) {
            TvnWriteLog(V4LOG_INFO, "usb event command: key is already inserted");
            return;
        }
        sleep(1);
        if (CEngineTcUtility::Instance()->CheckKeyExist() == 1) {
            TvnWriteLog(V4LOG_INFO, "CUsbEventCommand: The USB-Key is inserted!");
            ReportKeyInserted();
            TvnWriteLog(V4LOG_INFO, "usb event command: set keystate inserted");
            m_keystate = KEY_PLUG_IN;
        } else if (CBaseConfigStorage::Instance()->BaseInfoCopy().bAutoDetectSKFMiddleware) {
            // Detection takes a while: it must not hold up the listen loop.
            v4_create_thread(ThrdAutoDetectSKFMiddleware, this, false);
        }
        return;
    }
    if (strstr(text, "remove") != nullptr && m_keystate != KEY_PLUG_OUT) {
        // The removed device may be some other one, so a key that is still found leaves the state
        // as it is.
        if (CEngineTcUtility::Instance()->CheckKeyExist() != 1) {
            TvnWriteLog(V4LOG_INFO, "CUsbEventCommand: The USB-Key is Removed!");
            CAuthClientService::Instance()->NotifyStateChange(nullptr, 12, "USBKEY被拔出");
            TvnWriteLog(V4LOG_INFO, "usb event command: set keystate removed");
            m_keystate = KEY_PLUG_OUT;
        }
    }
}

void* ThrdAutoDetectSKFMiddleware(void* arg)
{
    if (CEngineManagement::Instance()->AutoDetectSKFMiddleware() != 0) return v4_thread_end(0);
    TvnWriteLog(V4LOG_INFO, "ThrdAutoDetectSKFMiddleware: The USB-Key is inserted!");
    ReportKeyInserted();
    // The state is set only after detection succeeds. The command is used here on the thread's
    // side, so it must live until the thread ends.
    if (arg != nullptr) static_cast<CUsbEventCommand*>(arg)->SetKeyState(KEY_PLUG_IN);
    return v4_thread_end(0);
}

int OpenUeventSocket()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "init_hotplug_sock: error getting socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    int size = kUeventRcvBuf;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // SO_RCVBUFFORCE can exceed the system's limit but needs CAP_NET_ADMIN. The result is not
    // checked: without it the socket still works, with a smaller buffer for bursts of events.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<unsigned>(getpid());
    // This field is a bit mask of multicast groups; 1 joins the first, where the kernel sends its
    // uevents.
    addr.nl_groups = 1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "init_hotplug_sock: bind failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

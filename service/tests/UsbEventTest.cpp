// Kernel device events of USB keys: what is reported, and that a message is
// always taken off the socket.
#include "UsbEventCommand.h"

#include "AuthClientService.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The first two name the same USB port and differ only in the action. kOther shares the add action
// but lies on a virtual network path, so it must change nothing.
const char* const kAdd = "add@/devices/pci0000:00/0000:00:14.0/usb1/1-1";
const char* const kRemove = "remove@/devices/pci0000:00/0000:00:14.0/usb1/1-1";
const char* const kOther = "add@/devices/virtual/net/veth0";

TEST(UsbEvent, KeyStateChanges)
{
    // state is set before the event and after is expected once it is handled. A null logged means
    // that neither message of the table may appear.
    struct Case {
        char state;
        const char* text;
        const char* logged;
        char after;
    } cases[] = {
        {KEY_PLUG_IN, kAdd, "usb event command: key is already inserted", KEY_PLUG_IN},
        {KEY_PLUG_IDLE, kRemove, "CUsbEventCommand: The USB-Key is Removed!", KEY_PLUG_OUT},
        {KEY_PLUG_OUT, kRemove, nullptr, KEY_PLUG_OUT},  // already out: nothing to report
        {KEY_PLUG_IDLE, kOther, nullptr, KEY_PLUG_IDLE},
    };
    for (const auto& c : cases) {
        qg_testing::CLogCapture log;
        // The text goes straight to HandleUevent, so no socket is needed and -1 stands in for one.
        CUsbEventCommand cmd(-1, true);
        cmd.SetKeyState(c.state);
        cmd.HandleUevent(c.text);
        EXPECT_EQ(c.after, cmd.KeyState()) << c.text;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.text;
        } else {
            EXPECT_FALSE(log.Contains("USB-Key")) << c.text;
            EXPECT_FALSE(log.Contains("already inserted")) << c.text;
        }
    }
}

TEST(UsbEvent, MessageIsTakenOffTheSocketWhateverTheLoginType)
{
    for (int type : {1, 2}) {
        int pair[2];
        // Datagrams keep message borders, so the one send below is exactly one message to take
        // off.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
        CAuthClientService::Instance()->nAuthType = type;
        qg_testing::CLogCapture log;
        CUsbEventCommand cmd(pair[0], true);
        cmd.SetKeyState(KEY_PLUG_OUT);
        ASSERT_GT(send(pair[1], kRemove, strlen(kRemove), 0), 0);
        cmd.readEventReceived();
        char buf[16];
        // Without MSG_DONTWAIT this would block on the emptied socket. EAGAIN tells an empty queue
        // from another socket error.
        EXPECT_EQ(-1, recv(pair[0], buf, sizeof(buf), MSG_DONTWAIT)) << type;
        EXPECT_EQ(EAGAIN, errno);
        EXPECT_EQ(type != 1, log.Contains("usb event command: cur authtype is not CERTIFICATE, type=2"));
        EXPECT_EQ(type == 1, log.Contains("UsbEvent recv event notify"));
        close(pair[1]);
    }
    // The service object is shared by the process, so the loop's last value, 2, must not reach
    // later tests.
    CAuthClientService::Instance()->nAuthType = 1;
}

}  // namespace

// Whose socket gets the notifications: the service pushes only while every
// socket that would receive a datagram sent to 127.0.0.1 on the notification
// port is root's or the desktop user's; a receiver of another local user
// gets nothing, and that is logged once. Another user's socket elsewhere on
// the port (127.0.0.2, ::1, an IPv6-only ::) withholds nothing.
// Needs a private mount namespace for the seat file.
#include "BaseConfigStorage.h"
#include "UIEventDispatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <qg_testing/LogCapture.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

const uid_t kNobody = 65534;
const char kSeats[] = "/run/systemd/seats";
const uint32_t kMarker = 999;
const char kWithheld[] = "UI notifications withheld: the notification port";

// A free UDP port on 127.0.0.1 (bound and let go).
int FreeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

void SendMarker(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    uint32_t head[3] = {2, kMarker, 0};
    sendto(fd, head, sizeof(head), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
}

// A receiver on 127.0.0.1:port in a child process running as uid: it
// reports the code of the first datagram it gets.
class CChildReceiver {
public:
    CChildReceiver(uid_t uid, int port)
    {
        int ready[2], result[2];
        if (pipe(ready) != 0 || pipe(result) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(result[0]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(3);
            if (write(ready[1], "r", 1) != 1) _exit(4);
            uint32_t head[3] = {0, 0, 0};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1 || recv(fd, head, sizeof(head), 0) < 12) _exit(5);
            if (write(result[1], &head[1], 4) != 4) _exit(6);
            // Stays bound until the test ends it: the pushes after the first
            // must still find this receiver on the port.
            for (;;) pause();
        }
        close(ready[1]);
        close(result[1]);
        char c;
        m_ready = m_pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        m_result = result[0];
    }
    ~CChildReceiver()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_result >= 0) close(m_result);
    }
    bool Ready() const { return m_ready; }
    // The code of the first datagram the child got; -1 when none came.
    long FirstCode()
    {
        uint32_t code = 0;
        pollfd p{m_result, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1 || read(m_result, &code, 4) != 4) return -1;
        return code;
    }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
    int m_result = -1;
};

// Another user's socket on the notification port at an address a datagram to
// 127.0.0.1 never reaches: it stays bound until the object goes.
class CBystander {
public:
    CBystander(uid_t uid, const char* address, bool v6only, int port)
    {
        int ready[2];
        if (pipe(ready) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
            sockaddr_in6 a6{};
            sockaddr_in a4{};
            sockaddr* a = reinterpret_cast<sockaddr*>(&a4);
            socklen_t len = sizeof(a4);
            if (inet_pton(AF_INET, address, &a4.sin_addr) == 1) {
                a4.sin_family = AF_INET;
                a4.sin_port = htons(port);
            } else {
                a6.sin6_family = AF_INET6;
                a6.sin6_port = htons(port);
                if (inet_pton(AF_INET6, address, &a6.sin6_addr) != 1) _exit(3);
                a = reinterpret_cast<sockaddr*>(&a6);
                len = sizeof(a6);
            }
            int fd = socket(a->sa_family, SOCK_DGRAM, 0);
            int only = v6only ? 1 : 0;
            if (a->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
            if (bind(fd, a, len) != 0) _exit(4);
            if (write(ready[1], "r", 1) != 1) _exit(5);
            for (;;) pause();
        }
        close(ready[1]);
        char c;
        m_ready = m_pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~CBystander()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

class NotifyReceiverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir("/run/systemd", 0755);
        mkdir(kSeats, 0755);
        ASSERT_EQ(0, mount("seats", kSeats, "tmpfs", 0, nullptr)) << "needs a private mount namespace";
        m_port = FreeUdpPort();
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nUIStateSvcPort = m_port;
    }
    void TearDown() override { umount(kSeats); }
    void SetDesktopUser(uid_t uid)
    {
        FILE* f = fopen((std::string(kSeats) + "/seat0").c_str(), "w");
        ASSERT_NE(nullptr, f);
        fprintf(f, "ACTIVE_UID=%u\n", static_cast<unsigned>(uid));
        fclose(f);
    }
    int m_port = 0;
};

TEST_F(NotifyReceiverTest, OnlyRootOrTheDesktopUserReceives)
{
    struct Case {
        const char* name;
        uid_t receiver;
        int desktop;  // the seat's active uid, -1 for none
        bool delivered;
        // Another user's socket on the port at an address that gets nothing
        // sent to 127.0.0.1 (null: none), and whether it is IPv6-only.
        const char* bystander;
        bool v6only;
    } cases[] = {
        {"root's receiver", 0, -1, true, nullptr, false},
        {"the desktop user's receiver", kNobody, static_cast<int>(kNobody), true, nullptr, false},
        {"another user's receiver", kNobody, -1, false, nullptr, false},
        {"another user's, while someone else is at the desktop", kNobody, 1000, false, nullptr, false},
        {"root's receiver, another user on 127.0.0.2", 0, -1, true, "127.0.0.2", false},
        {"root's receiver, another user on ::1", 0, -1, true, "::1", false},
        {"root's receiver, another user on an IPv6-only ::", 0, -1, true, "::", true},
    };
    for (const Case& c : cases) {
        if (c.desktop >= 0) SetDesktopUser(static_cast<uid_t>(c.desktop));
        else unlink((std::string(kSeats) + "/seat0").c_str());
        qg_testing::CLogCapture logs;
        CUIEventDispatcher dispatcher;
        CChildReceiver receiver(c.receiver, m_port);
        ASSERT_TRUE(receiver.Ready()) << c.name;
        std::unique_ptr<CBystander> bystander;
        if (c.bystander != nullptr) {
            bystander.reset(new CBystander(kNobody, c.bystander, c.v6only, m_port));
            ASSERT_TRUE(bystander->Ready()) << c.name;
        }
        const char body[] = "{\"message\":\"m\"}";
        int first = dispatcher.SendMessage(53, body, sizeof(body) - 1);
        int second = dispatcher.SendMessage(53, body, sizeof(body) - 1);
        SendMarker(m_port);
        EXPECT_EQ(c.delivered ? 53 : static_cast<long>(kMarker), receiver.FirstCode()) << c.name;
        EXPECT_EQ(c.delivered ? 0 : -3, first) << c.name;
        EXPECT_EQ(first, second) << c.name;
        // Logged once, however many pushes are withheld.
        size_t withheld = 0;
        for (const auto& line : logs.Lines()) withheld += line.second.find(kWithheld) != std::string::npos;
        EXPECT_EQ(c.delivered ? 0u : 1u, withheld) << c.name;
    }
}

}  // namespace

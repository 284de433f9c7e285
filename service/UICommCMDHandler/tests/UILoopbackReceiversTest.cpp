// Which sockets count as receivers of the notifications: each set-up is
// checked against what the kernel delivers, so that a socket that would not
// get a datagram sent to 127.0.0.1 (another address of the port, an
// IPv6-only ::, another device) is never taken for one. Runs in a private
// network namespace (its own devices and ports).
#include "LoopbackReceivers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <qg_testing/Sandbox.h>
#include <qg_testing/TimeFactor.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char kOtherDevice[] = "qgrecv0";

enum Peer { UNCONNECTED, TO_ANOTHER_PORT, TO_THE_SENDER };

struct ReceiverSetUp {
    const char* name;
    const char* address;  // IPv4 or IPv6 text
    bool v6only;
    Peer peer;
    const char* device;  // SO_BINDTODEVICE, or null
    bool delivered;      // the kernel's answer, checked below
    bool listedFromProc;  // /proc does not show IPv6-only or the device
};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
};

bool Ipv4(const char* text, sockaddr_storage* ss, int port, socklen_t* len)
{
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(ss);
    memset(ss, 0, sizeof(*ss));
    if (inet_pton(AF_INET, text, &a->sin_addr) != 1) return false;
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(*a);
    return true;
}

void Address(const char* text, int port, sockaddr_storage* ss, socklen_t* len)
{
    if (Ipv4(text, ss, port, len)) return;
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(ss);
    memset(ss, 0, sizeof(*ss));
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &a->sin6_addr);
    *len = sizeof(*a);
}

// A UDP socket bound to text:port (address reuse on, so that a catcher can
// share the port).
int Bound(const char* text, int port, bool v6only = false, const char* device = nullptr)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    Address(text, port, &ss, &len);
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (ss.ss_family == AF_INET6) {
        int only = v6only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    if (device != nullptr && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, strlen(device)) != 0) {
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

unsigned long Inode(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

bool Listed(const std::vector<CUdpReceiver>& list, unsigned long inode)
{
    for (const CUdpReceiver& r : list) {
        if (r.inode == inode) return r.uid == getuid();
    }
    return false;
}

// A TUN device of this namespace: another device a socket may be bound to.
int OtherDevice()
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", kOtherDevice);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(LoopbackReceivers, ListedExactlyWhereTheKernelDelivers)
{
    QG_REQUIRE_NET_SANDBOX();
    Fd device;
    device.fd = OtherDevice();
    ASSERT_GE(device.fd, 0) << "needs a network namespace with /dev/net/tun";
    const ReceiverSetUp cases[] = {
        {"127.0.0.1", "127.0.0.1", false, UNCONNECTED, nullptr, true, true},
        {"0.0.0.0", "0.0.0.0", false, UNCONNECTED, nullptr, true, true},
        {"127.0.0.2", "127.0.0.2", false, UNCONNECTED, nullptr, false, false},
        {"::1", "::1", false, UNCONNECTED, nullptr, false, false},
        {":: taking IPv4", "::", false, UNCONNECTED, nullptr, true, true},
        {":: IPv6 only", "::", true, UNCONNECTED, nullptr, false, true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false, UNCONNECTED, nullptr, true, true},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0", false, UNCONNECTED, nullptr, true, true},
        {"0.0.0.0 connected to another port", "0.0.0.0", false, TO_ANOTHER_PORT, nullptr, false, false},
        {"0.0.0.0 connected to the sender", "0.0.0.0", false, TO_THE_SENDER, nullptr, true, true},
        {":: connected to the sender", "::", false, TO_THE_SENDER, nullptr, true, true},
        {"0.0.0.0 on lo", "0.0.0.0", false, UNCONNECTED, "lo", true, true},
        {"0.0.0.0 on another device", "0.0.0.0", false, UNCONNECTED, kOtherDevice, false, true},
    };
    for (const ReceiverSetUp& c : cases) {
        SCOPED_TRACE(c.name);
        Fd sender, subject, catcher;
        sender.fd = Bound("127.0.0.1", 0);
        ASSERT_GE(sender.fd, 0);
        const int source = PortOf(sender.fd);
        // The port: free on every address (a v6 socket on :: holds both).
        {
            Fd probe;
            probe.fd = Bound("::", 0);
            ASSERT_GE(probe.fd, 0);
            const int port = PortOf(probe.fd);
            close(probe.fd);
            probe.fd = -1;
            subject.fd = Bound(c.address, port, c.v6only, c.device);
        }
        ASSERT_GE(subject.fd, 0) << strerror(errno);
        const int port = PortOf(subject.fd);
        if (c.peer != UNCONNECTED) {
            sockaddr_storage to;
            socklen_t len = 0;
            const bool v6 = strchr(c.address, ':') != nullptr;
            Address(v6 ? "::ffff:127.0.0.1" : "127.0.0.1", c.peer == TO_THE_SENDER ? source : source + 1, &to,
                    &len);
            ASSERT_EQ(0, connect(subject.fd, reinterpret_cast<sockaddr*>(&to), len)) << strerror(errno);
        }
        // Where the subject should not get it, a socket on 127.0.0.1 does:
        // once it has, the subject's chance has passed.
        if (!c.delivered) {
            catcher.fd = Bound("127.0.0.1", port);
            ASSERT_GE(catcher.fd, 0) << strerror(errno);
        }
        sockaddr_storage to;
        socklen_t len = 0;
        Address("127.0.0.1", port, &to, &len);
        ASSERT_EQ(4, sendto(sender.fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), len));
        const int wait = qg_testing::Scaled(5000);
        if (c.delivered) {
            EXPECT_TRUE(Readable(subject.fd, wait)) << "the kernel did not deliver";
        } else {
            ASSERT_TRUE(Readable(catcher.fd, wait));
            EXPECT_FALSE(Readable(subject.fd, 0)) << "the kernel delivered";
        }
        std::vector<CUdpReceiver> found;
        ASSERT_EQ(0, LoopbackUdpReceivers(port, source, &found));
        EXPECT_EQ(c.delivered, Listed(found, Inode(subject.fd)));
        ASSERT_EQ(0, LoopbackUdpReceiversInProc(port, source, &found));
        EXPECT_EQ(c.listedFromProc, Listed(found, Inode(subject.fd)));
    }
}

// More receivers than can be listed (one port shared by many sockets): the
// ones beyond the list are unknown, so the answer is no list at all.
TEST(LoopbackReceivers, MoreThanCanBeListedIsNoAnswer)
{
    QG_REQUIRE_NET_SANDBOX();
    std::vector<Fd> shared(kMaxUdpReceivers + 1);
    int port = 0;
    for (Fd& s : shared) {
        s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        sockaddr_storage ss;
        socklen_t len = 0;
        Address("127.0.0.1", port, &ss, &len);
        ASSERT_EQ(0, bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len)) << strerror(errno);
        port = PortOf(s.fd);
    }
    std::vector<CUdpReceiver> found;
    EXPECT_EQ(-2, LoopbackUdpReceivers(port, 0, &found));
    EXPECT_EQ(-2, LoopbackUdpReceiversInProc(port, 0, &found));
    shared.pop_back();
    EXPECT_EQ(0, LoopbackUdpReceivers(port, 0, &found));
    EXPECT_EQ(kMaxUdpReceivers, found.size());
}

}  // namespace

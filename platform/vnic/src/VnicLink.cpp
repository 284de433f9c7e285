// Address, MTU, queue length and link state of the device through rtnetlink,
// and the DNS server handed to systemd-resolved.
#include <TvnLog.h>
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <thread>

#include "NetAddr.h"
#include "VnicHandle.h"

extern char** environ;

namespace {

const int kRequestSize = 512;
const int kResolvectlSeconds = 5;
// Packets the kernel keeps for our reader (the driver's default is 500). The
// reader stops while the send queue towards the gateway is full; a burst of
// a TCP window sent meanwhile must wait here rather than be dropped, or the
// sender retransmits and the tunnel's throughput falls by half.
const unsigned int kTxQueueLen = 2000;

struct LinkRequest {
    nlmsghdr hdr;
    union {
        ifaddrmsg addr;
        ifinfomsg link;
    };
    char attrs[kRequestSize];
};

// Sends one request and reads the kernel's acknowledgement: 0 or -errno.
int Transact(LinkRequest* req)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -errno;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int ret = -EIO;
    if (send(fd, req, req->hdr.nlmsg_len, 0) < 0) {
        ret = -errno;
    } else {
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR) {
            ret = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
    }
    close(fd);
    return ret;
}

}  // namespace

int VnicSetAddress(unsigned int ifindex, const char* ip, const char* mask)
{
    in_addr local{};
    if (inet_pton(AF_INET, ip, &local) != 1) return -EINVAL;
    int prefix = mask[0] != '\0' ? qgnet::SubnetMaskLen(mask) : 32;
    if (prefix < 0 || prefix > 32) return -EINVAL;
    LinkRequest req;
    memset(&req, 0, sizeof(req));
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.hdr.nlmsg_type = RTM_NEWADDR;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    req.addr.ifa_family = AF_INET;
    req.addr.ifa_prefixlen = static_cast<unsigned char>(prefix);
    req.addr.ifa_index = ifindex;
    addattr_l(&req.hdr, sizeof(req), IFA_LOCAL, &local, 4);
    addattr_l(&req.hdr, sizeof(req), IFA_ADDRESS, &local, 4);
    return Transact(&req);
}

int VnicSetLink(unsigned int ifindex, int mtu)
{
    LinkRequest req;
    memset(&req, 0, sizeof(req));
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_NEWLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.link.ifi_family = AF_UNSPEC;
    req.link.ifi_index = static_cast<int>(ifindex);
    req.link.ifi_flags = IFF_UP;
    req.link.ifi_change = IFF_UP;
    addattr_l(&req.hdr, sizeof(req), IFLA_TXQLEN, &kTxQueueLen, 4);
    if (mtu > 0) {
        unsigned int value = static_cast<unsigned int>(mtu);
        addattr_l(&req.hdr, sizeof(req), IFLA_MTU, &value, 4);
    }
    return Transact(&req);
}

bool VnicHandDns(const char* ifname, const char* dns)
{
    // An argument vector: nothing of the gateway's text reaches a shell.
    char* argv[] = {const_cast<char*>("resolvectl"), const_cast<char*>("dns"), const_cast<char*>(ifname),
                    const_cast<char*>(dns), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "resolvectl", nullptr, nullptr, argv, environ) != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kResolvectlSeconds);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            TvnWriteLog(V4LOG_ERROR, "vnic: resolvectl did not end within %d s", kResolvectlSeconds);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

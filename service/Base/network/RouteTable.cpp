// Checks the main IPv4 routing table for a list of destinations.
#include "RouteApi.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

const size_t kChunk = 16384;

// Gives each dump its own sequence number, also when several threads ask at once, so readNlSock()
// can tell the answers apart.
std::atomic<unsigned> g_dumpSeq{0};

struct DumpRequest {
    nlmsghdr hdr;
    rtmsg rt;
};

// Walks the dump from its start for one route. The const_cast only suits the signature of
// compareRoutes(), which does not modify the message.
bool ListHas(const std::vector<char>& buf, int len, _st_TvnRouteInfo* route)
{
    const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf.data());
    unsigned left = static_cast<unsigned>(len);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (compareRoutes(const_cast<nlmsghdr*>(h), route)) return true;
    }
    return false;
}

}  // namespace

int readNlSock(int fd, std::vector<char>& buf, unsigned seq, unsigned pid)
{
    buf.clear();
    size_t used = 0;
    for (;;) {
        // Sized from used each time round, so a datagram skipped below is overwritten by the next
        // one.
        buf.resize(used + kChunk);
        // Peek the size first so that no datagram is ever cut short.
        ssize_t want = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        // MSG_TRUNC reports the full length even with no buffer. A datagram of 20000 bytes exceeds
        // the chunk and enlarges buf to used + 20000.
        if (want > 0 && static_cast<size_t>(want) > kChunk) buf.resize(used + want);
        ssize_t n = recv(fd, buf.data() + used, buf.size() - used, 0);
        if (n < 0) {
            TvnWriteLog(V4LOG_ERROR, "func:readNlSock recv netlink info failed!");
            return -1;
        }
        const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf.data() + used);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || !NLMSG_OK(h, static_cast<unsigned>(n)) ||
            h->nlmsg_type == NLMSG_ERROR) {
            TvnWriteLog(V4LOG_ERROR, "func:readNlSock error in recieved netlink packet!");
            return -1;
        }
        // Datagrams of other requests are not ours to count.
        if (h->nlmsg_seq != seq || h->nlmsg_pid != pid) continue;
        // A DONE message at the start of a datagram ends the dump and is not counted in the
        // returned length.
        if (h->nlmsg_type == NLMSG_DONE) break;
        // The DONE message may close the last datagram of the dump.
        bool done = false;
        unsigned left = static_cast<unsigned>(n);
        for (const nlmsghdr* m = h; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type == NLMSG_DONE) done = true;
        }
        used += static_cast<size_t>(n);
        // A reply without the multipart flag has no DONE message to follow, so another recv()
        // would wait for nothing.
        if (done || (h->nlmsg_flags & NLM_F_MULTI) == 0) break;
    }
    buf.resize(used);
    return static_cast<int>(used);
}

bool compareRoutes(nlmsghdr* msg, _st_TvnRouteInfo* route)
{
    // The length is tested before the rtmsg is read, as a shorter message would not contain one.
    if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const rtmsg* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN) return false;
    unsigned int want = inet_addr(route->szIP);
    const rtattr* a = RTM_RTA(rt);
    int left = static_cast<int>(RTM_PAYLOAD(msg));
    for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 4) {
            unsigned int dst = 0;
            memcpy(&dst, RTA_DATA(a), 4);
            return dst == want;
        }
    }
    // The kernel leaves RTA_DST out for a default route, so a message without it matches only a
    // wanted 0.0.0.0.
    return want == 0;
}

// An empty list counts as present. Socket, send and read failures give false, so false can also
// mean that the table could not be read.
bool IsAllRouteItemsExist(std::list<_st_TvnRouteInfo>& routes)
{
    if (routes.empty()) return true;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "func:IsAllRouteItemsExist create netlink socket failed!");
        return false;
    }
    DumpRequest req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = RTM_GETROUTE;
    // NLM_F_DUMP asks for the whole table instead of a single route.
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = ++g_dumpSeq;
    req.hdr.nlmsg_pid = static_cast<unsigned>(getpid());
    bool all = false;
    std::vector<char> buf;
    if (send(fd, &req, req.hdr.nlmsg_len, 0) < 0) {
        TvnWriteLog(V4LOG_ERROR, "func:IsAllRouteItemsExist write to netlink socket failed!");
    } else {
        // The kernel answers a dump with the port id of our socket.
        sockaddr_nl local{};
        socklen_t len = sizeof(local);
        // Has to come after send(), which makes the kernel assign the port id if the socket has
        // none. The process id will not do, because a second netlink socket in the process gets a
        // different id.
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        int n = readNlSock(fd, buf, req.hdr.nlmsg_seq, local.nl_pid);
        if (n < 0) {
            TvnWriteLog(V4LOG_ERROR, "func:IsAllRouteItemsExist read from netlink socket failed!");
        } else {
            size_t present = 0;
            for (auto& r : routes) present += ListHas(buf, n, &r) ? 1 : 0;
            // Repeated entries are counted one by one on both sides, so duplicates in the list do
            // no harm.
            all = present == routes.size();
        }
    }
    close(fd);
    return all;
}

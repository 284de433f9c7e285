/*
 * Adds and removes IPv4 routes by sending one rtnetlink request per call and waiting for the
 * kernel's acknowledgement. The public add and delete functions end in SendRoute(), which checks
 * the gateway, opens a socket, has BuildRequest() lay out the message and returns what ReadAck()
 * finds. The socket lives for one call, so no state is carried from one request to the next.
 */
#include "RouteApi.h"

#include "NetUtils.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const int kRequestSize = 2048;

// The headers and attribute space together make up kRequestSize bytes, the limit passed to
// addattr_l(). The attributes must follow the rtmsg directly.
struct RouteRequest {
    nlmsghdr hdr;
    rtmsg rt;
    char attrs[kRequestSize - sizeof(nlmsghdr) - sizeof(rtmsg)];
};

void BuildRequest(RouteRequest* req, int type, const _st_TvnRouteInfo& route)
{
    memset(req, 0, sizeof(*req));
    // Counts just the two headers at first, 28 bytes. Each 4-byte attribute added below takes 8
    // more, so the finished request is 52 bytes long.
    req->hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req->hdr.nlmsg_type = static_cast<unsigned short>(type);
    // Without NLM_F_ACK the kernel would stay silent on success and ReadAck() would run into its
    // timeout.
    req->hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // The kernel refuses a delete that carries the create flags.
    if (type == RTM_NEWROUTE) req->hdr.nlmsg_flags |= NLM_F_EXCL | NLM_F_CREATE;
    req->rt.rtm_family = AF_INET;
    req->rt.rtm_dst_len = static_cast<unsigned char>(qgnet::SubnetMaskLen(route.szMask));
    req->rt.rtm_table = RT_TABLE_MAIN;
    // A delete names no protocol or scope: it also removes routes that
    // others made (the system's default route of gateway mode).
    bool add = type == RTM_NEWROUTE;
    req->rt.rtm_protocol = add ? RTPROT_STATIC : RTPROT_UNSPEC;
    req->rt.rtm_scope = add ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
    req->rt.rtm_type = RTN_UNICAST;
    unsigned int dst = inet_addr(route.szIP);
    unsigned int gw = inet_addr(route.szGw);
    unsigned int oif = route.ifindex;
    addattr_l(&req->hdr, kRequestSize, RTA_DST, &dst, 4);
    addattr_l(&req->hdr, kRequestSize, RTA_GATEWAY, &gw, 4);
    addattr_l(&req->hdr, kRequestSize, RTA_OIF, &oif, 4);
}

// The kernel's answer to our request: 0 or -errno; -EIO when none came.
int ReadAck(int fd)
{
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // A receive timeout returns -1 and ends here too. The shortest accepted answer is 16 + 20 = 36
    // bytes.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return -EIO;
    const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf);
    // An acknowledgement also has the type NLMSG_ERROR; its error field is then 0.
    if (h->nlmsg_type != NLMSG_ERROR) return -EIO;
    return reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
}

int SendRoute(int type, _st_TvnRouteInfo& route, const char* what)
{
    // Stops routes without a usable gateway before a socket is opened; inet_addr() gives
    // INADDR_NONE for unreadable text.
    if (route.szGw[0] == '\0' || inet_addr(route.szGw) == INADDR_NONE) {
        TvnWriteLog(V4LOG_ERROR, "func:%s refused route %s without a valid gateway", what, route.szIP);
        return -1;
    }
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "func:%s create netlink socket failed!", what);
        return -1;
    }
    // Limits the wait for the answer to two seconds, so a lost acknowledgement cannot block the
    // caller for good.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    RouteRequest req;
    BuildRequest(&req, type, route);
    int ret = 0;
    if (send(fd, &req, req.hdr.nlmsg_len, 0) < 0) {
        TvnWriteLog(V4LOG_ERROR, "func:%s write to netlink socket failed!", what);
        ret = -1;
    } else {
        ret = ReadAck(fd);
        if (ret != 0) {
            TvnWriteLog(V4LOG_ERROR, "func:%s kernel refused route %s/%s via %s: %s", what, route.szIP,
                        route.szMask, route.szGw, strerror(-ret));
        }
    }
    close(fd);
    return ret;
}

}  // namespace

int addattr_l(nlmsghdr* msg, int maxlen, int type, const void* data, int len)
{
    int attrLen = RTA_LENGTH(len);
    // Checked before anything is written, so a full message is left unchanged.
    if (static_cast<int>(NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(attrLen)) > maxlen) return -1;
    rtattr* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + NLMSG_ALIGN(msg->nlmsg_len));
    rta->rta_type = static_cast<unsigned short>(type);
    // The attribute records its unpadded length while the message grows by the padded one: 5 data
    // bytes give rta_len 9 and 12 bytes of message.
    rta->rta_len = static_cast<unsigned short>(attrLen);
    memcpy(RTA_DATA(rta), data, len);
    msg->nlmsg_len = NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(attrLen);
    return 0;
}

int AddRoute_NetLink(_st_TvnRouteInfo& route) { return SendRoute(RTM_NEWROUTE, route, "AddRoute_Linux"); }

int DeleteRoute_NetLink(_st_TvnRouteInfo& route) { return SendRoute(RTM_DELROUTE, route, "DeleteRoute_Linux"); }

namespace ipapi {

int AddRoute(_st_TvnRouteInfo& route) { return AddRoute_NetLink(route); }
int DeleteRoute(_st_TvnRouteInfo& route) { return DeleteRoute_NetLink(route); }
// Answers 0 without touching the list, so an empty list says nothing about the machine's
// addresses.
int GetAllLocalIpAddrs(std::list<_IPInfo>&) { return 0; }
int DeteleRoute(int) { return 0; }
int DeteleRoute(int, const char*) { return 0; }

}  // namespace ipapi

bool IsServerAddrInLocalLan(const char*) { return false; }
bool IsRouteItemExist(const char*) { return false; }
int DeleteIpAddr(const char*) { return 0; }
int GetInterfaceMetric(int) { return 0; }
int SetInterfaceMetric(int, int) { return 0; }

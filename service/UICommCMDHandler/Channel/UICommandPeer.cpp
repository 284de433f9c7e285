/*
 * Identifies the process owner behind a loopback TCP connection by finding the socket whose
 * addresses mirror this end's. LookupPeer takes both addresses from the descriptor, asks the
 * kernel over netlink and falls back to the /proc table; either way yields a uid and an inode.
 * IsPermittedPeer then weighs the uid against root and the seat's active user, and the inode
 * against this process's own descriptors. The netlink socket is kept per thread, so look-ups on
 * different threads share no state.
 */
#include "UICommandPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kSeatFile = "/run/systemd/seats/seat0";
const char* const kProcTcp = "/proc/net/tcp";
const char* const kOwnFds = "/proc/self/fd";
// Bounds on what is read from files other processes write.
const int kMaxSeatLines = 64;
const long kMaxTcpLines = 1L << 18;
const long kMaxOwnFds = 1L << 20;

bool Addresses(int fd, sockaddr_in* local, sockaddr_in* peer)
{
    socklen_t l = sizeof(*local), p = sizeof(*peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(local), &l) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(peer), &p) != 0) return false;
    // Both look-ups handle IPv4 alone, so a connection on an IPv6 socket counts as unknown.
    return local->sin_family == AF_INET && peer->sin_family == AF_INET;
}

}  // namespace

int OpenDiagSocket(int waitSec)
{
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -1;
    // Without a time limit, a reply that never comes would block the calling thread in recv.
    timeval wait = {waitSec, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    return nl;
}

bool SendDiagRequest(int nl, const inet_diag_req_v2& req, uint16_t flags, uint32_t seq)
{
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg;
    // The struct is sent whole, so padding and unset fields must be zero.
    memset(&msg, 0, sizeof(msg));
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    msg.nlh.nlmsg_seq = seq;
    msg.req = req;
    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(nl, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
           static_cast<ssize_t>(sizeof(msg));
}

namespace {

// One socket-diagnostics socket per thread, kept between look-ups: opening
// and closing one for every connection cost more than the look-up itself.
// Requests are numbered; after anything unexpected the socket is dropped, so
// that a late answer is never taken for the next look-up's.
class CDiagSocket {
public:
    CDiagSocket() = default;
    CDiagSocket(const CDiagSocket&) = delete;
    CDiagSocket& operator=(const CDiagSocket&) = delete;
    ~CDiagSocket() { Drop(); }
    int Get()
    {
        if (m_fd < 0) m_fd = OpenDiagSocket(1);
        return m_fd;
    }
    // Numbering goes on across Drop, so a reopened socket does not reuse recent numbers.
    uint32_t NextSeq() { return ++m_seq; }
    void Drop()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    uint32_t m_seq = 0;
};

thread_local CDiagSocket t_diag;

// The socket whose own end is peer and whose other end is local: the caller's.
int DiagUid(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid, unsigned long* inode)
{
    int nl = t_diag.Get();
    if (nl < 0) return -1;
    const uint32_t seq = t_diag.NextSeq();
    inet_diag_req_v2 req;
    memset(&req, 0, sizeof(req));
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    // Source is the caller's end: for a client at port 40000 talking to port 10318, sport is 40000
    // and dport 10318. Ports and addresses are already in network order, as the request wants
    // them.
    req.id.idiag_sport = peer.sin_port;
    req.id.idiag_dport = local.sin_port;
    req.id.idiag_src[0] = peer.sin_addr.s_addr;
    req.id.idiag_dst[0] = local.sin_addr.s_addr;
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    int rc = -1;
    bool answered = false;
    if (SendDiagRequest(nl, req, 0, seq)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = recv(nl, buf, sizeof(buf), 0);
        nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf);
        // Kept apart from rc: an error reply with the right number means the socket still works,
        // so the look-up fails but the socket is kept. A time-out or a wrong number drops it.
        answered = n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_seq == seq;
        if (answered && h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A reply about a socket with another source address or port is not the caller's; rc
            // stays -1 and the /proc table is tried.
            if (m->id.idiag_sport == peer.sin_port && m->id.idiag_src[0] == peer.sin_addr.s_addr) {
                *uid = m->idiag_uid;
                *inode = m->idiag_inode;
                rc = 0;
            }
        }
    }
    if (!answered) t_diag.Drop();
    return rc;
}

// The same from the table of TCP sockets: local "ADDR:PORT" is the peer's.
int ProcTcpUid(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid, unsigned long* inode)
{
    FILE* f = fopen(kProcTcp, "re");
    if (f == nullptr) return -1;
    char line[512];
    int rc = -1;
    for (long n = 0; n < kMaxTcpLines && fgets(line, sizeof(line), f) != nullptr; ++n) {
        unsigned la, lp, ra, rp, owner;
        unsigned long node = 0;
        if (sscanf(line, " %*u: %x:%x %x:%x %*x %*x:%*x %*x:%*x %*x %u %*d %lu", &la, &lp, &ra, &rp, &owner, &node) !=
            6)
            continue;
        if (la == peer.sin_addr.s_addr && lp == ntohs(peer.sin_port) && ra == local.sin_addr.s_addr &&
            rp == ntohs(local.sin_port)) {
            *uid = owner;
            *inode = node;
            rc = 0;
            break;
        }
    }
    fclose(f);
    return rc;
}

// A socket of this process: one of its descriptors names the inode.
bool OwnSocket(unsigned long inode)
{
    DIR* d = opendir(kOwnFds);
    if (d == nullptr) return true;  // unknown: not taken for another process's
    char want[64];
    snprintf(want, sizeof(want), "socket:[%lu]", inode);
    bool found = false;
    long n = 0;
    for (dirent* e = readdir(d); e != nullptr && !found && n < kMaxOwnFds; e = readdir(d), ++n) {
        if (e->d_name[0] == '.') continue;
        char path[64];
        char target[64] = {0};
        snprintf(path, sizeof(path), "%s/%.20s", kOwnFds, e->d_name);
        // readlink adds no NUL; the zeroed buffer, filled to one byte short, supplies it.
        ssize_t len = readlink(path, target, sizeof(target) - 1);
        found = len > 0 && strcmp(target, want) == 0;
    }
    closedir(d);
    return found;
}

int LookupPeer(int fd, uid_t* uid, unsigned long* inode, bool procOnly)
{
    sockaddr_in local{}, peer{};
    if (uid == nullptr || !Addresses(fd, &local, &peer)) return -1;
    if (!procOnly && DiagUid(local, peer, uid, inode) == 0) return 0;
    return ProcTcpUid(local, peer, uid, inode);
}

}  // namespace

int LookupPeerUid(int fd, uid_t* uid)
{
    unsigned long inode = 0;
    return LookupPeer(fd, uid, &inode, false);
}

int LookupPeerUidOf(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid)
{
    // No descriptor is asked here, so the family check that Addresses makes is repeated.
    if (uid == nullptr || local.sin_family != AF_INET || peer.sin_family != AF_INET) return -1;
    unsigned long inode = 0;
    if (DiagUid(local, peer, uid, &inode) == 0) return 0;
    return ProcTcpUid(local, peer, uid, &inode);
}

int LookupPeerUidInProcTcp(int fd, uid_t* uid)
{
    unsigned long inode = 0;
    return LookupPeer(fd, uid, &inode, true);
}

int ActiveSeatUid(uid_t* uid)
{
    FILE* f = fopen(kSeatFile, "re");
    if (f == nullptr) return -1;
    char line[256];
    int rc = -1;
    for (int n = 0; n < kMaxSeatLines && fgets(line, sizeof(line), f) != nullptr; ++n) {
        if (strncmp(line, "ACTIVE_UID=", 11) != 0) continue;
        char* end = nullptr;
        unsigned long v = strtoul(line + 11, &end, 10);
        // "ACTIVE_UID=1000" gives 1000; an empty value or trailing text gives -1. The first such
        // line decides, whatever it holds.
        if (end != line + 11 && (*end == '\n' || *end == '\0')) {
            *uid = static_cast<uid_t>(v);
            rc = 0;
        }
        break;
    }
    fclose(f);
    return rc;
}

bool IsPermittedUid(uid_t uid)
{
    // Root is settled before the seat file is read, so it passes without logind. For others the
    // file is read on each call, so a session switch counts from the next one.
    if (uid == 0) return true;
    uid_t active = 0;
    return ActiveSeatUid(&active) == 0 && active == uid;
}

// An inode of 0 is refused because a socket no longer held by a process, such as one in TIME_WAIT,
// is listed with uid 0 and would pass for root. The descriptor scan comes last, as the costliest
// test.
bool IsPermittedPeer(int fd, uid_t* uid)
{
    uid_t who = static_cast<uid_t>(-1);
    unsigned long inode = 0;
    bool known = LookupPeer(fd, &who, &inode, false) == 0;
    if (uid != nullptr) *uid = who;
    // The service's own sockets (its proxies' and relays') are root's but
    // carry whatever another local user sent through them.
    return known && IsPermittedUid(who) && inode != 0 && !OwnSocket(inode);
}

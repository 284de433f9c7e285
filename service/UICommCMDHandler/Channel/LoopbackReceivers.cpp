/*
 * Lists the owner and inode of each UDP socket that would receive a loopback datagram from a given
 * source port. It asks the kernel's socket diagnostics for IPv4 and then IPv6, and reads the /proc
 * tables if either query does not complete. Both sources fill a CUdpSocket, Receives decides on
 * it, and Add collects the matches up to a fixed bound. Overflow is carried apart from read
 * errors, because a full list must not pass for a complete one.
 */
#include "LoopbackReceivers.h"

#include "UICommandPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const char* const kProcUdp = "/proc/net/udp";
const char* const kProcUdp6 = "/proc/net/udp6";
// Bounds on what is read from tables other processes fill.
const long kMaxSockets = 1L << 18;
const int kReplyWaitSec = 1;

// A socket's addresses as the kernel keeps them (network order).
struct CUdpSocket {
    bool v6 = false;
    // IPv4 uses the first word only; ports, unlike addresses, are kept in host order.
    uint32_t local[4] = {0, 0, 0, 0};
    uint32_t remote[4] = {0, 0, 0, 0};
    int localPort = 0;
    int remotePort = 0;
    bool v6only = false;
    // 0 means not bound to a device.
    unsigned boundDevice = 0;
};

// The IPv4 address an address of the socket stands for; false for a plain
// IPv6 one (neither v4-mapped nor ::).
bool AsV4(const CUdpSocket& s, const uint32_t* addr, uint32_t* v4)
{
    if (!s.v6) {
        *v4 = addr[0];
        return true;
    }
    if (addr[0] != 0 || addr[1] != 0) return false;
    if (addr[2] == htonl(0xffff)) {
        *v4 = addr[3];
        return true;
    }
    // Only :: itself; ::1 and the like are IPv6 addresses.
    if (addr[2] == 0 && addr[3] == 0) {
        *v4 = 0;
        return true;
    }
    return false;
}

// The tests run from port and device to local address and then peer; sourcePort matters only for a
// connected socket.
bool Receives(const CUdpSocket& s, int port, int sourcePort, unsigned loopback)
{
    if (s.localPort != port) return false;
    if (s.boundDevice != 0 && s.boundDevice != loopback) return false;
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    uint32_t local = 0;
    if (!AsV4(s, s.local, &local) || (local != 0 && local != lo)) return false;
    // :: takes IPv4 only without IPV6_V6ONLY.
    if (s.v6 && s.local[2] == 0 && s.v6only) return false;
    if (s.remotePort == 0) return true;
    uint32_t remote = 0;
    return AsV4(s, s.remote, &remote) && remote == lo && s.remotePort == sourcePort;
}

// false once the list is full: the rest cannot be checked.
bool Add(std::vector<CUdpReceiver>* out, uid_t uid, unsigned long inode)
{
    if (out->size() >= kMaxUdpReceivers) return false;
    out->push_back({uid, inode});
    return true;
}

// One family's UDP sockets from socket diagnostics. 0, or -1.
int DiagFamily(int family, int port, int sourcePort, unsigned loopback, std::vector<CUdpReceiver>* out,
               bool* overflow)
{
    int nl = OpenDiagSocket(kReplyWaitSec);
    if (nl < 0) return -1;
    inet_diag_req_v2 req;
    memset(&req, 0, sizeof(req));
    req.sdiag_family = static_cast<uint8_t>(family);
    req.sdiag_protocol = IPPROTO_UDP;
    // All states are asked for, so that connected and unconnected sockets both appear.
    req.idiag_states = ~0u;
    // Stays -1 until the end marker arrives. A time-out, an error message or the bound on sockets
    // thus counts as an incomplete answer, and the caller turns to /proc.
    int rc = -1;
    if (!SendDiagRequest(nl, req, NLM_F_DUMP)) {
        close(nl);
        return -1;
    }
    alignas(nlmsghdr) char buf[32768];
    long seen = 0;
    bool done = false;
    while (!done && seen < kMaxSockets) {
        ssize_t n = recv(nl, buf, sizeof(buf), 0);
        if (n <= 0) break;
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                rc = 0;
                // Leaves only the loop over this buffer; done ends the outer one.
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            // The length is checked before the body is read as an inet_diag_msg.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            ++seen;
            const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            CUdpSocket s;
            s.v6 = m->idiag_family == AF_INET6;
            memcpy(s.local, m->id.idiag_src, sizeof(s.local));
            memcpy(s.remote, m->id.idiag_dst, sizeof(s.remote));
            s.localPort = ntohs(m->id.idiag_sport);
            s.remotePort = ntohs(m->id.idiag_dport);
            s.boundDevice = m->id.idiag_if;
            // What follows the fixed part of the message is attributes. Without INET_DIAG_SKV6ONLY
            // among them v6only stays false, and a :: socket is taken as receiving IPv4.
            int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
            for (const rtattr* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrLen);
                 a = RTA_NEXT(a, attrLen)) {
                if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
                    s.v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
            }
            // The scan goes on after an overflow so that the dump is still read to its end.
            if (Receives(s, port, sourcePort, loopback) && !Add(out, m->idiag_uid, m->idiag_inode)) *overflow = true;
        }
    }
    close(nl);
    return rc;
}

// "ADDR:PORT" of a /proc table: ADDR as 1 or 4 words in network order.
bool ParseEnd(const char* text, bool v6, uint32_t* addr, int* port)
{
    const int words = v6 ? 4 : 1;
    for (int i = 0; i < words; ++i) {
        unsigned w = 0;
        // The table prints each word as the number the host sees in memory, so reading it back
        // restores network order. On a little-endian machine "0100007F:0035" gives 0x0100007F,
        // equal to htonl(INADDR_LOOPBACK), and port 53.
        if (sscanf(text + i * 8, "%8x", &w) != 1) return false;
        addr[i] = w;
    }
    // The colon must stand after 8 digits for IPv4 or 32 for IPv6, which rejects an address of the
    // other width.
    if (text[words * 8] != ':') return false;
    unsigned p = 0;
    if (sscanf(text + words * 8 + 1, "%4x", &p) != 1) return false;
    *port = static_cast<int>(p);
    return true;
}

int ProcTable(const char* path, bool v6, int port, int sourcePort, std::vector<CUdpReceiver>* out, bool* overflow)
{
    FILE* f = fopen(path, "re");
    if (f == nullptr) return -1;
    char line[512];
    for (long n = 0; n < kMaxSockets && fgets(line, sizeof(line), f) != nullptr; ++n) {
        char local[48], remote[48];
        unsigned uid = 0;
        unsigned long inode = 0;
        // Only the two ends, the uid and the inode are stored. The heading line does not match and
        // is skipped. An IPv6 end takes 32 + 1 + 4 = 37 characters, within the 47 allowed.
        if (sscanf(line, " %*u: %47s %47s %*x %*x:%*x %*x:%*x %*x %u %*d %lu", local, remote, &uid, &inode) != 4)
            continue;
        CUdpSocket s;
        s.v6 = v6;
        if (!ParseEnd(local, v6, s.local, &s.localPort) || !ParseEnd(remote, v6, s.remote, &s.remotePort)) continue;
        // Neither IPv6-only nor the bound device is shown: taken as receiving.
        if (Receives(s, port, sourcePort, 0) && !Add(out, uid, inode)) *overflow = true;
    }
    fclose(f);
    return 0;
}

}  // namespace

int LoopbackUdpReceivers(int port, int sourcePort, std::vector<CUdpReceiver>* out)
{
    if (out == nullptr) return -1;
    out->clear();
    const unsigned loopback = if_nametoindex("lo");
    bool overflow = false;
    // Both families must be read in full; after a failure the /proc path clears the list, so
    // partial results are neither kept nor doubled.
    if (DiagFamily(AF_INET, port, sourcePort, loopback, out, &overflow) == 0 &&
        DiagFamily(AF_INET6, port, sourcePort, loopback, out, &overflow) == 0)
        return overflow ? -2 : 0;
    return LoopbackUdpReceiversInProc(port, sourcePort, out);
}

int LoopbackUdpReceiversInProc(int port, int sourcePort, std::vector<CUdpReceiver>* out)
{
    if (out == nullptr) return -1;
    out->clear();
    int tables = 0;
    bool overflow = false;
    tables += ProcTable(kProcUdp, false, port, sourcePort, out, &overflow) == 0;
    tables += ProcTable(kProcUdp6, true, port, sourcePort, out, &overflow) == 0;
    // One readable table is enough, as on a system without IPv6.
    if (tables == 0) return -1;
    return overflow ? -2 : 0;
}

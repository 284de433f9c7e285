/*
 * Collects small independent helpers around sockets: connection options, closing, address lookup
 * and checks, and access to the last error. They share no state, and their failure values differ
 * from one function to the next. Addresses passed as unsigned numbers are in network byte order.
 */
#include "TcpUtils.h"

#include <TvnLog.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Makes the system detect a dead peer. With seconds at 10, the first probe goes out after 10 idle
// seconds and the second 10 later, and the connection is dropped after about 30. A failure stops
// the sequence, and options set before it stay in force.
int CheckConn(int fd, int seconds)
{
    const struct { int level; int name; int value; const char* failText; } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "The SO_KEEPALIVE is fail, the result is: %d"},
        {IPPROTO_TCP, TCP_KEEPIDLE, seconds, "The TCP_KEEPIDLE is fail, the result is: %d"},
        {IPPROTO_TCP, TCP_KEEPINTVL, seconds, "The TCP_KEEPINTVL is fail, the result is: %d"},
        {IPPROTO_TCP, TCP_KEEPCNT, 2, "The TCP_KEEPCNT is fail, the result is: %d"},
    };
    for (const auto& o : options) {
        if (setsockopt(fd, o.level, o.name, &o.value, sizeof(o.value)) != 0) {
            TvnWriteLog(V4LOG_WARN, o.failText, errno);
            return -1;
        }
    }
    return 0;
}

int SetLinger(int fd, int on, int seconds)
{
    linger l;
    l.l_onoff = on;
    l.l_linger = seconds;
    // Returns the error number itself on failure, not -1.
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0 ? 0 : errno;
}

int SocketClose(int fd)
{
    // Shutdown ends the connection even if another descriptor still refers to the same socket;
    // close alone would not.
    shutdown(fd, SHUT_RDWR);
    return close(fd);
}

// Gives 0xFFFFFFFF for a null host or a failed lookup, and 0 when the lookup worked but held no
// IPv4 address.
unsigned TU_GetRealAddr(const char* host)
{
    if (host == nullptr) return 0xFFFFFFFFu;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return 0xFFFFFFFFu;
    // Only an IPv4 answer is an IPv4 address: an IPv6 one is skipped, never
    // cut to its first bytes.
    unsigned value = 0;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            value = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(res);
    return value;
}

bool TU_CheckIp(const char* text, bool allowBroadcast)
{
    if (text == nullptr) return false;
    int dots = 0;
    for (const char* p = text; *p != '\0'; ++p) dots += *p == '.';
    // inet_addr also accepts short forms such as "127.1", so the three dots are required
    // separately.
    if (dots != 3) return false;
    // The broadcast address has the same value as INADDR_NONE, so it must be decided before the
    // conversion below, which could not tell it from an error.
    if (strcmp(text, "255.255.255.255") == 0) return allowBroadcast;
    return inet_addr(text) != INADDR_NONE;
}

bool GetNetCardIP(int n, unsigned* addr)
{
    if (addr == nullptr) return false;
    // The datagram socket sends nothing; it is just a handle for the interface query.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq req;
    memset(&req, 0, sizeof(req));
    // The number selects the interface by name: 0 asks for eth0. An interface with another naming
    // scheme is not found.
    snprintf(req.ifr_name, sizeof(req.ifr_name), "eth%d", n);
    bool ok = ioctl(s, SIOCGIFADDR, &req) == 0;
    close(s);
    if (ok) *addr = reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
    return ok;
}

int Tvninet_pton(int family, const char* text, void* addr)
{
    if (text == nullptr || addr == nullptr) return -1;
    inet_pton(family, text, addr);
    return 0;
}

int Tvninet_ntop(int family, const void* addr, char* buf, int size)
{
    if (addr == nullptr || buf == nullptr || size <= 0) return -1;
    inet_ntop(family, addr, buf, static_cast<socklen_t>(size));
    return 0;
}

// Reads the calling thread's errno, so call it right after the failed operation, before another
// call can change the value.
int TU_GetNetErrno()
{
    return errno;
}

int GetNetError()
{
    return errno;
}

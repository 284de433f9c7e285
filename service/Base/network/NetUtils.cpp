/*
 * Opens listening TCP sockets and finds the local IPv4 address that routing picks for a peer. The
 * IPv4 listener is left to the support library, while the IPv6 one is built here with its own
 * retry loop. A returned descriptor belongs to the caller, who has to close it.
 */
#include "NetUtils.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

void RetryPause() { usleep(2000 * 1000); }

void AllowQuickRebind(int fd)
{
    // A restarted service must get its loopback ports back although
    // connections of the previous run are still in TIME_WAIT.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

}  // namespace

int TVNListenPort(int port, int backlog, const char* addr, int tries)
{
    // The support library's listener (it also lets a restarted service
    // rebind its port while old connections are in TIME_WAIT).
    return tries < 1 ? -1 : ListenPort(port, backlog, addr, tries);
}

int TVNListenPort_IPV6(int port, int backlog, const char* addr, int tries)
{
    if (tries < 1 || port < 1) return -1;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_any;
    // A null addr keeps the wildcard address; unreadable text fails before a socket is opened.
    if (addr != nullptr && inet_pton(AF_INET6, addr, &sa.sin6_addr) != 1) return -1;
    for (int i = 0; i < tries; ++i) {
        // Each attempt starts with a fresh socket, since the failed one has been closed. Failure
        // to create one ends the retries.
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd < 0) {
            TvnWriteLog(V4LOG_ERROR, "socket create failed! addr=%s, port=%d\n", addr ? addr : "", port);
            return -1;
        }
        AllowQuickRebind(fd);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(fd);
            // No pause after the last attempt: three tries sleep at most twice, about 4 s in all.
            if (i + 1 < tries) RetryPause();
            continue;
        }
        if (listen(fd, backlog) != 0) {
            close(fd);
            continue;
        }
        return fd;
    }
    return -1;
}

int GetLocIp(char* out, int outlen, const char* peer)
{
    if (peer == nullptr) return -2;
    if (out == nullptr || outlen < 1) return -1;
    // Cleared early, so the failures below leave an empty string.
    memset(out, 0, outlen);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(500);
    sa.sin_addr.s_addr = inet_addr(peer);
    int ret = -1;
    // Connecting a datagram socket sends nothing. It makes the kernel choose a route and source
    // address, which getsockname() then reads back.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "IPSec GetLocIp() fail! connect %s fail!", peer);
    } else {
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
            snprintf(out, static_cast<size_t>(outlen), "%s", text);
            ret = 0;
        }
    }
    close(fd);
    return ret;
}

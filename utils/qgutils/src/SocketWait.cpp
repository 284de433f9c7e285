/*
 * Holds the socket steps shared by the connecting and listening code: creating, resolving,
 * switching to non-blocking mode and waiting with a limit. WaitConnect builds on WaitFd and turns
 * the raw poll result into one outcome.
 */
#include "SocketWait.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace qg_tcp {

int WaitFd(int fd, short events, int timeoutMs, short* revents)
{
    pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    int rc;
    do {
        // A signal restarts the wait with the full timeout.
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (revents != nullptr) *revents = p.revents;
    return rc;
}

ConnectWait WaitConnect(int fd, int timeoutMs, int* err)
{
    short revents = 0;
    int rc = WaitFd(fd, POLLIN | POLLOUT | POLLPRI, timeoutMs, &revents);
    *err = rc < 0 ? errno : 0;
    if (rc < 0) return ConnectWait::kWaitFailed;
    if (rc == 0) return ConnectWait::kTimeout;
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    // A failed connect also makes the socket writable, so its pending error must be read before
    // the events are taken as success.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
        *err = soErr;
        return ConnectWait::kSocketError;
    }
    if (revents & (POLLIN | POLLOUT)) return ConnectWait::kConnected;
    // Reached when poll reported events without readable or writable among them.
    return ConnectWait::kException;
}

int NewTcpSocket(int family)
{
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool ResolveIPv4(const char* host, in_addr_t* addr)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

int MakeNonBlocking(int fd)
{
    // Returns the flags from before the change so that callers can restore them.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    return flags;
}

}  // namespace qg_tcp

/*
 * Makes outgoing IPv4 connections with an optional local address and a time limit, under two
 * calling styles. TU_ConnectServer returns 0 or an error code and delivers the socket through a
 * pointer, while SocketCreateTm returns the socket itself or a negative code for the stage that
 * failed. Both resolve the host, start the connect and leave the waiting to WaitConnect. A
 * connected socket is put back into its blocking state before the caller receives it, and a failed
 * one is closed.
 */
#include "SocketWait.h"
#include "TcpUtils.h"

#include <TvnLog.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qg_tcp;

namespace {

const int kDefaultWaitSec = 30;

// The address is expected in network byte order. The port stays 0, so the system picks a free one.
void BindLocal(int s, const unsigned* bindAddr)
{
    if (bindAddr == nullptr) return;
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = *bindAddr;
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));  // a failure is ignored
}

sockaddr_in Target(in_addr_t addr, unsigned short port)
{
    sockaddr_in target;
    memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = addr;
    target.sin_port = htons(port);
    return target;
}

int SetBlocking(int s, bool on)
{
    // FIONBIO takes 1 for non-blocking, the reverse of the argument here.
    int nb = on ? 0 : 1;
    return ioctl(s, FIONBIO, &nb);
}

int AbortiveClose(int s, int code)
{
    // Linger switched on with zero seconds makes close drop the connection at once instead of
    // shutting it down in the normal order. The code is passed through so that callers can return
    // in one step.
    SetLinger(s, 1, 0);
    close(s);
    return code;
}

void LogErrno(const char* fmt, int err)
{
    char text[256];
    // The text may lie outside the local buffer, so the returned pointer is what gets logged. The
    // format must take a %d and then a %s.
    TvnWriteLog(V4LOG_WARN, fmt, err, strerror_r(err, text, sizeof(text)));
}

// TU_ConnectServer without its final log line; closes the socket on failure.
int ConnectTm(int* fd, const char* host, unsigned short port, const unsigned* bindAddr, int timeoutSec)
{
    if (host == nullptr) return -1;
    int s = NewTcpSocket(AF_INET);
    if (s < 0) {
        // Kept before logging, which may change errno, because this value is also the result.
        int err = errno;
        LogErrno("socket fail! The errno is %d, error is %s.", err);
        return err;
    }
    int flags = fcntl(s, F_GETFL, 0);
    // A timeout of -1 leaves the socket blocking, so connect itself waits for as long as the
    // system allows.
    if (timeoutSec != -1 && (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)) {
        int err = errno;
        LogErrno("fcntl fail! The errno is %d, error is %s.", err);
        close(s);
        return err;
    }
    BindLocal(s, bindAddr);
    in_addr_t addr;
    if (!ResolveIPv4(host, &addr)) {
        close(s);
        return -1;
    }
    sockaddr_in target = Target(addr, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
        fcntl(s, F_SETFL, flags);
        *fd = s;
        return 0;
    }
    int err = errno;
    if (err != EINPROGRESS) {
        close(s);
        return err;
    }
    // Seconds become milliseconds, so 7 gives 7000. WaitConnect overwrites err, and sets it to 0
    // for a timeout or an exception.
    ConnectWait w = WaitConnect(s, timeoutSec < 0 ? 0 : timeoutSec * 1000, &err);
    int result = 0;
    if (w == ConnectWait::kWaitFailed) {
        LogErrno("connect fail! The errno is %d, error is %s.", err);
        result = err;
    } else if (w == ConnectWait::kTimeout) {
        result = ETIMEDOUT;
    } else if (w == ConnectWait::kSocketError) {
        LogErrno("The errno is %d, error is %s.", err);
        result = err;
    } else if (w == ConnectWait::kException) {
        // No error number exists in this case, so a value of its own keeps the result from looking
        // like success.
        result = -1;
    }
    if (result != 0) {
        close(s);
        return result;
    }
    fcntl(s, F_SETFL, flags);
    *fd = s;
    return 0;
}

}  // namespace

int TU_ConnectServer(int* fd, const char* host, unsigned short port, const unsigned* bindAddr, int timeoutSec)
{
    if (fd == nullptr) return -1;
    *fd = -1;
    int rc = ConnectTm(fd, host, port, bindAddr, timeoutSec);
    if (rc != 0) {
        *fd = -1;
        TvnWriteLog(V4LOG_WARN, "TcUtility : TU_ConnectServer : Connect server %s : %d return %d.",
                    host != nullptr ? host : "(null)", port, rc);
    }
    return rc;
}

// Returns -1 for a null host or no socket, -2 for a failed lookup, -4 for an immediate connect
// error, -5 for a timeout, -7 for a failed wait or an exception, and -8 for an error reported by
// the socket.
int SocketCreateTm(const char* host, unsigned short port, const unsigned* bindAddr, int timeoutSec)
{
    if (host == nullptr) return -1;
    int s = NewTcpSocket(AF_INET);
    if (s < 0) return -1;
    SetBlocking(s, false);
    BindLocal(s, bindAddr);
    in_addr_t addr;
    if (!ResolveIPv4(host, &addr)) return AbortiveClose(s, -2);
    sockaddr_in target = Target(addr, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
        SetBlocking(s, true);
        return s;
    }
    if (errno != EINPROGRESS) return AbortiveClose(s, -4);
    // Here -1 selects the default of 30 seconds, unlike TU_ConnectServer, where it means a
    // blocking connect. Other negative values give a single check without waiting.
    int waitSec = timeoutSec == -1 ? kDefaultWaitSec : timeoutSec;
    int err = 0;
    switch (WaitConnect(s, waitSec < 0 ? 0 : waitSec * 1000, &err)) {
    case ConnectWait::kConnected:
        SetBlocking(s, true);
        return s;
    case ConnectWait::kTimeout:
        return AbortiveClose(s, -5);
    case ConnectWait::kWaitFailed:
    case ConnectWait::kException:
        return AbortiveClose(s, -7);
    case ConnectWait::kSocketError:
        break;
    }
    return AbortiveClose(s, -8);
}

int SocketCreate(const char* host, unsigned short port, const unsigned* bindAddr)
{
    return SocketCreateTm(host, port, bindAddr, kDefaultWaitSec);
}

int SocketGetFd(int fd)
{
    return fd;
}

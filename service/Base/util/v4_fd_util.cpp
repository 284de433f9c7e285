/*
 * Thin wrappers over the descriptor and socket calls, plus fixed answers for the platform queries.
 * Status flags and time-outs each go through one shared helper, so the public pairs differ only in
 * the flag or option they pass.
 */
#include "v4_util.h"

#include <TvnLog.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int FcntlRetry(int fd, int cmd, long arg)
{
    // A signal can interrupt fcntl before it has done its work, so EINTR repeats the call and
    // other errors go back to the caller.
    int rc;
    do {
        rc = fcntl(fd, cmd, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

int ChangeStatusFlags(int fd, bool nonBlocking)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK changes.
    int flags = FcntlRetry(fd, F_GETFL, 0);
    if (flags == -1) return -1;
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return FcntlRetry(fd, F_SETFL, flags) == -1 ? -1 : 0;
}

int SetTimeout(int fd, int option, int msec, const char* failText)
{
    struct timeval tv;
    // Splits milliseconds for timeval: 1500 becomes 1 second and 500000 microseconds. A value of 0
    // means no time-out to the socket.
    tv.tv_sec = msec / 1000;
    tv.tv_usec = (msec % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0) return 0;
    // Saved before logging, because the log call may itself change errno.
    int err = errno;
    TvnWriteLog(V4LOG_ERROR, failText, err, strerror(err));
    return err;
}

}  // namespace

int v4_fd_non_block(int fd)
{
    return ChangeStatusFlags(fd, true);
}

int v4_fd_block(int fd)
{
    return ChangeStatusFlags(fd, false);
}

int v4_make_socket_closeonexec(int fd)
{
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags == -1) return -1;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1 ? -1 : 0;
}

int v4_fd_keepalive(int)
{
    return 0;
}

int v4_fd_disable_nagle(int fd, bool on)
{
    // Descriptors of 0 and below are skipped and reported as success. A failed setsockopt gives -1
    // here, not the errno that the buffer and time-out setters return.
    if (fd <= 0) return 0;
    int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0) return 0;
    TvnWriteLog(V4LOG_ERROR, "setsockopt(TCP_NODELAY) failed with error: %u", static_cast<unsigned>(errno));
    return -1;
}

int v4_fd_set_sendbuf(int fd, int bytes)
{
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0) return 0;
    int err = errno;
    TvnWriteLog(V4LOG_ERROR, "IkeMgr setsockopt(SO_SNDBUF) failed! errno[%d]:%s", err, strerror(err));
    return err;
}

int v4_fd_set_sendtimeout(int fd, int msec)
{
    return SetTimeout(fd, SO_SNDTIMEO, msec, "setsockopt(SO_SNDTIMEO) failed! errno[%d]:%s");
}

int v4_fd_set_recvtimeout(int fd, int msec)
{
    return SetTimeout(fd, SO_RCVTIMEO, msec, "setsockopt(SO_RCVTIMEO) failed! errno[%d]:%s");
}

bool v4_peer_closed(int n)
{
    return n == 0;
}

std::string strerror_linux(int err)
{
    char buf[256];
    // This uses the GNU strerror_r, which returns the text and may leave buf unused, so the string
    // is built from the returned pointer.
    return std::string(strerror_r(err, buf, sizeof(buf)));
}

int qg_closesocket(int fd)
{
    return close(fd);
}

int qg_socketpair(int domain, int type, int protocol, int fds[2])
{
    return socketpair(domain, type, protocol, fds);
}

bool IsOverWindows7System()
{
    return false;
}

bool IsOSWindows10()
{
    return false;
}

int v4_init_network()
{
    return 0;
}

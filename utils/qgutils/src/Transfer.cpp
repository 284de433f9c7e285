/*
 * Moves bytes over a descriptor, using WaitFd to wait until it is ready. RecvTm makes one read and
 * may return less than asked, while SendTm, RecvN and SendN loop until the full count has moved or
 * the transfer fails. A time limit covers one wait, not the whole transfer, so a peer that moves a
 * few bytes at a time can hold a call much longer.
 */
#include "SocketWait.h"
#include "TcpUtils.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qg_tcp;

namespace {

int WaitSec(int timeoutSec)
{
    // Zero and negative seconds mean no limit; 5 becomes 5000 ms.
    return timeoutSec > 0 ? timeoutSec * 1000 : -1;
}

// A write that never raises SIGPIPE on a socket whose peer has gone.
ssize_t WriteSome(int fd, const char* p, size_t n)
{
    ssize_t rc = send(fd, p, n, MSG_NOSIGNAL);
    // send works on sockets only; write lets the same code serve pipes and files.
    if (rc < 0 && errno == ENOTSOCK) rc = write(fd, p, n);
    return rc;
}

bool Retryable(int err)
{
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

int RecvTm(int fd, void* buf, int size, int timeoutSec)
{
    if (fd < 0 || buf == nullptr) return 0;
    int w = WaitFd(fd, POLLIN, WaitSec(timeoutSec), nullptr);
    // 0 stands for a time-out as well as for bad arguments. A closed peer, where read gives 0,
    // comes back as -1 like a failure.
    if (w == 0) return 0;
    if (w < 0) return -1;
    ssize_t n = read(fd, buf, size > 0 ? static_cast<size_t>(size) : 0);
    return n > 0 ? static_cast<int>(n) : -1;
}

int SendTm(int fd, const void* data, int len, int timeoutSec)
{
    if (fd < 0 || data == nullptr) return 0;
    if (len < 0) return -1;
    const char* p = static_cast<const char*>(data);
    int done = 0;
    while (done < len) {
        if (WaitFd(fd, POLLOUT, WaitSec(timeoutSec), nullptr) <= 0) return -1;
        ssize_t n = WriteSome(fd, p + done, static_cast<size_t>(len - done));
        // Goes back to the wait, which starts again with the full time limit; the bytes already
        // sent stay counted in done.
        if (n < 0 && Retryable(errno)) continue;
        if (n <= 0) return -1;
        done += static_cast<int>(n);
    }
    return len;
}

bool RecvN(int fd, void* buf, int n, int timeoutSec)
{
    if (fd < 0 || buf == nullptr || n < 0) return false;
    char* p = static_cast<char*>(buf);
    int got = 0;
    while (got < n) {
        // Without a limit the read itself blocks, and a non-blocking socket is caught by the
        // EAGAIN branch below.
        if (timeoutSec > 0) {
            int w = WaitFd(fd, POLLIN, timeoutSec * 1000, nullptr);
            if (w <= 0) return false;  // ran out or failed
        }
        ssize_t r = read(fd, p + got, static_cast<size_t>(n - got));
        if (r > 0) {
            got += static_cast<int>(r);
        } else if (r == 0) {
            return false;  // the peer closed
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // a non-blocking socket: wait instead of spinning
            if (timeoutSec <= 0 && WaitFd(fd, POLLIN, -1, nullptr) < 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool SendN(int fd, const void* data, int n, int timeoutSec)
{
    if (fd < 0 || data == nullptr || n < 0) return false;
    // SendTm gives n or -1, and n is not negative here, so a failure can't pass for success.
    if (timeoutSec > 0) return SendTm(fd, data, n, timeoutSec) == n;
    const char* p = static_cast<const char*>(data);
    int done = 0;
    while (done < n) {
        ssize_t w = WriteSome(fd, p + done, static_cast<size_t>(n - done));
        if (w > 0) {
            done += static_cast<int>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFd(fd, POLLOUT, -1, nullptr) < 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

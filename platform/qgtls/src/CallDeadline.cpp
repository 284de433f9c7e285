#include "CallDeadline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>

namespace qgtls {

namespace {

long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

bool CCallDeadline::TakeFirstWait() {
    if (m_deadlineMs != kUnset || m_firstWaitMs != kUnset)
        return false;
    m_firstWaitMs = NowMs();
    return true;
}

int CCallDeadline::WaitReadable(int fd) {
    if (m_deadlineMs == kUnset) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            return -1;
        timeval limit{};
        socklen_t size = sizeof(limit);
        if (flags & O_NONBLOCK)
            m_deadlineMs = kNonBlocking;
        else if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &size) == 0 && (limit.tv_sec > 0 || limit.tv_usec > 0))
            m_deadlineMs = (m_firstWaitMs >= 0 ? m_firstWaitMs : NowMs()) + long(limit.tv_sec) * 1000 +
                           (long(limit.tv_usec) + 999) / 1000;
        else
            m_deadlineMs = kNoTimeout;
    }
    // Callers ask after a recv found nothing: a socket that does not block
    // has nothing to wait for, and a poll would only repeat that recv.
    if (m_deadlineMs == kNonBlocking) {
        errno = EAGAIN;
        return 0;
    }
    for (;;) {
        int waitMs = -1;
        if (m_deadlineMs != kNoTimeout) {
            long left = m_deadlineMs - NowMs();
            if (left <= 0) {
                errno = EAGAIN;
                return 0;
            }
            waitMs = left < INT_MAX ? int(left) : INT_MAX;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, waitMs);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

ssize_t CCallDeadline::Recv(int fd, void* buffer, size_t length)
{
    for (;;) {
        // The call's first wait is the recv itself on a blocking socket; the
        // later ones poll within what is left of the call's time.
        int flags = TakeFirstWait() ? 0 : MSG_DONTWAIT;
        ssize_t n = recv(fd, buffer, length, flags);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (WaitReadable(fd) <= 0) return -1;
    }
}

} // namespace qgtls

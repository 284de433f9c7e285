// One call of the layer on a blocking socket with a receive time-out waits
// that long in all, as if it were a single recv, however many records or
// bytes trickle in meanwhile: a caller's deadline then holds inside a call.
#ifndef QGTLS_CALLDEADLINE_H
#define QGTLS_CALLDEADLINE_H

#include <sys/types.h>

#include <cstddef>

namespace qgtls {

class CCallDeadline {
public:
    /* A new call: its time starts at its first wait. With recvMayWait, that
     * wait may be a blocking recv itself (TakeFirstWait). */
    void Begin(bool recvMayWait = false) {
        m_deadlineMs = kUnset;
        m_firstWaitMs = recvMayWait ? kUnset : kPolled;
    }
    /* One read of the call: what has arrived is taken at once, and only an
     * empty socket is waited on, within the call's time. The bytes read; 0
     * at the stream's end; -1 with errno, EAGAIN when the call's time is up
     * or the socket does not block (as the socket's own time-out reports). */
    ssize_t Recv(int fd, void* buffer, size_t length);

private:
    /* True once in a call begun with recvMayWait: its first wait is made by a
     * blocking recv (one system call instead of a poll around a non-blocking
     * one), which waits at most the socket's time-out; the call's time
     * starts now. */
    bool TakeFirstWait();
    /* Asked after a recv found the socket empty. 1: readable; 0: the call's
     * time is up, or the socket does not block (errno EAGAIN); -1: error. */
    int WaitReadable(int fd);

    static constexpr long kUnset = -1;
    static constexpr long kNoTimeout = -2; /* blocking without a time-out */
    static constexpr long kNonBlocking = -3;
    static constexpr long kPolled = -4; /* every wait of the call polls */
    long m_deadlineMs = kUnset; /* monotonic */
    long m_firstWaitMs = kPolled; /* when a blocking recv began the call's waiting */
};

} // namespace qgtls

#endif

// One call of the layer on a blocking socket with a receive time-out waits
// that long in all, as if it were a single recv, however many records or
// bytes trickle in meanwhile: a caller's deadline then holds inside a call.
#ifndef QGTLS_CALLDEADLINE_H
#define QGTLS_CALLDEADLINE_H

namespace qgtls {

class CCallDeadline {
public:
    /* A new call: its time starts at its first wait. */
    void Begin() { m_deadlineMs = kUnset; }
    /* 1: readable; 0: the call's time is up, or the socket does not block
     * (errno EAGAIN, as the socket's own time-out reports); -1: error. */
    int WaitReadable(int fd);

private:
    static constexpr long kUnset = -1;
    static constexpr long kNoTimeout = -2; /* blocking without a time-out */
    static constexpr long kNonBlocking = -3;
    long m_deadlineMs = kUnset; /* monotonic */
};

} // namespace qgtls

#endif

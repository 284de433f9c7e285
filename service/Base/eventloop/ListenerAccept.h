// Accepting on a listener served by an event loop. When the process has no
// descriptor left, accept fails and the listener stays readable: retrying at
// once would spin a core and starve every other listener. The waiting
// connection is then taken on a spare descriptor and closed at once (its
// client sees a close, not a time-out); without a spare the loop pauses
// briefly before the next try.
#ifndef BASE_LISTENERACCEPT_H
#define BASE_LISTENERACCEPT_H

#include <sys/socket.h>

#include <mutex>

// accept4(listenFd, flags), with the peer's address in *peer when given; -1
// when nothing was accepted (errno kept).
int AcceptConnection(int listenFd, int flags, sockaddr_storage* peer = nullptr);

// Keep-alive probes on an accepted connection: a peer that vanished without
// a reset (host gone, packets dropped) is noticed and the socket closed by
// the kernel after kKeepAliveIdleSec + kKeepAliveProbes * kKeepAliveIntervalSec.
const int kKeepAliveIdleSec = 60;
const int kKeepAliveIntervalSec = 10;
const int kKeepAliveProbes = 3;
int SetConnectionKeepAlive(int fd);

// A budget of lines per minute for what is logged once per connection, so
// that a flood of connections cannot flood the log. Thread-safe.
class CLogBudget {
public:
    explicit CLogBudget(int linesPerMinute) : m_perMinute(linesPerMinute) {}
    // True when one more line may be written now; *suppressed then gets the
    // number of lines refused since the last one allowed.
    bool Take(unsigned long* suppressed);

private:
    int m_perMinute;
    long m_minute = -1;
    int m_used = 0;
    unsigned long m_suppressed = 0;
    std::mutex m_lock;
};

#endif

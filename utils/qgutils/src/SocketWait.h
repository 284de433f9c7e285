// Internal helpers of the TCP layer (not exported).
#ifndef QG_SOCKETWAIT_H
#define QG_SOCKETWAIT_H

#include <netinet/in.h>

namespace qg_tcp {

// poll for events: >0 ready (revents in *revents), 0 time-out, -1 failure
// (errno). timeoutMs < 0 waits without limit; EINTR restarts the wait.
int WaitFd(int fd, short events, int timeoutMs, short* revents);

enum class ConnectWait { kConnected, kTimeout, kWaitFailed, kException, kSocketError };

// Waits for a non-blocking connect. A socket that becomes ready with a
// pending error (a refusal after the connect started) is kSocketError with
// the error in *err, never kConnected.
ConnectWait WaitConnect(int fd, int timeoutMs, int* err);

// A stream socket that is not inherited by programs the process runs.
int NewTcpSocket(int family);

// The IPv4 address of host; false when it does not resolve to one.
bool ResolveIPv4(const char* host, in_addr_t* addr);

// Adds O_NONBLOCK; the former flags, or -1.
int MakeNonBlocking(int fd);

}  // namespace qg_tcp

#endif

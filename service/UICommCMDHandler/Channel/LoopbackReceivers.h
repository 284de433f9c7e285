// Which UDP sockets a datagram sent from 127.0.0.1 to 127.0.0.1:port would
// reach: those that decide who may receive the service's notifications.
// Sockets on other addresses of the same port (127.0.0.2, ::1, an IPv6-only
// ::) or bound to another device receive nothing and are not listed.
#ifndef LOOPBACKRECEIVERS_H
#define LOOPBACKRECEIVERS_H

#include <sys/types.h>

#include <vector>

struct CUdpReceiver {
    uid_t uid;
    unsigned long inode;
};

// At most this many are listed.
const size_t kMaxUdpReceivers = 64;

// sourcePort: the sender's own port on 127.0.0.1 (a socket connected there
// receives too). From the kernel's socket diagnostics, else /proc. 0, -1
// when neither can be read, -2 when there are more than kMaxUdpReceivers
// (those beyond are unknown: nothing may be sent).
int LoopbackUdpReceivers(int port, int sourcePort, std::vector<CUdpReceiver>* out);
// The same from /proc/net/udp and udp6 alone. They do not show IPv6-only or
// a bound device: such sockets are listed as receivers (the safe side).
int LoopbackUdpReceiversInProc(int port, int sourcePort, std::vector<CUdpReceiver>* out);

#endif

// Network helpers shared by the gateway, tunnel, IPSec and policy code:
// listening sockets and the local address towards a peer, beside the IPv4
// address texts and masks of NetAddr.h.
#ifndef BASE_NETUTILS_H
#define BASE_NETUTILS_H

#include <string>

#include "NetAddr.h"

// A listening TCP socket on addr:port (any address for null), up to tries
// attempts, 2 s apart after a failed bind; the socket or -1.
int TVNListenPort(int port, int backlog, const char* addr, int tries);
int TVNListenPort_IPV6(int port, int backlog, const char* addr, int tries);

// The local IPv4 address the system would use towards peer, as dotted text.
int GetLocIp(char* out, int outlen, const char* peer);

#endif

// Whether a destination lies on this host: a loopback, unspecified or
// link-local address, or an address of one of the host's interfaces. The
// local proxies run as root and the command socket serves root's callers on
// loopback, so a direct connection there would lend root to any local user.
#ifndef APPPROXY_LOCALDESTINATION_H
#define APPPROXY_LOCALDESTINATION_H

#include <sys/socket.h>

// True for an IPv4 or IPv6 address (IPv4-mapped included) on this host, and
// for any other family: only far IPv4 and IPv6 hosts are connected directly.
bool IsOnThisHost(const sockaddr* addr);

#endif

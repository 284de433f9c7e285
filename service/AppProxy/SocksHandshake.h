// The server side of a SOCKS4/4a/5 client handshake (no authentication) on
// a blocking client socket, and the replies to the client.
#ifndef APPPROXY_SOCKSHANDSHAKE_H
#define APPPROXY_SOCKSHANDSHAKE_H

#include "SocksReq.h"

// Fills req from the client on fd; 0 or a negative step code (-1 to -24).
// BIND and UDP ASSOCIATE are answered "command not supported" (-13, SOCKS5)
// or "rejected" (-3, SOCKS4): this proxy only connects.
int SocksClientTreat(int fd, SSocksReq& req);
// A result of SendClientResponse: the destination is not allowed (SOCKS5
// reply 0x02, "connection not allowed by ruleset"; SOCKS4 0x5B as any failure).
const int kSocksNotAllowed = -2;

// The address a proxy connects to for a host name (or address text): its
// first IPv4 address, its first IPv6 one only when it has no IPv4 one. 0, or
// -1 when the name does not resolve.
int ResolveDestination(const char* name, SSocksReq& req);

// Success reply (result 0) or failure reply (any other) in the client's
// version; 0 sent success, -4 sent failure, -3 not sent.
int SendClientResponse(int fd, const SSocksReq& req, int result);

#endif

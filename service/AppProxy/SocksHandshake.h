// The server side of a SOCKS4/4a/5 client handshake (no authentication) on
// a blocking client socket, and the replies to the client.
#ifndef APPPROXY_SOCKSHANDSHAKE_H
#define APPPROXY_SOCKSHANDSHAKE_H

#include "SocksReq.h"

// Fills req from the client on fd; 0 or a negative step code (-1 to -24).
// BIND and UDP ASSOCIATE are answered "command not supported" (-13, SOCKS5)
// or "rejected" (-3, SOCKS4): this proxy only connects.
int SocksClientTreat(int fd, SSocksReq& req);
// Success reply (result 0) or failure reply (any other) in the client's
// version; 0 sent success, -4 sent failure, -3 not sent.
int SendClientResponse(int fd, const SSocksReq& req, int result);

#endif

// Route of one proxied connection: the gateway session that a policy names
// for the destination (its channel, domain handshake and tunnel request), or
// a direct connection when no policy covers it and the destination is not on
// this host.
#ifndef APPPROXY_APPROUTE_H
#define APPPROXY_APPROUTE_H

#include "IAuthServer.h"
#include "SocksReq.h"
#include "TunnelRequest.h"

class CChannelBase;

enum {
    ROUTE_OK = 0,
    ROUTE_DIRECT_FAILED = -2,  // the destination refused a direct connection
    ROUTE_NO_GATEWAY = -3,     // the session cannot be used (auth, address, channel)
    ROUTE_TUNNEL_FAILED = -4,  // the gateway did not grant the tunnel
    ROUTE_LOCAL_REFUSED = -5   // no policy covers it and it lies on this host: never connected
};

// Addresses of one destination name tried for a direct connection, at most.
const int kMaxDirectAddresses = 16;

struct SAppRoute {
    const char* kind = "LocalSocksProxy";  // log prefix
    uint8_t proxyType = 1;
    bool requireServiceAuthed = false;  // refuse gateway routes while no gateway is logged in
    int maxRefusalText = kAppRefusalTextMax;

    // Results.
    CChannelBase* channel = nullptr;  // owned by the caller on every path
    CAuthServerRef session;
    int tunnelResult = 0;
    STunnelRefusal refusal;
    bool direct = false;
};

// 0 or a ROUTE_* code; route.channel is set whenever a channel was made.
int OpenAppRoute(const SSocksReq& req, SAppRoute& route);

#endif

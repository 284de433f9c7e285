// The application tunnel request on a gateway channel that has passed its
// domain handshake: one SOCKS5-form connect request, a 10-byte reply, and on
// refusal an error number and a text.
#ifndef APPPROXY_TUNNELREQUEST_H
#define APPPROXY_TUNNELREQUEST_H

#include <stdint.h>

#include <string>

#include "SocksReq.h"

class CChannelBase;

enum {
    TUNNEL_OK = 0,
    TUNNEL_E_SEND = -1,      // request not written whole, or error number not read
    TUNNEL_E_REPLY = -2,     // reply or text length not read
    TUNNEL_E_TEXT_LEN = -3,  // text length 0 or above the caller's limit
    TUNNEL_E_TEXT = -704,    // text not read
    TUNNEL_E_REFUSED = -6    // complete refusal
};

// Text lengths the SOCKS proxy and the other proxies accept in a refusal.
const int kSocksRefusalTextMax = 10240;
const int kAppRefusalTextMax = 512;

struct STunnelRefusal {
    uint32_t errorNo = 0;
    std::string text;
};

// Sends the request for req on ch and reads the answer, within
// TunnelReplyLimitMs (SetupTimeLimit.h): past it the channel's socket is shut
// down and the exchange fails. The log prefix names the proxy in the failure
// lines.
int TunnelRequestExchange(CChannelBase* ch, const SSocksReq& req, int maxTextLen, STunnelRefusal& refusal,
                          const char* logPrefix);

#endif

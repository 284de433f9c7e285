// The request record of one local proxy connection: what the application
// asked for, the key of every log line about it and the source of the
// application tunnel request.
#ifndef APPPROXY_SOCKSREQ_H
#define APPPROXY_SOCKSREQ_H

#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include "AppNetAddr.h"

enum { SOCKS_CMD_CONNECT = 1, SOCKS_CMD_BIND = 2, SOCKS_CMD_UDP = 3 };
enum { SOCKS_ATYP_IPV4 = 1, SOCKS_ATYP_HOST = 3, SOCKS_ATYP_IPV6 = 4 };

struct SSocksReq {
    uint8_t bySocksVer;
    uint8_t byCmd;
    uint8_t byAddrType;  // 0 (SOCKS4: IPv4), 1 IPv4, 3 host name, 4 IPv6
    uint8_t resv;        // third byte of the tunnel request: 0, the reverse proxy's 1
    union {
        uint8_t aAddr[4];
        in_addr iaAddr;
        uint32_t uAddr;
        char szHostAddr[48];
        uint8_t aAddr6[16];
    };
    uint16_t wPort;  // network order
    char szUserName[256];
    int32_t nHostNameLen;

    SSocksReq() { Clear(); }
    void Clear();
    bool IsIpv6() const { return byAddrType == SOCKS_ATYP_IPV6; }
    int PortHost() const { return ntohs(wPort); }
    // "a.b.c.d:port", or the hex groups of an IPv6 address, two blanks, port.
    std::string tostring() const;
    // The destination address alone, as text the resolver accepts.
    std::string AddrText() const;
    // The gateway request: 10 bytes (IPv4 form) or 22 (IPv6 form) into out.
    int BuildTunnelRequest(uint8_t out[22]) const;
    // The policy lookup key of this destination for the given proxy type.
    _stAppNetAddr AppAddr(uint8_t proxyType) const;
};

#endif

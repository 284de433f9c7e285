/*
 * Turns one request record into log text, plain address text, the tunnel request bytes and the
 * policy lookup key. Each form chooses the address by byAddrType: 4 takes the 16 IPv6 bytes, other
 * values, SOCKS4's 0 included, the first 4 bytes of the same union. A host name shares that
 * storage, so it must be resolved before these conversions.
 */
#include "SocksReq.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

void SSocksReq::Clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

std::string SSocksReq::tostring() const
{
    char buf[64];
    if (byAddrType == SOCKS_ATYP_IPV6) {
        const uint8_t* a = aAddr6;
        snprintf(buf, sizeof(buf), "%0x%0x:%0x%0x:%0x%0x:%0x%0x:%0x%0x:%0x%0x:%0x%0x:%0x%0x  %d", a[0], a[1], a[2],
                 a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15], PortHost());
    } else {
        snprintf(buf, sizeof(buf), "%d.%d.%d.%d:%d", aAddr[0], aAddr[1], aAddr[2], aAddr[3], PortHost());
    }
    return buf;
}

std::string SSocksReq::AddrText() const
{
    char buf[INET6_ADDRSTRLEN] = {0};
    if (byAddrType == SOCKS_ATYP_IPV6) {
        inet_ntop(AF_INET6, aAddr6, buf, sizeof(buf));
    } else {
        inet_ntop(AF_INET, aAddr, buf, sizeof(buf));
    }
    return buf;
}

int SSocksReq::BuildTunnelRequest(uint8_t out[22]) const
{
    out[0] = 5;
    out[1] = byCmd;
    out[2] = resv;
    if (byAddrType == SOCKS_ATYP_IPV6) {
        out[3] = SOCKS_ATYP_IPV6;
        memcpy(out + 4, aAddr6, 16);
        memcpy(out + 20, &wPort, 2);
        return 22;
    }
    out[3] = SOCKS_ATYP_IPV4;
    memcpy(out + 4, aAddr, 4);
    memcpy(out + 8, &wPort, 2);
    return 10;
}

_stAppNetAddr SSocksReq::AppAddr(uint8_t proxyType) const
{
    _stAppNetAddr a;  // zeroed by its constructor
    if (IsIpv6()) {
        memcpy(a.u.v6, aAddr6, 16);
        a.addrtype_ = 16;
    } else {
        memcpy(a.u.v4, aAddr, 4);
        a.addrtype_ = 4;
    }
    a.port_ = (uint16_t)PortHost();
    a.proto_ = 6;
    a.proxytype_ = proxyType;
    return a;
}

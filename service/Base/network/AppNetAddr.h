// Addresses, ports and protocol of one flow, as the proxies, the tunnel and
// the policy lookup share them; also the key of the policy caches.
#ifndef BASE_APPNETADDR_H
#define BASE_APPNETADDR_H

#include <cstdint>
#include <cstring>
#include <string>

union _unAppIpAddr {
    uint8_t v4[4];
    uint32_t uAddr;
    uint8_t v6[16];
    uint16_t wAddr6[8];
};

struct _stAppNetAddr {
    _stAppNetAddr()
    {
        memset(&s, 0, sizeof(s));
        memset(&u, 0, sizeof(u));
    }
    // len bytes (4 or 16) of addr as the destination.
    _stAppNetAddr(const void* addr, int len, uint16_t port, uint8_t proto, uint8_t proxytype) : _stAppNetAddr()
    {
        if (len != 16) len = 4;
        memcpy(&u, addr, (size_t)len);
        addrtype_ = (uint8_t)len;
        port_ = port;
        proto_ = proto;
        proxytype_ = proxytype;
    }

    _unAppIpAddr s;          // source address, network order
    _unAppIpAddr u;          // destination address, network order
    uint16_t sport_ = 0;     // source port, host order
    uint16_t port_ = 0;      // destination port, host order
    uint8_t proto_ = 6;      // IP protocol number
    uint8_t addrtype_ = 4;   // address length: 4 or 16
    uint8_t proxytype_ = 0;  // 1 proxies, 3 tunnel outgoing, 0 tunnel incoming

    bool IsV6() const { return addrtype_ == 16; }

    // Destination, port, protocol and asking path; an IPv6 destination by
    // all of its bytes, so two IPv6 hosts sharing their first four bytes
    // never share a key.
    bool operator<(const _stAppNetAddr& o) const
    {
        if (IsV6() != o.IsV6()) return !IsV6();
        int c = memcmp(u.v6, o.u.v6, IsV6() ? 16 : 4);
        if (c != 0) return c < 0;
        if (port_ != o.port_) return port_ < o.port_;
        if (proto_ != o.proto_) return proto_ < o.proto_;
        return proxytype_ < o.proxytype_;
    }

    // "src:sport--->dst:port p:proto " for the logs; IPv6 in its own form.
    std::string tostring() const;
};

#endif

// Addresses, ports and protocol of one application connection, as the
// proxies and the policy lookup share them.
#ifndef APPPROXY_APPNETADDR_H
#define APPPROXY_APPNETADDR_H

#include <cstdint>

union _unAppIpAddr {
    uint8_t v4[4];
    uint8_t v6[16];
};

struct _stAppNetAddr {
    _unAppIpAddr s;       // source address, network order
    _unAppIpAddr u;       // destination address, network order
    uint16_t sport_ = 0;  // source port, host order
    uint16_t port_ = 0;   // destination port, host order
    uint8_t proto_ = 0;   // IP protocol number
    uint8_t addrtype_ = 4;
    uint8_t proxytype_ = 0;
};

#endif

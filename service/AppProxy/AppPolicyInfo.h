// One application (APP_PROXY) policy of a gateway, as the capture rules
// read it.
#ifndef APPPROXY_APPPOLICYINFO_H
#define APPPROXY_APPPOLICYINFO_H

#include <stdint.h>

#include <memory>

class IAuthServer;

struct PolicyInfo {
    uint8_t ipAddrType = 4;  // 4 IPv4, 6 IPv6
    char ipv4Addr[24] = {0};
    uint32_t dstMask = 0;  // as received: the mask's bytes in network order
    // Room for the longest IPv6 text: a shorter field would cut an address
    // into another valid one.
    char ipv6Addr[46] = {0};
    int32_t nMaskIPv6Len = 0;
    uint16_t startPort = 0;
    uint16_t endPort = 0;
    uint8_t proto = 6;
};

class IPolicy {
public:
    IAuthServer* pVpnServer = nullptr;  // the owning gateway session
    PolicyInfo m_policyInfo;
};

typedef std::shared_ptr<IPolicy> IPolicyPTR;

#endif

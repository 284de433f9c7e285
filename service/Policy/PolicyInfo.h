// The record a gateway rule is matched on, and the kinds of rule.
#ifndef POLICY_POLICYINFO_H
#define POLICY_POLICYINFO_H

#include <stdint.h>

enum _POLICY_PROXY_TYPE {
    APP_PROXY = 1,
    TUN_PROXY = 3,
    IPSEC_PROXY = 4,
    REVERSE_PROXY = 5
};

// "APP_PROXY", "TUN_PROXY", "IPSEC_PROXY", "REVERSE_PROXY" or "PROXYTYPE_UNKNOWN".
const char* ProxyTypeName(int proxyType);

struct PolicyInfo {
    char key[256] = {0};
    char AppName[256] = {0};
    char ipv4Addr[24] = {0};
    // Room for the longest IPv6 text: a shorter field would cut an address
    // into another valid one.
    char ipv6Addr[46] = {0};
    uint32_t srcMask = 0xFFFFFFFF;
    uint32_t dstMask = 0xFFFFFFFF;  // network order
    char dstMaskAddr[24] = {0};
    int32_t nMaskIPv6Len = 0;
    uint16_t startPort = 0;  // host order, as endPort
    uint16_t endPort = 0;
    uint8_t proto = 6;  // 255: any protocol
    uint8_t proxyType = 0;
    uint8_t ipAddrType = 4;  // 4 IPv4, 6 IPv6 only
    uint8_t policy_resv = 0;
    uint16_t LocalPort = 0;
    uint16_t ServiceMapport = 0;
};

#endif

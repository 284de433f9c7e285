// An application or tunnel rule of a gateway's NetInfo: the texts and
// numbers of one "AppServer" element besides the record matched on.
#ifndef POLICY_SSLPOLICY_H
#define POLICY_SSLPOLICY_H

#include <stdint.h>

#include "IPolicy.h"

class SSLPolicy : public IPolicy {
public:
    SSLPolicy() = default;
    ~SSLPolicy() override;
    std::string tostring() const override;
    // The owning SSL session's current tunnel channel, dirty or not; empty
    // for a rule without owner or owned by another kind of session.
    CChannelBasePTR getTunnelChannel() const override;
    // "ICMP", "TCP", "UDP", "IP" (255) or "PROTOCOL_UNKNOWN".
    static const char* StrProtocol(int protocol);

    char AppID[256] = {0};
    char AppName[256] = {0};
    char AppIp[24] = {0};
    char Mask[24] = {0};
    char AppIpV6[46] = {0};  // as PolicyInfo::ipv6Addr
    char AppDomain[128] = {0};
    char MapIp[24] = {0};
    uint16_t AppStartPort = 0;
    uint16_t AppEndPort = 0;
    uint16_t MapPort = 0;
    uint16_t nMaskIPv6Len = 0;
    uint8_t protocol = 6;
    uint8_t ProxyType = 0;
    uint8_t ipVersion = 4;
    uint8_t reserve = 0;
};

#endif

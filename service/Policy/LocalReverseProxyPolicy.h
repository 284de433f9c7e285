// A local reverse-proxy mapping: a loopback port that publishes an
// application (by its application rule's key) of the owning gateway.
#ifndef POLICY_LOCALREVERSEPROXYPOLICY_H
#define POLICY_LOCALREVERSEPROXYPOLICY_H

#include <stdint.h>

#include "IPolicy.h"

class LocalReverseProxyPolicy : public IPolicy {
public:
    LocalReverseProxyPolicy() { m_policyInfo.proxyType = REVERSE_PROXY; }
    std::string tostring() const override;

    char AppID[256] = {0};
    uint16_t LocalPort = 0;
    uint16_t ServiceMapport = 0;
    uint8_t ProxyType = REVERSE_PROXY;
    uint8_t reserve = 0;
};

#endif

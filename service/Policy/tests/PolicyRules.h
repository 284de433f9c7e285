// Rules as the NetInfo store files them, for tests that need a gateway's
// application or tunnel rules without a NetInfo body.
#ifndef POLICY_TESTS_POLICYRULES_H
#define POLICY_TESTS_POLICYRULES_H

#include <arpa/inet.h>
#include <stdio.h>

#include <memory>

#include "Policy/LocalReverseProxyPolicy.h"
#include "Policy/SSLPolicy.h"

namespace policytest {

struct RuleSpec {
    int type = APP_PROXY;
    const char* ip = "";  // IPv4 network, or IPv6 with prefix6 > 0 or v6only
    const char* mask = "255.255.255.255";
    int first = 0, last = 65535;
    int proto = 6;
    const char* key = "";
    const char* name = "";
    int prefix6 = 0;
    bool v6only = false;  // an IPv6 rule (address type 6)
};

inline IPolicyPTR MakeRule(IAuthServer* owner, const RuleSpec& s)
{
    auto p = std::make_shared<SSLPolicy>();
    PolicyInfo info;
    info.proxyType = (uint8_t)s.type;
    info.proto = (uint8_t)s.proto;
    info.startPort = (uint16_t)s.first;
    info.endPort = (uint16_t)s.last;
    snprintf(info.key, sizeof(info.key), "%s", s.key);
    snprintf(info.AppName, sizeof(info.AppName), "%s", s.name);
    if (s.v6only) {
        info.ipAddrType = 6;
        snprintf(info.ipv6Addr, sizeof(info.ipv6Addr), "%s", s.ip);
        info.nMaskIPv6Len = s.prefix6;
    } else {
        snprintf(info.ipv4Addr, sizeof(info.ipv4Addr), "%s", s.ip);
        snprintf(info.dstMaskAddr, sizeof(info.dstMaskAddr), "%s", s.mask ? s.mask : "");
        info.dstMask = s.mask ? inet_addr(s.mask) : 0xFFFFFFFF;
    }
    snprintf(p->AppID, sizeof(p->AppID), "%s", s.key);
    snprintf(p->AppName, sizeof(p->AppName), "%s", s.name);
    snprintf(p->AppIp, sizeof(p->AppIp), "%s", s.v6only ? "" : s.ip);
    p->AppStartPort = info.startPort;
    p->AppEndPort = info.endPort;
    p->protocol = info.proto;
    p->ProxyType = info.proxyType;
    p->setPolicyInfo(info);
    p->SetOwner(owner);
    return p;
}

// An application rule of one network and port range.
inline IPolicyPTR AppRule(IAuthServer* owner, const char* ip, const char* mask, int first, int last)
{
    RuleSpec s;
    s.ip = ip;
    s.mask = mask;
    s.first = first;
    s.last = last;
    return MakeRule(owner, s);
}

// A tunnel rule of one network, any protocol.
inline IPolicyPTR TunnelRule(IAuthServer* owner, const char* ip, const char* mask)
{
    RuleSpec s;
    s.type = TUN_PROXY;
    s.ip = ip;
    s.mask = mask;
    s.proto = 255;
    return MakeRule(owner, s);
}

// A reverse-proxy mapping of the application rule with that key: the
// local port and the port it maps to behind the gateway.
inline IPolicyPTR ReverseRule(IAuthServer* owner, const char* key, int local, int mapped)
{
    auto p = std::make_shared<LocalReverseProxyPolicy>();
    PolicyInfo info = p->getPolicyInfo();
    snprintf(info.key, sizeof(info.key), "%s", key);
    info.LocalPort = (uint16_t)local;
    info.ServiceMapport = (uint16_t)mapped;
    p->setPolicyInfo(info);
    p->SetOwner(owner);
    return p;
}

}  // namespace policytest

#endif

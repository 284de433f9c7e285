// The one rule the path benchmarks file (every port and protocol of a /24,
// carried by the given channel for the given session) and their interface.
#ifndef BENCH_BENCHTUNNELRULE_H
#define BENCH_BENCHTUNNELRULE_H

#include <arpa/inet.h>

#include <cstdio>
#include <memory>
#include <string>

#include "IAuthServer.h"
#include "IPolicy.h"
#include "PolicyManager.h"

namespace qgbench {

class BenchRule : public IPolicy {
public:
    std::string tostring() const override { return "bench path rule"; }
};

template <class Channel>
void FileNetRule(IAuthServer* session, const std::shared_ptr<Channel>& ch, const char* key, const char* net,
                 int proxyType)
{
    auto rule = std::make_shared<BenchRule>();
    PolicyInfo info;
    snprintf(info.key, sizeof(info.key), "%s", key);
    snprintf(info.ipv4Addr, sizeof(info.ipv4Addr), "%s", net);
    info.dstMask = inet_addr("255.255.255.0");
    info.proto = 255;
    info.startPort = 0;
    info.endPort = 65535;
    info.proxyType = proxyType;
    rule->setPolicyInfo(info);
    rule->SetOwner(session);
    rule->setTunnelChannel(ch);
    PolicyManager::Instance()->AddPolicy(rule);
}

// The virtual interface's address on a /24 and the far end's as gateway.
inline VNICINFO Vnic24(const char* ip, const char* gateway)
{
    VNICINFO v;
    snprintf(v.Ip, sizeof(v.Ip), "%s", ip);
    snprintf(v.Mask, sizeof(v.Mask), "255.255.255.0");
    snprintf(v.Gateway, sizeof(v.Gateway), "%s", gateway);
    return v;
}

}  // namespace qgbench

#endif

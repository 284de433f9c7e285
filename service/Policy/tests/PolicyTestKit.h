// Fixtures of the policy tests: a channel that carries nothing, rules with
// a channel of their own (as IPSec rules have), flow addresses from texts.
#ifndef POLICY_TESTS_POLICYTESTKIT_H
#define POLICY_TESTS_POLICYTESTKIT_H

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "AppNetAddr.h"
#include "ChannelBase.h"
#include "Policy/tests/PolicyRules.h"

namespace policytest {

class NullChannel : public CChannelBase {
public:
    explicit NullChannel(IAuthServer* server = nullptr) : CChannelBase(server) {}
    int Init(const char*, int, int, bool) override { return -1; }
    int GetServerIP(char*, int) override { return -1; }
    std::string GetLocalIp() override { return std::string(); }
    int WriteData(const char*, int) override { return -1; }
    int ReadData(char*, int) override { return -1; }
    int ReadNData(char*, int) override { return -1; }
    int WriteNData(const char*, int) override { return -1; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return 0; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return -1; }
    void Close() override {}
    int IsTimeout() override { return 0; }
};

// A rule whose channel is its own (the base getTunnelChannel).
class ChannelRule : public IPolicy {
public:
    std::string tostring() const override { return std::string("rule ") + getPolicyKey(); }
};

inline IPolicyPTR MakeChannelRule(IAuthServer* owner, const RuleSpec& s, const CChannelBasePTR& ch)
{
    auto p = std::make_shared<ChannelRule>();
    p->setPolicyInfo(MakeRule(owner, s)->getPolicyInfo());
    p->SetOwner(owner);
    p->setTunnelChannel(ch);
    return p;
}

// A flow to dst (IPv4 or IPv6 text), optionally from src.
inline _stAppNetAddr Flow(const char* dst, int port, int proto, int proxytype, const char* src = nullptr, int sport = 0)
{
    uint8_t a[16] = {0};
    bool v6 = strchr(dst, ':') != nullptr;
    inet_pton(v6 ? AF_INET6 : AF_INET, dst, a);
    _stAppNetAddr f(a, v6 ? 16 : 4, (uint16_t)port, (uint8_t)proto, (uint8_t)proxytype);
    if (src) inet_pton(v6 ? AF_INET6 : AF_INET, src, f.s.v6);
    f.sport_ = (uint16_t)sport;
    return f;
}

}  // namespace policytest

#endif

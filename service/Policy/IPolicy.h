// One runtime rule of a gateway: the record the policy manager matches on,
// the gateway session it belongs to and, for rules with a channel of their
// own, that channel.
#ifndef POLICY_IPOLICY_H
#define POLICY_IPOLICY_H

#include <memory>
#include <string>

#include "PolicyInfo.h"

class IAuthServer;
class CChannelBase;
typedef std::shared_ptr<CChannelBase> CChannelBasePTR;

class IPolicy {
public:
    IPolicy() = default;
    virtual ~IPolicy() = default;
    virtual std::string tostring() const = 0;
    // The channel of this rule; empty when it has none or it is dirty.
    virtual CChannelBasePTR getTunnelChannel() const;

    // The gateway session the rule belongs to. The rule holds a reference:
    // a gateway deleted while a lookup or a cached answer still has its rule
    // is freed only with the rule. A gateway's rules are withdrawn at its
    // logout, at its deletion and before its next NetInfo is filed.
    IAuthServer* Owner() const { return pVpnServer; }
    void SetOwner(IAuthServer* server);
    // The owner's display name; "unknown gateway" for a rule without one.
    std::string OwnerName() const;
    void setTunnelChannel(const CChannelBasePTR& channel) { m_channel = channel; }

    int GetPolicyType() const { return m_policyInfo.proxyType; }
    const char* getPolicyKey() const { return m_policyInfo.key; }
    const char* getPolicyName() const { return m_policyInfo.AppName; }
    const char* getPolicyDestIP() const { return m_policyInfo.ipv4Addr; }
    const char* getPolicyMask() const { return m_policyInfo.dstMaskAddr; }
    const PolicyInfo& getPolicyInfo() const { return m_policyInfo; }
    void setPolicyInfo(const PolicyInfo& info) { m_policyInfo = info; }

    IPolicy(const IPolicy&) = delete;
    IPolicy& operator=(const IPolicy&) = delete;

protected:
    // The owner as m_owner holds it.
    IAuthServer* pVpnServer = nullptr;
    CChannelBasePTR m_channel;
    PolicyInfo m_policyInfo;

private:
    // Takes one reference of the session; lets go of it when the last copy goes.
    std::shared_ptr<IAuthServer> m_owner;
};

typedef std::shared_ptr<IPolicy> IPolicyPTR;

#endif

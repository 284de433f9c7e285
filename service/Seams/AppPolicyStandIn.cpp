/*
 * Keeps the application and tunnel policies of gateway sessions in memory and answers address
 * lookups from them. An added application policy goes into two tables: a compact one searched for
 * the serving session, and a list of policy objects handed out per session. Tunnel policies have a
 * table of their own, paired with an optional channel. One mutex guards all three, and in each the
 * entries keep the order they were added in.
 */
#include "AppPolicy.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "NetUtils.h"
#include "SSLAuthServer.h"

PolicyManager* PolicyManager::Instance()
{
    static PolicyManager* self = new PolicyManager();
    return self;
}

CAuthServerRef PolicyManager::GetAppAuthServer(const _stAppNetAddr& addr)
{
    if (addr.addrtype_ != 4) return CAuthServerRef();
    uint32_t dst;
    memcpy(&dst, addr.u.v4, 4);
    std::lock_guard<std::mutex> g(m_lock);
    for (const Entry& e : m_entries) {
        if ((dst & e.mask) == (e.net & e.mask) && addr.port_ >= e.lo && addr.port_ <= e.hi) return e.ps;
    }
    return CAuthServerRef();
}

int PolicyManager::GetAppServerIp(const char*, uint32_t*) { return -1; }

void PolicyManager::AddAppPolicy(IAuthServer* ps, uint32_t net, uint32_t mask, uint16_t portLo, uint16_t portHi)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.push_back(Entry{CAuthServerRef(ps), net, mask, portLo, portHi});
    IPolicyPTR p = std::make_shared<IPolicy>();
    // A plain pointer: the reference that keeps the session is the one in m_entries, so both
    // tables are cleared together in RemoveAppPolicies.
    p->pVpnServer = ps;
    snprintf(p->m_policyInfo.ipv4Addr, sizeof(p->m_policyInfo.ipv4Addr), "%s", qgnet::int2ip(net).c_str());
    p->m_policyInfo.dstMask = mask;
    p->m_policyInfo.startPort = portLo;
    p->m_policyInfo.endPort = portHi;
    m_appPolicies.push_back(p);
}

void PolicyManager::RemoveAppPolicies(IAuthServer* ps)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [ps](const Entry& e) { return e.ps.get() == ps; }),
                    m_entries.end());
    m_appPolicies.erase(std::remove_if(m_appPolicies.begin(), m_appPolicies.end(),
                                       [ps](const IPolicyPTR& p) { return p->pVpnServer == ps; }),
                        m_appPolicies.end());
}

int PolicyManager::GetSSLAppPolicyByAuthServer(IAuthServer* ps, std::list<IPolicyPTR>& out)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (const IPolicyPTR& p : m_appPolicies) {
        if (p->pVpnServer == ps) out.push_back(p);
    }
    return 0;
}

void PolicyManager::AddSSLAppPolicy(const IPolicyPTR& policy)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_appPolicies.push_back(policy);
}

void PolicyManager::GetTunPolicyByAuthServer(IAuthServer* ps, std::list<IPolicyPTR>& out)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (const TunnelEntry& e : m_tunnel)
        if (e.policy->pVpnServer == ps) out.push_back(e.policy);
}

void PolicyManager::AddTunPolicy(IAuthServer* ps, const char* ip, const char* mask, const CChannelBasePTR& channel)
{
    auto p = std::make_shared<IPolicy>();
    p->pVpnServer = ps;
    snprintf(p->m_policyInfo.ipv4Addr, sizeof(p->m_policyInfo.ipv4Addr), "%s", ip);
    snprintf(p->m_policyInfo.dstMaskAddr, sizeof(p->m_policyInfo.dstMaskAddr), "%s", mask);
    // GetTunnelChannel compares with this numeric mask; the text form is stored beside it.
    p->m_policyInfo.dstMask = qgnet::ip2int(mask);
    std::lock_guard<std::mutex> g(m_lock);
    m_tunnel.push_back(TunnelEntry{p, channel});
}

void PolicyManager::RemoveTunPolicies(IAuthServer* ps)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_tunnel.erase(std::remove_if(m_tunnel.begin(), m_tunnel.end(),
                                  [ps](const TunnelEntry& e) { return e.policy->pVpnServer == ps; }),
                   m_tunnel.end());
}

// Finds the first matching tunnel policy under the lock, then picks its channel after releasing
// it. The policy's own channel comes first; otherwise the session supplies its tunnel channel,
// provided it is an SSLAuthServer.
CChannelBasePTR PolicyManager::GetTunnelChannel(const _stAppNetAddr& net, bool bSrcflag)
{
    uint32_t addr;
    memcpy(&addr, bSrcflag ? net.s.v4 : net.u.v4, 4);
    if (addr == 0) return CChannelBasePTR();
    // A copy, not a pointer into m_tunnel: its shared pointer keeps the policy alive if the entry
    // is removed once the lock is released.
    TunnelEntry hit;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const TunnelEntry& e : m_tunnel) {
            uint32_t mask = e.policy->m_policyInfo.dstMask;
            if ((addr & mask) == (qgnet::ip2int(e.policy->m_policyInfo.ipv4Addr) & mask)) {
                hit = e;
                break;
            }
        }
    }
    // Still empty when no network matched.
    if (!hit.policy) return CChannelBasePTR();
    if (hit.channel) return hit.channel;
    auto* ssl = dynamic_cast<SSLAuthServer*>(hit.policy->pVpnServer);
    return ssl != nullptr ? ssl->GetTunChannel() : CChannelBasePTR();
}

IPolicyPTR PolicyManager::GetPolicyByName(IAuthServer*, const std::string&) { return IPolicyPTR(); }

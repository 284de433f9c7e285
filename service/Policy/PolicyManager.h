// The service-wide table of gateway rules: application rules (the local
// proxies ask which gateway serves a destination), tunnel and IPSec rules
// (the tunnel asks which channel carries a packet), reverse-proxy mappings,
// and the all-traffic default rule. Positive answers are cached per flow;
// a cached answer goes with the rule that gave it.
#ifndef POLICY_POLICYMANAGER_H
#define POLICY_POLICYMANAGER_H

#include <stdint.h>
#include <string.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "AppNetAddr.h"
#include "FlowCache.h"
#include "IAuthServer.h"
#include "IPolicy.h"
#include "PolicyIndex.h"

class PolicyManager {
public:
    static PolicyManager* Instance();
    PolicyManager() = default;
    ~PolicyManager();

    // Files the rule by its proxy type (1, 3, 4 or 5); another type is
    // logged and refused. The first filed rule of a key or address wins.
    void AddPolicy(const IPolicyPTR& policy);
    void SetDefaultPolicy(const IPolicyPTR& policy);
    // True while a default rule of another gateway than authServer is set.
    bool IsEnableDefaultPolicy(IAuthServer* authServer);

    // The default rule or the first tunnel rule of that key: its channel is
    // marked dirty and the rule withdrawn.
    void RemovePolicyByKey(const char* key);
    // Every rule of the gateway, in all lists, with every cached answer that
    // came from its rules or leads to its channels; the default rule stays.
    void RemovePolicyByServer(IAuthServer* authServer);
    void RmListPolicyByAuthServer(int proxyType, IAuthServer* authServer);
    // These rule objects, wherever they are filed, with their cached answers.
    void RemovePolicies(const std::vector<IPolicyPTR>& rules);
    // The first application rule of that key, else the first tunnel rule.
    void RmListPolicyByKey(const char* key);
    // Drops cached channels of gateways that run in gateway mode.
    void RmGateWayModeTunnelCache();
    // Empties the lists and caches; the default rule stays.
    void ClearAllPolicyList();

    // The gateway serving the flow (destination, port, protocol), with a
    // reference taken under the table's lock; empty: no rule covers it.
    CAuthServerRef GetAppAuthServer(const _stAppNetAddr& net);
    // The channel of a tunnelled packet: matched on its destination
    // (bSrcflag false, outgoing) or its source (true, incoming); empty
    // when no rule carries it.
    CChannelBasePTR GetTunnelChannel(const _stAppNetAddr& net, bool bSrcflag);

    // First application, then tunnel rule of that key; empty when none.
    IPolicyPTR GetPolicyInfoByKey(const char* key);
    IPolicyPTR GetPolicyByName(IAuthServer* authServer, const std::string& strName);
    // The first reverse mapping of that key, whichever gateway owns it.
    IPolicyPTR GetReversePolicyById(IAuthServer* authServer, const char* ID);
    // Append the gateway's rules of one list, in filing order; 0.
    int GetSSLAppPolicyByAuthServer(IAuthServer* authServer, std::list<IPolicyPTR>& lstProxy);
    int GetReversePolicyByAuthServer(IAuthServer* authServer, std::list<IPolicyPTR>& lstProxy);
    int GetTunPolicyByAuthServer(IAuthServer* authServer, std::list<IPolicyPTR>& lstProxy);
    // Application, tunnel and reverse rules, without the default rule; 0.
    int GetAllPolicy(std::list<IPolicyPTR>& lstProxy);
    // Clears lstProxy, then the gateway's rules of the three lists and its
    // default rule; a null gateway selects every rule and the default. 0.
    int GetPolicyByAuthServer(IAuthServer* authServer, std::list<IPolicyPTR>& lstProxy);

    // The rules know no host names nor ids by address: -1, nothing written.
    int GetAppServerIp(const char* szDomainName, uint32_t* pSvcIP);
    int GetAppServerIDByAddr(char* pszID, int nIDBufferLen, uint32_t svcAddr, int protocol);

    // Cached answers of each lookup.
    size_t AppCacheSize();
    size_t TunnelCacheSize();
    // Rough bytes of the indexes of all lists.
    size_t IndexBytes();
    // Entries a cache holds at most; a new flow then takes the place of an
    // older one. Far more than the flows a desktop has open at once, and
    // small enough that a lookup finds its tags in the processor's caches.
    static constexpr size_t kMaxCacheEntries = 16384;

    PolicyManager(const PolicyManager&) = delete;
    PolicyManager& operator=(const PolicyManager&) = delete;

private:
    struct AppHit {
        const IPolicy* rule;
        IAuthServer* server;
    };
    struct TunnelHit {
        const IPolicy* rule;
        CChannelBasePTR channel;
    };
    // The list of a proxy type (1 application, 3 and 4 tunnel, 5 reverse);
    // another type is logged and has none. Takes no lock.
    CPolicyIndex* GetPolicyListByType(int proxyType);
    // The tunnel lookup under the lock; unserved: the log line of a
    // matching rule without channel.
    CChannelBasePTR Lookup(const _stAppNetAddr& key, const char** unserved);
    // Drops the cached answers of the given rules; callers hold the lock.
    void DropCached(const std::vector<IPolicyPTR>& rules);
    void AppendOwned(const CPolicyIndex& list, IAuthServer* authServer, std::list<IPolicyPTR>& out);

    std::mutex m_mutex;
    CPolicyIndex m_tunnelList;
    CPolicyIndex m_appList;
    CPolicyIndex m_rverseList;
    CFlowCache<AppHit> m_appCache{kMaxCacheEntries};
    CFlowCache<TunnelHit> m_tunnelCache{kMaxCacheEntries};
    IPolicyPTR m_pdefaultPolicy;
};

#endif

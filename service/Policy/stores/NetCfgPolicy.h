// The NetInfo policy of each gateway: its "AppServer" rules filed with the
// policy manager, its own addresses in the gateway proxy list, the last
// NetInfo of every gateway cached enciphered in netcfg.xml, and each
// gateway's NetInfo hash.
#ifndef POLICY_NETCFGPOLICY_H
#define POLICY_NETCFGPOLICY_H

#include <libxml/tree.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IPolicy.h"
#include "PolicyCacheTree.h"

class IAuthServer;

class CNetCfgPolicy {
public:
    static CNetCfgPolicy* Instance();

    // Applies one NetInfo body of server; saves the cache file when nSave.
    // 0; -1 no body or a "NetInfo" without children; -2 not well-formed;
    // -3 no root element.
    int Update(IAuthServer* server, const char* xmlNetProxy, int nXMLLen, int nSave);
    // The gateway's stored hash; empty when none (or for a null gateway).
    std::string GetHash(IAuthServer* server);
    bool HasHash(IAuthServer* server);
    // Stores the hash (at most 31 bytes); with nSave the hash file is
    // rewritten for that gateway.
    void SetHash(IAuthServer* server, const char* Hash, int nSave);
    // Whether the cache tree holds a NetInfo of server.
    bool HoldsNetInfo(IAuthServer* server);
    // Files the held NetInfo of server again (the gateway reported it
    // unchanged): 0; -1 none held.
    int ReapplyHeld(IAuthServer* server);
    // Withdraws every rule of server, those filed for it by another
    // gateway included, and every rule server filed for another gateway (at
    // its logout or deletion; the held NetInfo files them again).
    void WithdrawRules(IAuthServer* server);
    int SaveNetPolicyCfg();
    int LoadNetPolicyCfg();
    int LoadFromConf(IAuthServer* server, const char* xmlNetProxy, int nXMLLen);
    int InitRootNode();
    // The path of netcfg.xml.
    static std::string CachePath();

private:
    // Guards one application at a time (the tree, the filing of a body).
    std::mutex m_applyLock;
    void ApplyNetInfo(IAuthServer* server, xmlNodePtr netInfo);
    void AddAppServer(IAuthServer* server, xmlNodePtr node);
    void AddGatewayAddrs(IAuthServer* server, xmlNodePtr node);
    void ReportUnreadable(IAuthServer* server);
    // The tree's NetInfo element of server, or null; under m_applyLock.
    xmlNodePtr HeldNetInfo(IAuthServer* server);

    std::mutex m_mutex;  // the hashes
    std::map<std::string, std::string> m_NetCfgHashMap;
    CPolicyCacheTree m_xmlNetCfgNode{"NetInfo"};
    // Rules a gateway's NetInfo filed for another owner (a cascade gateway)
    // or for none: withdrawn with that gateway's next NetInfo.
    std::map<std::string, std::vector<IPolicyPTR>> m_foreignRules;  // by sender id
};

#endif

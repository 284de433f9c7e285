// Application policies as the local proxies ask them (stand-in until the
// gateway policies are built): which gateway session serves a destination,
// from a table of IPv4 networks and port ranges that the policy download
// (and tests) fill; host names are never known to it. Also the tunnel
// policies: the networks a session's SSL tunnel routes.
#ifndef SEAMS_APPPOLICY_H
#define SEAMS_APPPOLICY_H

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../AppProxy/AppNetAddr.h"
#include "../AppProxy/AppPolicyInfo.h"
#include "IAuthServer.h"

class PolicyManager {
public:
    static PolicyManager* Instance();
    // The session that serves addr, with a reference held; empty: no policy
    // covers it (the proxy connects directly).
    CAuthServerRef GetAppAuthServer(const _stAppNetAddr& addr);
    // The policy's own address for a host name: -1, it knows none.
    int GetAppServerIp(const char* host, uint32_t* addr);

    // net and mask in network order, ports in host order.
    void AddAppPolicy(IAuthServer* ps, uint32_t net, uint32_t mask, uint16_t portLo, uint16_t portHi);
    void RemoveAppPolicies(IAuthServer* ps);
    // The session's application policies in the order they came (those of
    // AddAppPolicy included); 0.
    int GetSSLAppPolicyByAuthServer(IAuthServer* ps, std::list<IPolicyPTR>& out);
    // A policy only the capture rules see (IPv6, other address types).
    void AddSSLAppPolicy(const IPolicyPTR& policy);

    // Appends the session's tunnel policies, in the order they were added.
    void GetTunPolicyByAuthServer(IAuthServer* ps, std::list<IPolicyPTR>& out);
    // A policy with a channel of its own carries its traffic on it (as
    // IPSec policies do); one without, on its SSL session's tunnel channel.
    void AddTunPolicy(IAuthServer* ps, const char* ip, const char* mask,
                      const CChannelBasePTR& channel = CChannelBasePTR());
    // The channel of the first tunnel policy whose network holds the
    // destination (bSrcflag false) or source address; empty when none does
    // or the address is 0.
    CChannelBasePTR GetTunnelChannel(const _stAppNetAddr& net, bool bSrcflag);
    void RemoveTunPolicies(IAuthServer* ps);
    // The session's policy of that application name; this table keeps no
    // names, so none.
    IPolicyPTR GetPolicyByName(IAuthServer* ps, const std::string& name);

private:
    struct Entry {
        CAuthServerRef ps;
        uint32_t net, mask;
        uint16_t lo, hi;
    };
    std::mutex m_lock;
    std::vector<Entry> m_entries;
    std::vector<IPolicyPTR> m_appPolicies;
    struct TunnelEntry {
        IPolicyPTR policy;
        CChannelBasePTR channel;
    };
    std::vector<TunnelEntry> m_tunnel;
};

#endif

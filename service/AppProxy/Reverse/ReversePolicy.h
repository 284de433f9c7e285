// Reverse-proxy policies as the reverse proxy asks them (stand-in until the
// gateway policies are built): which local port publishes which application
// of which gateway, and the application's own address. The policy download
// (and tests) fill the table.
#ifndef APPPROXY_REVERSE_REVERSEPOLICY_H
#define APPPROXY_REVERSE_REVERSEPOLICY_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IAuthServer.h"

// One application published on the loopback port LocalPort.
struct LocalReverseProxyPolicy {
    std::string AppID;            // key of the application policy
    uint16_t LocalPort = 0;
    uint16_t ServiceMapport = 0;  // the application's port inside the protected network
    CAuthServerRef pVpnServer;    // the session that published the policy
};

// The application behind an AppID.
struct SSLPolicy {
    std::string key;
    std::string AppIp;          // dotted IPv4 text
    CAuthServerRef pVpnServer;  // the session that serves the application
};

typedef std::vector<std::shared_ptr<const LocalReverseProxyPolicy>> ReversePolicyList;

class CReversePolicies {
public:
    static CReversePolicies* Instance();
    void AddReversePolicy(const LocalReverseProxyPolicy& policy);
    void AddAppPolicy(const SSLPolicy& policy);
    // Every policy of either kind that the session published or serves.
    void RemovePolicies(IAuthServer* session);

    // The session's reverse-proxy policies, in the order they were added.
    void GetReversePolicyByAuthServer(IAuthServer* session, ReversePolicyList& list);
    // The application policy of that key; null when there is none.
    std::shared_ptr<const SSLPolicy> GetPolicyInfoByKey(const std::string& key);

private:
    std::mutex m_lock;
    ReversePolicyList m_reverse;
    std::vector<std::shared_ptr<const SSLPolicy>> m_apps;
};

#endif

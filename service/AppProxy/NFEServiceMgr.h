// Capture rules of the logged-in SSL gateways: one rule per application
// policy, written to the capture rule file after every change, which the
// network filter library is then asked to reload.
#ifndef APPPROXY_NFESERVICEMGR_H
#define APPPROXY_NFESERVICEMGR_H

#include <stdint.h>

#include <list>

#include "qg_lock.h"

class IAuthServer;
class IPolicy;

struct _st_TVNNFE_FilterRule {
    char szOwnerID[128];
    char szIp[48];
    char szMask[48];  // IPv4: dotted mask; IPv6: prefix length
    uint8_t reserved[2];
    uint8_t ip_protocol;
    uint8_t ipVersion;  // 4 or 6; others are kept but never written
    uint16_t nStartPort;
    uint16_t nEndPort;
};

class NFEServiceMgr {
public:
    static NFEServiceMgr* Instance();
    ~NFEServiceMgr();
    NFEServiceMgr(const NFEServiceMgr&) = delete;
    NFEServiceMgr& operator=(const NFEServiceMgr&) = delete;

    // Adds the session's rules; an SSL gateway's also rewrite the file and
    // update the filter. 0, -1 null session.
    int AddNfeFilter(IAuthServer* session);
    // Removes the session's rules, rewrites the file, updates the filter.
    // 0, -1 null session or library not loaded.
    int DeleteFilter(IAuthServer* session);
    // 0, -1 null session, -2 no application policy.
    int AddNfeRuleList(IAuthServer* session);
    // 0, -1 null session, -2 empty list.
    int DelNfeRuleList(IAuthServer* session);
    // Appends the comment line and the rule lines to the rule file.
    void WriteSpiNetCatchFile();
    // Empties the rule file, writes it from the list, updates the filter.
    void WriteSpiFile();
    int netcapd_update_policy();

private:
    NFEServiceMgr();
    // A policy whose texts can become a rule: addresses, mask and ports
    // well formed. Address types other than 4 and 6 pass (they write nothing).
    static bool MakeRule(IAuthServer* session, const IPolicy& policy, _st_TVNNFE_FilterRule* rule);
    // Empty, write and reload as one step: two rewrites never interleave
    // their lines.
    void RewriteFile();

    // Held for every change of the list and for a whole rewrite.
    CMyMutex m_mutex;
    bool bLoadLibrary = true;
    std::list<_st_TVNNFE_FilterRule> m_rulelist;
};

#endif

/*
 * Builds permit rules for single hosts and hands them to the TNFE filter, after checking that the
 * work mode calls for it. Gateway addresses come either from live sessions, one rule per call, or
 * from the configuration store, as one batch. Names are resolved when the rule is built, so a
 * permit holds the address known at that moment. Most entry points only log a filter error and
 * still return 0; AddNetRule passes it on.
 */
#include "NetController.h"

#include <TvnLog.h>
#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "ServerConfigStorage.h"
#include "tnfe.h"
#include "v4_url.h"
#include "v4_util.h"

bool CNetController::CheckRunMode()
{
    CAuthServiceState* state = CAuthServiceState::Instance();
    return state->IsWorkModeNetIsolation() || state->IsWorkModeEnhance();
}

int CNetController::CloseInternet()
{
    TvnWriteLog(V4LOG_INFO, "CloseInternet begin");
    if (!CheckRunMode()) {
        TvnWriteLog(V4LOG_INFO, "CloseInternet CheckRunMode false");
        return 0;
    }
    // The filter is ended and started anew before the cut. DNS is permitted after it, as the
    // permits that follow have to resolve gateway names.
    TNFE_Finish();
    TNFE_Init();
    TNFE_DisableNetWork();
    TNFE_PermitDNS();
    TvnWriteLog(V4LOG_INFO, "CloseInternet end");
    return 0;
}

int CNetController::OpenInternet()
{
    if (!CheckRunMode()) return 0;
    TNFE_Init();
    TNFE_EnableNetWork();
    return 0;
}

namespace {

// Sets no ports: they stay zero from the memset, unlike the rules for the upgrade server and
// AddNetRule, which name one port. The full mask limits the rule to one host.
TNFE_NETRULE HostPermit(const char* ip, uint8_t ipVersion)
{
    TNFE_NETRULE rule;
    memset(&rule, 0, sizeof(rule));
    snprintf(rule.szDestIp, sizeof(rule.szDestIp), "%s", ip);
    snprintf(rule.szDestMask, sizeof(rule.szDestMask), "255.255.255.255");
    rule.ucCtlType = 1;
    rule.ipVersion = ipVersion;
    return rule;
}

}  // namespace

void CNetController::RecordRules(AuthServerInfo* info, std::vector<TNFE_NETRULE>& rules)
{
    for (const ServerAddrPTR& addr : info->listServerAddr_Intranet) {
        char resolved[24] = {0};
        ParseDomainName(addr->szHost, resolved, sizeof(resolved));
        // The resolved address is also written back into the record, so the record and its rule
        // carry the same text; the last byte is forced to zero to keep it a string.
        memcpy(addr->szIp, resolved, sizeof(addr->szIp));
        addr->szIp[sizeof(addr->szIp) - 1] = '\0';
        rules.push_back(HostPermit(addr->szIp, addr->ipVersion));
    }
}

// A rule the filter refuses is logged and the loop goes on, so one bad address does not keep the
// gateway's other addresses from being permitted.
void CNetController::PermitRecordAddrs(AuthServerInfo* info, const char* addLine)
{
    std::vector<TNFE_NETRULE> rules;
    RecordRules(info, rules);
    for (TNFE_NETRULE& rule : rules) {
        TvnWriteLog(V4LOG_INFO, "%s %s", addLine, rule.szDestIp);
        int ret = TNFE_AddNetRule(&rule);
        if (ret != 0) {
            TvnWriteLog(V4LOG_ERROR, "TNFE Add Permitted Auth Server:%s:%d-%d  failed!  error:%d", rule.szDestIp,
                        rule.nDestStartPort, rule.nDestEndPort, ret);
        } else {
            TvnWriteLog(V4LOG_DEBUG, "TNFE Add Permitted Auth Server : %s:%d-%d  success!", rule.szDestIp,
                        rule.nDestStartPort, rule.nDestEndPort);
        }
    }
}

int CNetController::VpnServerPermited(IAuthServer* server)
{
    if (!CheckRunMode()) return 0;
    // Also covers a session made without a record, which has no addresses to permit.
    if (server == nullptr || server->GetServerInfo() == nullptr) return 0;
    TNFE_Init();
    PermitRecordAddrs(server->GetServerInfo(), "TNFE Add Permitted Auth Server");
    return 0;
}

int CNetController::PermitAllServers()
{
    // The references keep each session alive while its names are resolved and its rules added,
    // even if it leaves the registry meanwhile; they are let go when the list goes out of scope.
    std::list<CAuthServerRef> sessions;
    CAuthClientService::Instance()->GetAllServerRefs(sessions);
    for (const CAuthServerRef& ps : sessions) VpnServerPermited(ps.get());
    return 0;
}

int CNetController::PermiteConfigServers()
{
    TvnWriteLog(V4LOG_INFO, "PermiteConfigServers begin");
    if (!CheckRunMode()) {
        TvnWriteLog(V4LOG_INFO, "PermiteConfigServers false");
        return 0;
    }
    // Copies of the addresses, not pointers into the store, so the store may rebuild its list
    // during the slow name lookups.
    std::vector<ServerAddr> addrs;
    int gateways = CServerConfigStorage::Instance()->CopyAllIntranetAddrs(addrs);
    TNFE_Init();
    // In one go, each name resolved once and each permit listed once (the
    // filter keeps one of each anyway): one filter run per address made a
    // long list's start grow with its square, and thousands of gateways
    // often share a few addresses.
    std::vector<TNFE_NETRULE> rules;
    // Keyed by the host text as configured; listed below is keyed by the result, since different
    // names can lead to one address.
    std::unordered_map<std::string, std::string> resolvedOf;
    std::unordered_set<std::string> listed;
    for (const ServerAddr& addr : addrs) {
        auto known = resolvedOf.find(addr.szHost);
        if (known == resolvedOf.end()) {
            char resolved[24] = {0};
            ParseDomainName(addr.szHost, resolved, sizeof(resolved));
            known = resolvedOf.emplace(addr.szHost, resolved).first;
        }
        if (!listed.insert(std::to_string(addr.ipVersion) + ' ' + known->second).second) continue;
        rules.push_back(HostPermit(known->second.c_str(), addr.ipVersion));
    }
    int ret = TNFE_AddNetRuleBatch(rules.data(), static_cast<int>(rules.size()));
    TvnWriteLog(ret == 0 ? V4LOG_INFO : V4LOG_ERROR, "PermiteConfigServers end: %d addresses of %d gateways, %d",
                (int)addrs.size(), gateways, ret);
    return 0;
}

int CNetController::UpgradeUrlPermited(const char* url)
{
    if (!CheckRunMode() || url == nullptr || url[0] == '\0') return 0;
    _v4_url parts;
    int ret = v4_parse_url(url, parts);
    // A URL that can't be parsed returns the parser's own error, whereas a filter error further
    // down is only logged.
    if (ret != 0) return ret;
    char resolved[48] = {0};
    ParseDomainName(parts.host.c_str(), resolved, sizeof(resolved));
    TNFE_Init();
    TNFE_NETRULE rule;
    memset(&rule, 0, sizeof(rule));
    snprintf(rule.szDestIp, sizeof(rule.szDestIp), "%s", resolved);
    TvnWriteLog(V4LOG_INFO, "TNFE Add Permitted Upgrade  Server %s", rule.szDestIp);
    snprintf(rule.szDestMask, sizeof(rule.szDestMask), "255.255.255.255");
    uint16_t port = static_cast<uint16_t>(parts.port);
    // Start and end are the same, so the permit covers just the port of the URL.
    rule.nDestStartPort = port;
    rule.nDestEndPort = port;
    rule.ipVersion = 4;
    rule.ucCtlType = 1;
    ret = TNFE_AddNetRule(&rule);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "TNFE Add Permitted Auth Server : %s:%d  failed!  error:%d", rule.szDestIp, port, ret);
    } else {
        TvnWriteLog(V4LOG_DEBUG, "TNFE Add Permitted Auth Server : %s:%d  success!", rule.szDestIp, port);
    }
    return 0;
}

int CNetController::PermitLocalAddr()
{
    TvnWriteLog(V4LOG_DEBUG, "PermitLocalAddr begin");
    TvnWriteLog(V4LOG_DEBUG, "PermitLocalAddr end");
    return 0;
}

int CNetController::AddNetRule(const char* addr, int port, bool pass)
{
    // Narrower than CheckRunMode: the enhanced mode alone does not get past here. The mode is
    // tested before the arguments, so a malformed address still gives 0 outside isolation.
    if (!CAuthServiceState::Instance()->IsWorkModeNetIsolation()) return 0;
    // Only literal addresses: a name would be resolved by a request the
    // caller chose, and a mask or range would open more than one host.
    unsigned char raw[sizeof(struct in6_addr)];
    int version = 0;
    if (addr != nullptr && inet_pton(AF_INET, addr, raw) == 1) {
        version = 4;
    } else if (addr != nullptr && inet_pton(AF_INET6, addr, raw) == 1) {
        version = 6;
    }
    // The port is checked as an int, before the cast to 16 bits would turn 65536 into 0.
    if (version == 0 || port < 1 || port > 65535) {
        TvnWriteLog(V4LOG_ERROR, "CNetController::AddNetRule refused rule %.47s:%d", addr ? addr : "", port);
        return -1;
    }
    TNFE_NETRULE rule;
    memset(&rule, 0, sizeof(rule));
    snprintf(rule.szDestIp, sizeof(rule.szDestIp), "%s", addr);
    snprintf(rule.szDestMask, sizeof(rule.szDestMask), "%s",
             version == 4 ? "255.255.255.255" : "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    rule.nDestStartPort = static_cast<uint16_t>(port);
    rule.nDestEndPort = static_cast<uint16_t>(port);
    rule.ipVersion = static_cast<uint8_t>(version);
    rule.ucCtlType = 1;
    TNFE_Init();
    // Removal is given a rule built exactly like the one that was added, so both paths must go on
    // sharing the code above.
    int ret = pass ? TNFE_AddNetRule(&rule) : TNFE_DelNetRule(&rule);
    TvnWriteLog(ret == 0 ? V4LOG_INFO : V4LOG_ERROR, "TNFE %s passed rule %s:%d, ret %d", pass ? "add" : "remove",
                rule.szDestIp, port, ret);
    return ret;
}

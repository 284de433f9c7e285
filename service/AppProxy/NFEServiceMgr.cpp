/*
 * Keeps one list of capture rules for all sessions and mirrors it into the rule file. Adding a
 * session turns its application policies into rules tagged with its server id; deleting it drops
 * the rules with that tag. RewriteFile then empties the file, writes the list out again and asks
 * the filter library to update. The list and the file writing share one mutex.
 */
#include "NFEServiceMgr.h"

#include <TvnLog.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "PolicyManager.h"
#include "IAuthServer.h"
#include "LocalProxyConfigStorage.h"
#include "LockGuard.h"
#include "NetCatch.h"
#include "NetUtils.h"
#include "tnfe.h"

namespace {

// The text of a fixed field that may lack its terminator.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

bool IsAddress(int family, const std::string& text)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(family, text.c_str(), buf) == 1;
}

// Ones then zeros only: what iptables and the filter library take as a prefix.
bool IsContiguousMask(uint32_t networkOrder)
{
    uint32_t m = ntohl(networkOrder);
    return (~m & (~m + 1)) == 0;
}

void CopyText(char* field, size_t size, const std::string& text) { snprintf(field, size, "%s", text.c_str()); }

}  // namespace

NFEServiceMgr* NFEServiceMgr::Instance()
{
    // Built by the first caller while others wait, as a function-local static is. Only the pointer
    // is static, so process exit does not run the destructor.
    static NFEServiceMgr* self = [] {
        TvnWriteLog(V4LOG_INFO, "New instance for NFEConfigStorage");
        return new NFEServiceMgr();
    }();
    return self;
}

NFEServiceMgr::NFEServiceMgr() = default;

NFEServiceMgr::~NFEServiceMgr()
{
    TvnWriteLog(V4LOG_DEBUG, "TVNNFE Module UnInit Begin!");
    {
        V4Lock_Guard g(m_mutex);
        m_rulelist.clear();
    }
    TvnWriteLog(V4LOG_DEBUG, "TVNNFE Module UnInit End!");
}

// Fills the rule even when the policy is refused, because the error line prints the copied texts;
// callers must use the rule only on true.
bool NFEServiceMgr::MakeRule(IAuthServer* session, const IPolicy& policy, _st_TVNNFE_FilterRule* rule)
{
    const PolicyInfo& info = policy.getPolicyInfo();
    memset(rule, 0, sizeof(*rule));
    rule->ipVersion = info.ipAddrType;
    rule->nStartPort = info.startPort;
    rule->nEndPort = info.endPort;
    rule->ip_protocol = info.proto;
    CopyText(rule->szOwnerID, 127, session->server_id());
    bool valid = true;
    if (info.ipAddrType == 4) {
        std::string ip = FieldText(info.ipv4Addr, sizeof(info.ipv4Addr));
        CopyText(rule->szIp, sizeof(rule->szIp), ip);
        CopyText(rule->szMask, sizeof(rule->szMask), qgnet::int2ip(info.dstMask));
        valid = IsAddress(AF_INET, ip) && IsContiguousMask(info.dstMask);
    } else {
        std::string ip = FieldText(info.ipv6Addr, sizeof(info.ipv6Addr));
        CopyText(rule->szIp, sizeof(rule->szIp), ip);
        CopyText(rule->szMask, sizeof(rule->szMask), std::to_string(info.nMaskIPv6Len));
        // The prefix length is checked here as a number, since szMask holds it only as text. Types
        // other than 4 and 6 skip this check but not the port check.
        if (info.ipAddrType == 6) valid = IsAddress(AF_INET6, ip) && info.nMaskIPv6Len >= 0 && info.nMaskIPv6Len <= 128;
    }
    // Equal ports are a range of one: 443-443 passes, 500-400 is refused.
    if (valid && info.startPort > info.endPort) valid = false;
    if (!valid) {
        TvnWriteLog(V4LOG_ERROR, "NFEServiceMgr::AddNfeRuleList policy of %s refused: type %d address %s mask %s ports %u-%u",
                    rule->szOwnerID, info.ipAddrType, rule->szIp, rule->szMask, info.startPort, info.endPort);
    }
    return valid;
}

// Refused policies are skipped one by one and the rest still go in, so 0 means the session had
// policies, not that each became a rule.
int NFEServiceMgr::AddNfeRuleList(IAuthServer* session)
{
    if (session == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "NFEServiceMgr::AddNfeRuleList ps is NULL");
        return -1;
    }
    std::list<IPolicyPTR> policies;
    PolicyManager::Instance()->GetSSLAppPolicyByAuthServer(session, policies);
    if (policies.empty()) {
        TvnWriteLog(V4LOG_INFO, "NFEServiceMgr::AddNfeRuleList GetSSLAppPolicyByAuthServer failed");
        return -2;
    }
    std::list<_st_TVNNFE_FilterRule> added;
    for (const IPolicyPTR& p : policies) {
        _st_TVNNFE_FilterRule rule;
        if (p && MakeRule(session, *p, &rule)) added.push_back(rule);
    }
    V4Lock_Guard g(m_mutex);
    // The rules were built without the lock; splice only relinks the finished nodes, which keeps
    // the locked part short.
    m_rulelist.splice(m_rulelist.end(), added);
    return 0;
}

int NFEServiceMgr::DelNfeRuleList(IAuthServer* session)
{
    if (session == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "NFEServiceMgr::DelNfeRuleList ps is NULL");
        return -1;
    }
    // The id as a rule holds it: cut like the stored copy.
    char owner[128];
    CopyText(owner, 127, session->server_id());
    V4Lock_Guard g(m_mutex);
    if (m_rulelist.empty()) {
        TvnWriteLog(V4LOG_INFO, "NFEServiceMgr::DelNfeRuleList m_rulelist size is 0");
        return -2;
    }
    // Matches by id text, not by session pointer, so it removes every rule carrying this id. No
    // match still returns 0; -2 is for a list that was empty beforehand.
    m_rulelist.remove_if([&owner](const _st_TVNNFE_FilterRule& r) { return strcmp(r.szOwnerID, owner) == 0; });
    return 0;
}

int NFEServiceMgr::AddNfeFilter(IAuthServer* session)
{
    if (session == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "NFEServiceMgr::AddNfeFilter ps is NULL");
        return -1;
    }
    // The result is not passed on: a session without application policies still gets 0, and for
    // protocol type 1 the file is still rewritten.
    AddNfeRuleList(session);
    if (session->GetProtocolType() == 1) RewriteFile();
    return 0;
}

int NFEServiceMgr::DeleteFilter(IAuthServer* session)
{
    if (!bLoadLibrary) {
        TvnWriteLog(V4LOG_ERROR, "NFEServiceMgr::DeleteFilter nfe module has not loaded");
        return -1;
    }
    if (session == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "NFEServiceMgr::DeleteFilter ps is NULL");
        return -1;
    }
    DelNfeRuleList(session);
    RewriteFile();
    return 0;
}

void NFEServiceMgr::WriteSpiNetCatchFile()
{
    int socksPort = CLocalProxyConfigStorage::Instance()->SocksPort();
    V4Lock_Guard g(m_mutex);
    CNetCatch file;
    // Here 0 means failure, unlike the methods of this class, where 0 is success.
    if (file.OpenFile() == 0) {
        TvnWriteLog(V4LOG_ERROR, "open socks.cfg failed");
        return;
    }
    file.InsertExclude("");
    for (const _st_TVNNFE_FilterRule& r : m_rulelist) {
        // The file has lines for IPv4 and IPv6 only; rules of other types stay in the list until
        // their session is deleted.
        if (r.ipVersion != 4 && r.ipVersion != 6) continue;
        file.InsertruleItem(r.szIp, r.szMask, r.nStartPort, r.nEndPort, socksPort, r.ipVersion == 6);
    }
    file.CloseFile();
}

void NFEServiceMgr::RewriteFile()
{
    {
        // WriteSpiNetCatchFile takes the same mutex again on this thread, so it has to be a
        // recursive one. Holding it from here keeps another rewrite from adding lines between the
        // clearing and the writing.
        V4Lock_Guard g(m_mutex);
        CNetCatch::Instance()->ClearAllItem();
        WriteSpiNetCatchFile();
    }
    // Comes after the file is written, so the library is asked to update from the new rules, and
    // outside the lock, so list changes need not wait for it.
    netcapd_update_policy();
}

void NFEServiceMgr::WriteSpiFile() { RewriteFile(); }

int NFEServiceMgr::netcapd_update_policy()
{
    NC_NatUpdatePolicy();
    return 0;
}

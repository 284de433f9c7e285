/*
 * Reads the list-shaped elements of a terminal configuration into process-wide stores. The two
 * exclusion lists share ReadServers and are replaced under their own mutex; reverse-proxy mappings
 * are not kept here but become rules in PolicyManager. Desktop applications are kept per gateway,
 * and each is joined with a rule PolicyManager already holds, so the application rules must be
 * filed before the DesktopList element is applied. Readers get copies or take the entries over,
 * never pointers into a store.
 */
#include "TerminalCfgLists.h"

#include <TvnLog.h>
#include <ctype.h>
#include <string.h>

#include "IAuthServer.h"
#include "LocalReverseProxyPolicy.h"
#include "PolicyManager.h"
#include "PolicyXml.h"
#include "TerminalCfgNodes.h"
#include "v4_util.h"

using policyxml::Attr;
using policyxml::Copy;
using policyxml::IsElement;
using policyxml::Num;

namespace {

// The entries of the last list element named listName (a list element
// without entries empties the list; no list element leaves it).
void ReadServers(xmlNodePtr node, const char* listName, const char* itemName, std::list<ExcludeSvr>& out)
{
    for (xmlNodePtr l = node->children; l; l = l->next) {
        if (!IsElement(l, listName)) continue;
        // Cleared for each matching list element, so with two of them only the second one's
        // entries remain.
        out.clear();
        for (xmlNodePtr s = l->children; s; s = s->next) {
            if (!IsElement(s, itemName)) continue;
            ExcludeSvr e;
            std::string ip;
            if (Attr(s, "ip", &ip) && ip.size() < sizeof(e.Ip)) Copy(e.Ip, ip);
            long port;
            if (Num(s, "port", &port)) e.port = (uint16_t)port;
            out.push_back(e);
        }
    }
}

// A text that does not fit its field: the entry is left out rather than
// matched or shown under a cut name.
template <size_t N>
bool Fits(xmlNodePtr node, const char* name, char (&field)[N])
{
    std::string text;
    if (!Attr(node, name, &text)) return true;
    // The terminator needs a byte as well: a 256-byte field takes 255 bytes of text. An absent
    // attribute counts as fitting and leaves the field's default.
    if (text.size() >= N) return false;
    Copy(field, text);
    return true;
}

void LogStars() { TvnWriteLog(V4LOG_ERROR, "*******************************************"); }

}  // namespace

CExcludeSvrList* CExcludeSvrList::Instance()
{
    // Created on first use and never deleted, so threads still running at process exit do not meet
    // a destroyed mutex or list.
    static CExcludeSvrList* self = new CExcludeSvrList();
    return self;
}

int CExcludeSvrList::Update(xmlNodePtr& node)
{
    unsigned char isSet = 0, type = 0;
    std::string text;
    if (Attr(node, "IEProxyType", &text)) {
        isSet = 1;
        // The numbers are those of CControlCfg::setIEProxyType; a name other than these two gives
        // 3. Without the attribute both values stay 0, which switches the proxy setting off.
        type = text == "HTTP" ? 2 : text == "SOCKS" ? 1 : 3;
    }
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ReadServers(node, "ExcludeSvrList", "ExcludeSvr", m_listExcludeSvr);
        // A walk under way would go on over entries it never started with.
        m_it = m_listExcludeSvr.end();
    }
    // Called after the list's mutex is released, so the two stores are never locked together.
    CControlCfg::Instance()->SetUseIEProxy(isSet, type);
    return 0;
}

std::list<ExcludeSvr> CExcludeSvrList::Items()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_listExcludeSvr;
}

int CExcludeSvrList::GetFirstItem(ExcludeSvr* item)
{
    if (item == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    // The instance has one position, shared by all callers; the copy is made before it moves on.
    m_it = m_listExcludeSvr.begin();
    if (m_it == m_listExcludeSvr.end()) return -2;
    *item = *m_it++;
    return 0;
}

int CExcludeSvrList::GetNextItem(ExcludeSvr* item)
{
    if (item == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    // Update puts the position at the end, so a walk it interrupts stops here with -2 until
    // GetFirstItem starts over. The same holds before the first GetFirstItem.
    if (m_it == m_listExcludeSvr.end()) return -2;
    *item = *m_it++;
    return 0;
}

CProxyExcludeList* CProxyExcludeList::Instance()
{
    static CProxyExcludeList* self = new CProxyExcludeList();
    return self;
}

int CProxyExcludeList::Update(xmlNodePtr node)
{
    std::lock_guard<std::mutex> g(m_mutex);
    ReadServers(node, "ProxyExcludeList", "ProxyExcludeSvr", m_listProxyExcludeSvr);
    return 0;
}

int CProxyExcludeList::GetProxyExcludeSvrInfo(std::list<ProxyExcludeSvr>& lstExclude)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // splice moves the nodes without copying them and leaves the store empty. Entries the caller
    // already had stay in front, and a further call adds nothing until Update reads a new list.
    lstExclude.splice(lstExclude.end(), m_listProxyExcludeSvr);
    return 0;
}

CLocalReverseProxyList* CLocalReverseProxyList::Instance()
{
    static CLocalReverseProxyList* self = new CLocalReverseProxyList();
    return self;
}

int CLocalReverseProxyList::Update(IAuthServer* ps, xmlNodePtr node)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        std::string id;
        if (!IsElement(c, "ReverseProxy") || !Attr(c, "ServiceID", &id)) continue;
        auto rule = std::make_shared<LocalReverseProxyPolicy>();
        rule->SetOwner(ps);
        // A copy: the changes below reach the rule only through setPolicyInfo. The ports go to the
        // rule's own fields as well, so that both views agree.
        PolicyInfo info = rule->getPolicyInfo();
        Copy(rule->AppID, id);
        Copy(info.key, id);
        long n;
        if (Num(c, "local_port", &n)) info.LocalPort = rule->LocalPort = (uint16_t)n;
        if (Num(c, "service_mapport", &n)) info.ServiceMapport = rule->ServiceMapport = (uint16_t)n;
        rule->setPolicyInfo(info);
        // Filed last, once owner, key and ports are set, so the manager does not receive a
        // half-filled rule.
        PolicyManager::Instance()->AddPolicy(rule);
    }
    return 0;
}

CDesktopList* CDesktopList::Instance()
{
    static CDesktopList* self = new CDesktopList();
    return self;
}

int CDesktopList::WebAppPort(const char* url)
{
    int port = strstr(url, "https") ? 443 : 80;
    const char* colon = strchr(url, ':');
    if (colon == nullptr) return port;
    const char* digits = colon + 1;
    if (*digits == '/') {
        digits = strchr(digits, ':');
        if (digits == nullptr) return port;
        digits++;
    }
    long value = 0;
    int count = 0;
    for (; count < 5 && isdigit((unsigned char)digits[count]); count++) value = value * 10 + (digits[count] - '0');
    if (count == 0) return port;
    // Beyond 65535 the URL names no port this host can reach.
    if (value > 65535 || isdigit((unsigned char)digits[count])) return -1;
    return (int)value;
}

int CDesktopList::Update(IAuthServer* ps, xmlNodePtr node)
{
    // Held for the whole rebuild. The mutex is recursive because UpdateDesktopList locks it again
    // on this thread.
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    auto fresh = new std::list<Desktop>();
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (!IsElement(c, "Desktop")) continue;
        Desktop d;
        std::string text;
        // The ServiceID is the key for the rule lookup below; a cut one could match another
        // application, so an entry whose id does not fit is skipped.
        if (!Attr(c, "ServiceID", &text) || text.size() >= sizeof(d.AppID)) continue;
        Copy(d.AppID, text);
        if (!Fits(c, "DesktopID", d.DesktopID) || !Fits(c, "IconID", d.IconID) ||
            !Fits(c, "IconUrl", d.IconDownloadPath) || !Fits(c, "AppPackageInfo", d.Url)) {
            TvnWriteLog(V4LOG_ERROR, "Desktop App %s: a field too long, left out", d.AppID);
            continue;
        }
        // libxml hands attributes over in UTF-8 already.
        if (Attr(c, "Description", &text)) Copy(d.Description, text);
        long n;
        if (Num(c, "SvcType", &n)) d.SvcType = (unsigned char)n;
        if (Num(c, "BrowerType", &n)) d.BrowerType = (unsigned char)n;

        // Only an application of the gateway that sent the list.
        IPolicyPTR policy = PolicyManager::Instance()->GetPolicyInfoByKey(d.AppID);
        // The owner is compared because the lookup goes by key alone and could return another
        // gateway's rule.
        if (!policy || policy->Owner() != ps) {
            LogStars();
            TvnWriteLog(V4LOG_ERROR,
                        "Desktop App %s have not  find  matched proxy source that has authorised, removed  desktop app!",
                        d.Description);
            LogStars();
            continue;
        }
        const PolicyInfo& info = policy->getPolicyInfo();
        Copy(d.SvrName, info.AppName);
        d.ProxyType = info.proxyType;
        // A web application takes its port from its URL; the other types take address and mask
        // from the rule and leave nLocalPort at 0.
        if (d.SvcType == SVC_TYPE_WEB_APP) {
            d.nLocalPort = WebAppPort(d.Url);
            if (d.nLocalPort < 0) {
                TvnWriteLog(V4LOG_ERROR, "Desktop App %s: url port out of range, left out", d.AppID);
                continue;
            }
        } else {
            if (info.ipv4Addr[0] != '\0') {
                // strnlen stops at the array's end, so a rule field filled to its last byte
                // without a terminator is still read within bounds.
                Copy(d.AppIp, std::string(info.ipv4Addr, strnlen(info.ipv4Addr, sizeof(info.ipv4Addr))));
                Copy(d.Mask, std::string(info.dstMaskAddr, strnlen(info.dstMaskAddr, sizeof(info.dstMaskAddr))));
            }
            // An unknown type is only logged; the entry stays in the list.
            if (d.SvcType == 0 || d.SvcType > 3) TvnWriteLog(V4LOG_ERROR, "DesktopList SvcType is invalid ,type is:%d", d.SvcType);
        }
        fresh->push_back(d);
    }
    // Ownership of fresh passes on here, whatever the result. The old list is replaced even when
    // no entry passed.
    UpdateDesktopList(ps, fresh);
    return 0;
}

int CDesktopList::GetDesktopList(IAuthServer* ps, std::list<Desktop>* plstDesktop)
{
    if (ps == nullptr || plstDesktop == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CDesktopList::GetDesktopList invalid para");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    auto it = m_mapDesktop.find(ps);
    if (it == m_mapDesktop.end()) {
        TvnWriteLog(V4LOG_ERROR, "CDesktopList::GetDesktopList find map failed");
        return -2;
    }
    *plstDesktop = *it->second;
    return 0;
}

int CDesktopList::UpdateDesktopList(IAuthServer* ps, std::list<Desktop>* plstDesktop)
{
    // Taken over before the checks, so the list is freed on the error return too; the caller must
    // not use or delete it afterwards.
    std::unique_ptr<std::list<Desktop>> list(plstDesktop);
    if (ps == nullptr || !list) {
        TvnWriteLog(V4LOG_ERROR, "CDesktopList::UpdateDesktopList invalid para");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_mapDesktop[ps] = std::move(list);
    return 0;
}

int CDesktopList::DeleteDesktopList(IAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CDesktopList::DeleteDesktopList invalid para");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // The map is keyed by the gateway's address and the log line reads its name, so this must run
    // while the gateway object still exists.
    if (m_mapDesktop.erase(ps) > 0) TvnWriteLog(V4LOG_INFO, "CDesktopList::DeleteDesktopList %s", ps->server_name().c_str());
    return 0;
}

void CDesktopList::ClearDesktopList()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_mapDesktop.clear();
}

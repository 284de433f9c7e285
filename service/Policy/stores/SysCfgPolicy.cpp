/*
 * Applies a gateway's system configuration document to the service's settings and keeps the
 * document in a cache file. Update parses it and hands every child of a SystemCfg element to
 * Apply, which sets the portal and upgrade addresses in the shared stores or has the administrator
 * list rebuilt. A changed address only raises flags; Update writes the configuration out once at
 * the end. LoadSysPolicyCfg sends the cached copy down the same path.
 */
#include "SysCfgPolicy.h"

#include <TvnLog.h>

#include <cstring>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "ConfigFile.h"
#include "PolicyXml.h"
#include "SSLConfigStorage.h"

namespace {
const char kSysCacheName[] = "syscfg.xml";
// The settings' address fields hold at most this many bytes.
const size_t kMaxUrl = 255;
}  // namespace

CSysCfgPolicy* CSysCfgPolicy::Instance()
{
    static CSysCfgPolicy s_store;
    return &s_store;
}

int CSysCfgPolicy::SaveSysPolicyCfg(const char* doc, int len) { return policyfile::Save(kSysCacheName, doc, len); }

int CSysCfgPolicy::LoadCached(std::string* doc) { return policyfile::Load(kSysCacheName, doc); }

int CSysCfgPolicy::LoadSysPolicyCfg()
{
    std::string doc;
    int ret = policyfile::Load(kSysCacheName, &doc);
    // save is false because the text has just come from the cache. The result reports the reading
    // of the file, not Update's outcome.
    if (ret == 0) Update(doc.data(), (int)doc.size(), false);
    return ret;
}

void CSysCfgPolicy::Apply(xmlNodePtr item)
{
    std::string url;
    if (policyxml::IsElement(item, "Portal") && policyxml::Attr(item, "url", &url)) {
        // Refused whole, not cut: 255 bytes pass, 256 leave the old address in place.
        if (url.size() > kMaxUrl) {
            TvnWriteLog(V4LOG_ERROR, "CSysCfgPolicy::Update: portal address longer than %d refused", (int)kMaxUrl);
            return;
        }
        _st_SSLbaseInfo* ssl = CSSLConfigStorage::Instance()->GetSSLbaseInfo();
        // An unchanged address returns before the flags are raised, so a repeated document causes
        // no write on its account.
        if (url == ssl->szAppUrl) return;
        policyxml::Copy(ssl->szAppUrl, url);
        TvnWriteLog(V4LOG_INFO, "CSysCfgPolicy::Update： update Portal URL=%s", url.c_str());
        CSSLConfigStorage::Instance()->setSSLConfUpdateFlag(1);
        CConfigFile::Instance()->ConfHasUpdated();
    } else if (policyxml::IsElement(item, "Upgrade") && policyxml::Attr(item, "url", &url)) {
        if (url.size() > kMaxUrl) {
            TvnWriteLog(V4LOG_ERROR, "CSysCfgPolicy::Update: upgrade address longer than %d refused", (int)kMaxUrl);
            return;
        }
        CBaseConfigStorage* base = CBaseConfigStorage::Instance();
        if (url == base->GetUpgradeUrl()) return;
        base->SetUpgradeUrl(url.c_str());
        TvnWriteLog(V4LOG_INFO, "CSysCfgPolicy::Update： update Upgrade URL=%s", url.c_str());
        base->setGeneralInfoUpdateFlag(1);
        CConfigFile::Instance()->ConfHasUpdated();
    } else if (policyxml::IsElement(item, "Administrators") && item->children != nullptr) {
        // Children without an Administrator among them empty the list; an element with no children
        // at all leaves it as it was.
        UpdateAdminNode(item->children);
    }
}

int CSysCfgPolicy::Update(const char* doc, int len, bool save)
{
    policyxml::CXmlDoc x;
    int ret = x.Open(doc, len);
    for (xmlNodePtr cfg = ret == 0 ? x.Root()->children : nullptr; cfg != nullptr && ret == 0; cfg = cfg->next) {
        if (!policyxml::IsElement(cfg, "SystemCfg")) continue;
        // Ends the outer loop and keeps the document out of the cache, but what earlier SystemCfg
        // elements set stays applied.
        if (cfg->children == nullptr) ret = -4;
        for (xmlNodePtr item = cfg->children; item != nullptr; item = item->next) Apply(item);
    }
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "Parse SysCfg Failed!");
        CAuthClientService::Instance()->ShowMsgNotify("解析系统策略失败");
    } else if (save) {
        SaveSysPolicyCfg(doc, len);
    }
    // Reached after a failure too, since elements before it may have changed settings.
    if (CConfigFile::Instance()->IsConfUpdated()) {
        TvnWriteLog(V4LOG_INFO, "CSysCfgPolicy::Update: ConfUpdated has update");
        CConfigFile::Instance()->SaveConfigFileInfo();
    }
    return ret;
}

int CSysCfgPolicy::UpdateAdminNode(xmlNodePtr first)
{
    std::vector<AdminInfo> list;
    for (xmlNodePtr n = first; n != nullptr; n = n->next) {
        if (!policyxml::IsElement(n, "Administrator")) continue;
        // Each administrator has only what its own element says.
        AdminInfo a;
        std::string v;
        if (policyxml::Attr(n, "name", &v)) a.szName = v.substr(0, kMaxUrl);
        if (policyxml::Attr(n, "contact", &v)) a.szContact = v.substr(0, kMaxUrl);
        list.push_back(a);
    }
    // The list is built before locking, so readers wait only for the swap and see the old or the
    // new list whole.
    std::lock_guard<std::mutex> g(m_lock);
    m_lstAdmininfo.swap(list);
    return 0;
}

std::vector<AdminInfo> CSysCfgPolicy::GetAdmins()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_lstAdmininfo;
}

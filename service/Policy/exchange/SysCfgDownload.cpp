/*
 * Applies the system configuration document: the portal address stays in this object, while the
 * upgrade address and download port go to the base configuration. HeldHash hands out the stored
 * hash and loads the cached document into m_held, so it has to run before OnUnchanged, which
 * applies that copy again. Accept applies a new document and caches it as well. Both paths end in
 * UpdatePolicy, and m_urlLock guards the portal text between it and GetMainPageUrl.
 */
#include <TvnLog.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "ConfigFile.h"
#include "PolicyDownloaders.h"
#include "PolicyXml.h"
#include "SysCfgPolicy.h"

namespace {
// The upgrade address field holds at most this many bytes.
const size_t kMaxUpgradeUrl = 255;
}

std::string CGetSysCfgPolicy::GetMainPageUrl()
{
    std::lock_guard<std::mutex> g(m_urlLock);
    return m_szUrl;
}

void CGetSysCfgPolicy::HeldHash(unsigned char* out)
{
    // The hash (kept across restarts) stands for a document only while its
    // cached copy can be applied again on "unchanged": a new process knows
    // no portal until then.
    memset(out, 0, POLICY_HASH_LEN);
    m_held.clear();
    CSysCfgPolicy* store = CSysCfgPolicy::Instance();
    if (store->LoadCached(&m_held) != 0) {
        m_held.clear();
        return;
    }
    store->GetHash(out);
    // A copy without a stored hash is dropped too, so OnUnchanged has nothing to apply.
    if (std::all_of(out, out + POLICY_HASH_LEN, [](unsigned char b) { return b == 0; })) m_held.clear();
}

void CGetSysCfgPolicy::OnUnchanged()
{
    if (!m_held.empty()) UpdatePolicy(m_held.data(), (int)m_held.size(), false);
}

bool CGetSysCfgPolicy::Accept(const std::string& body)
{
    return UpdatePolicy(body.c_str(), (int)body.size(), true) == 0;
}

void CGetSysCfgPolicy::StoreHash(const unsigned char* hash) { CSysCfgPolicy::Instance()->SetHash(hash, true); }

// Returns 0, the parser's error, or -4 for a SystemCfg element without children. Portal and port
// take effect while the items are read; the upgrade address is collected, the last one winning,
// and applied after the loop.
int CGetSysCfgPolicy::UpdatePolicy(const char* doc, int len, bool save)
{
    policyxml::CXmlDoc x;
    int ret = x.Open(doc, len);
    // Only a document that names an upgrade address changes the configured one.
    bool hasUpgrade = false;
    std::string upgrade;
    for (xmlNodePtr cfg = ret == 0 ? x.Root()->children : nullptr; cfg != nullptr && ret == 0; cfg = cfg->next) {
        if (!policyxml::IsElement(cfg, "SystemCfg")) continue;
        if (cfg->children == nullptr) ret = -4;
        for (xmlNodePtr item = cfg->children; item != nullptr; item = item->next) {
            std::string v;
            long port;
            if (policyxml::IsElement(item, "Portal") && policyxml::Attr(item, "url", &v)) {
                // One byte of the field is kept for the terminator; an address that does not fit
                // is skipped whole rather than cut.
                if (v.size() >= sizeof(m_szUrl)) {
                    TvnWriteLog(V4LOG_ERROR, "CSysCfgPolicy::Update: portal address too long, refused");
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(m_urlLock);
                    policyxml::Copy(m_szUrl, v);
                }
                TvnWriteLog(V4LOG_INFO, "CSysCfgPolicy::Update: MainPage URL=%s", v.c_str());
            } else if (policyxml::IsElement(item, "Upgrade") && policyxml::Attr(item, "url", &v)) {
                if (v.size() > kMaxUpgradeUrl) {
                    TvnWriteLog(V4LOG_ERROR, "CSysCfgPolicy::Update: upgrade address too long, refused");
                    continue;
                }
                hasUpgrade = true;
                upgrade = v;
                TvnWriteLog(V4LOG_INFO, "CSysCfgPolicy::Update: Upgrade URL=%s", v.c_str());
            } else if (policyxml::IsElement(item, "InternetNatInfo") && policyxml::Num(item, "downloadport", &port)) {
                TvnWriteLog(V4LOG_INFO, "CSysCfgPolicy::DownLoadNatPort=%d", (int)port);
                // A port outside 0 to 65535 is stored as -1: 70000 becomes -1, 8080 stays. The
                // test runs on the long, before the narrowing cast.
                CBaseConfigStorage::Instance()->SetDownLoadPort(port > 65535 || port < 0 ? -1 : (int)port);
            }
        }
    }
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "Parse SysCfg Failed!");
        CAuthClientService::Instance()->ShowMsgNotifyEx(m_pAuthServer, "解析系统策略失败");
    } else if (save) {
        CSysCfgPolicy::Instance()->SaveSysPolicyCfg(doc, len);
    }
    CBaseConfigStorage* base = CBaseConfigStorage::Instance();
    // An address equal to the configured one does not cause the configuration file to be written
    // again.
    if (hasUpgrade && upgrade != base->GetUpgradeUrl()) {
        // The address only reaches the upgrade tool, which verifies its packages.
        base->SetUpgradeUrl(upgrade.c_str());
        CConfigFile::Instance()->SaveCurUpgradeConf();
    }
    return ret;
}

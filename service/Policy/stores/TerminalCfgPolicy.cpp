/*
 * Takes a gateway's terminal configuration apart and spreads it over the stores, keeping a copy of
 * each gateway's element in one tree that is saved as the cache file. Update handles a new
 * document, LoadTerminalCfg the cached tree and ReapplyHeld a configuration reported as unchanged;
 * all three go through ApplyAll, which calls Apply for each child element. The tree, the heartbeat
 * intervals and the hash each have their own lock. Elements are applied without the tree lock, on
 * copies or on the caller's own document.
 */
#include "TerminalCfgPolicy.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <string.h>

#include <utility>
#include <vector>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "ConfigFile.h"
#include "IAuthServer.h"
#include "PolicyDocFile.h"
#include "PolicyXml.h"
#include "TerminalCfgLists.h"
#include "TerminalCfgNodes.h"

using policyxml::Attr;
using policyxml::IsElement;
using policyxml::Num;

CTerminalCfgPolicy* CTerminalCfgPolicy::Instance()
{
    static CTerminalCfgPolicy* self = new CTerminalCfgPolicy();
    return self;
}

std::string CTerminalCfgPolicy::CachePath() { return std::string(GetCfgDirPath()) + "terminalcfg.xml"; }

int CTerminalCfgPolicy::InitRootNode()
{
    std::lock_guard<std::mutex> g(m_treeLock);
    return m_xmlTerminalCfgNode.InitRootNode();
}

int CTerminalCfgPolicy::UpdateTerminalCfgNode(IAuthServer* ps, xmlNodePtr node)
{
    std::lock_guard<std::mutex> g(m_treeLock);
    // A null gateway is filed under the empty id, the same key the heartbeat map uses for it.
    m_xmlTerminalCfgNode.Put(ps ? ps->server_id() : std::string(), node);
    return 0;
}

int CTerminalCfgPolicy::GetHeartBeatTime(IAuthServer* server)
{
    std::lock_guard<std::mutex> g(m_heartBeatLock);
    // The interval is kept per gateway; one that never set any, or whose entry ForgetHeartBeat
    // erased, gets the default.
    auto it = m_heartBeats.find(server ? server->server_id() : std::string());
    return it != m_heartBeats.end() ? it->second : kDefaultHeartBeat;
}

bool CTerminalCfgPolicy::HoldsTerminalCfg(IAuthServer* server)
{
    if (server == nullptr) return false;
    std::lock_guard<std::mutex> g(m_treeLock);
    return m_xmlTerminalCfgNode.Find(server->server_id()) != nullptr;
}

int CTerminalCfgPolicy::ReapplyHeld(IAuthServer* server)
{
    xmlNodePtr copy = nullptr;
    if (server != nullptr) {
        // Applied outside the lock: the stores it reaches take locks of their own.
        std::lock_guard<std::mutex> g(m_treeLock);
        xmlNodePtr held = m_xmlTerminalCfgNode.Find(server->server_id());
        // Another thread may replace the held element once the lock is gone, so a deep copy is
        // taken and freed below.
        if (held != nullptr) copy = xmlCopyNode(held, 1);
    }
    if (copy == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s: terminal configuration reported unchanged, but none is held",
                    server != nullptr ? server->server_name().c_str() : "");
        return -1;
    }
    // nSave is 0 because nothing new has to be written. The result is not needed: the
    // configuration is the same, so the stored interval remains right.
    ApplyAll(server, copy, 0);
    xmlFreeNode(copy);
    return 0;
}

int CTerminalCfgPolicy::LoadTerminalCfg()
{
    std::string text;
    int ret = policyfile::Load("terminalcfg.xml", &text);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "LoadTerminalCfg: %s not read, nRet = %d", CachePath().c_str(), ret);
        return ret;
    }
    xmlNodePtr root = nullptr;
    {
        policyxml::CXmlDoc doc;
        // A copy outside the document: the parsed names live in its dictionary.
        if (doc.Open(text.data(), (int)text.size()) == 0 && IsElement(doc.Root(), "AuthTerminalPolicy")) {
            // The document is freed at the end of this block, and the copy must outlive it.
            root = xmlCopyNode(doc.Root(), 1);
        }
    }
    if (root == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "LoadTerminalCfg: no cached tree in %s", CachePath().c_str());
        return -4;
    }
    // The file is the service's own, so its size bounds the walk. Elements
    // of gateways this process does not know stay cached, unapplied.
    std::vector<std::pair<IAuthServer*, xmlNodePtr>> known;
    // The per-gateway copies are taken before Adopt gives the tree to m_xmlTerminalCfgNode, where
    // other threads can change it.
    for (xmlNodePtr n = root->children; n; n = n->next) {
        std::string uid;
        if (!IsElement(n, "TerminalCfg") || !Attr(n, "uid", &uid) || uid.empty()) continue;
        // At most 127 bytes of the uid are used for the lookup.
        IAuthServer* owner = CAuthClientService::Instance()->GetAuthServerByID(uid.substr(0, 127));
        if (owner == nullptr) continue;
        xmlNodePtr copy = xmlCopyNode(n, 1);
        if (copy != nullptr) known.emplace_back(owner, copy);
    }
    {
        std::lock_guard<std::mutex> g(m_treeLock);
        m_xmlTerminalCfgNode.Adopt(root);
    }
    // Applied outside the lock: the stores it reaches take locks of their own.
    for (auto& k : known) {
        // A cached element without HeartBeatCfg puts its gateway back to the default interval,
        // just as Update does.
        if (!ApplyAll(k.first, k.second, 0)) ForgetHeartBeat(k.first);
        xmlFreeNode(k.second);
    }
    return 0;
}

int CTerminalCfgPolicy::SaveTerminalCfg()
{
    std::lock_guard<std::mutex> g(m_treeLock);
    return m_xmlTerminalCfgNode.Save(CachePath(), "SaveTerminalCfg");
}

void CTerminalCfgPolicy::GetHash(unsigned char* out)
{
    std::lock_guard<std::mutex> g(m_hashLock);
    // out must have room for kHashLen bytes; no terminator is added.
    memcpy(out, m_TerminalCfgHash, kHashLen);
}

std::string CTerminalCfgPolicy::GetHashText()
{
    unsigned char h[kHashLen];
    GetHash(h);
    // The hash may fill all kHashLen bytes without a terminator, so the length is bounded instead
    // of relying on one.
    return std::string((const char*)h, strnlen((const char*)h, kHashLen));
}

void CTerminalCfgPolicy::SetHash(const unsigned char* Hash, unsigned char nSave)
{
    if (Hash == nullptr) return;
    {
        // The lock ends before SaveHashXml is called: the mutex is not recursive, and a GetHash
        // from there on this thread would block for good.
        std::lock_guard<std::mutex> g(m_hashLock);
        memcpy(m_TerminalCfgHash, Hash, kHashLen);
    }
    if (nSave) CConfigFile::Instance()->SaveHashXml(nullptr);
}

// Picks the store by element name; an unknown name is ignored, so a gateway may send elements this
// service does not know. For the button, tab and IPv6 settings nSave is passed on to the
// configuration store.
void CTerminalCfgPolicy::Apply(IAuthServer* server, xmlNodePtr c, unsigned char nSave)
{
    CBaseConfigStorage* base = CBaseConfigStorage::Instance();
    long n;
    if (IsElement(c, "IESetting")) {
        CExcludeSvrList::Instance()->Update(c);
    } else if (IsElement(c, "SessionTimeout")) {
        CSessionTimeout::Instance()->Update(c);
    } else if (IsElement(c, "UserInfo")) {
        CUserInfo::Instance()->Update(server, c);
    } else if (IsElement(c, "ReverseProxyList")) {
        CLocalReverseProxyList::Instance()->Update(server, c);
    } else if (IsElement(c, "ControlCfg")) {
        CControlCfg::Instance()->Update(c, nSave);
    } else if (IsElement(c, "DesktopList")) {
        CDesktopList::Instance()->Update(server, c);
    } else if (IsElement(c, "OnlineUpdate")) {
        COnlineUpdate::Instance()->Update(c);
    } else if (IsElement(c, "HeartBeatCfg")) {
        // 0 or below would fire the keepalive without pause.
        if (Num(c, "CheckTime", &n)) {
            if (n > 0 && n <= 0x7FFFFFFF) {
                // m_nHeartBeatTime keeps the last interval set by any gateway, while the map below
                // keeps one for each and is what GetHeartBeatTime answers from.
                m_nHeartBeatTime = (int)n;
                std::lock_guard<std::mutex> g(m_heartBeatLock);
                m_heartBeats[server ? server->server_id() : std::string()] = (int)n;
            } else {
                TvnWriteLog(V4LOG_ERROR, "HeartBeatCfg CheckTime %ld refused, %d s kept", n, m_nHeartBeatTime.load());
            }
        }
    } else if (IsElement(c, "ReconnectCfg")) {
        if (Num(c, "times", &n)) {
            // Values that are too small and values beyond an int both become the minimum; a huge
            // number is not turned into the largest one.
            int times = n < kMinReconnectTimes || n > 0x7FFFFFFF ? kMinReconnectTimes : (int)n;
            m_ReconnectTimes = times;
            // The re-login thread reads the shared instance.
            if (this != Instance()) Instance()->m_ReconnectTimes = times;
        }
    } else if (IsElement(c, "SaveUserPwd")) {
        if (Num(c, "enable", &n)) base->UpdConfForShowSavePwdButton(n != 0, nSave != 0);
    } else if (IsElement(c, "AutoLogin")) {
        if (Num(c, "enable", &n)) base->UpdConfForShowAutoLoginButton(n != 0, nSave != 0);
    } else if (IsElement(c, "EnableIPv6")) {
        if (Num(c, "enable", &n)) base->UpdConfForEnableIPV6(n != 0, nSave != 0);
    } else if (IsElement(c, "HidePwdAuth")) {
        // The element says hide and the setting says show, so the test is reversed: enable 1
        // passes false. HideCertAuth below works the same way.
        if (Num(c, "enable", &n)) base->UpdConfForShowPwdAuthTab(n == 0, nSave != 0);
    } else if (IsElement(c, "HideCertAuth")) {
        if (Num(c, "enable", &n)) base->UpdConfForShowKeyAuthTab(n == 0, nSave != 0);
    } else if (IsElement(c, "ProxyExcludeSetting")) {
        CProxyExcludeList::Instance()->Update(c);
    }
}

bool CTerminalCfgPolicy::ApplyAll(IAuthServer* server, xmlNodePtr cfg, unsigned char nSave)
{
    bool heartBeatSet = false;
    // Children are applied in document order, which matters where one store relies on another:
    // DesktopList finds only rules that are already filed.
    for (xmlNodePtr c = cfg->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        // Notes that the element is there, not that its value was accepted. With a refused
        // CheckTime the gateway therefore keeps its earlier interval and is not reset to the
        // default.
        heartBeatSet = heartBeatSet || IsElement(c, "HeartBeatCfg");
        Apply(server, c, nSave);
    }
    return heartBeatSet;
}

void CTerminalCfgPolicy::ForgetHeartBeat(IAuthServer* server)
{
    // A gateway that sets no interval has the default, not another one's.
    std::lock_guard<std::mutex> g(m_heartBeatLock);
    m_heartBeats.erase(server ? server->server_id() : std::string());
}

int CTerminalCfgPolicy::Update(IAuthServer* server, const unsigned char* xmlTerminalCfg, int nXMLLen,
                               unsigned char nSave)
{
    policyxml::CXmlDoc doc;
    int ret = doc.Open((const char*)xmlTerminalCfg, nXMLLen);
    xmlNodePtr root = doc.Root();
    bool heartBeatSet = false;
    if (ret == 0) {
        // Reset before anything is applied, so that IsNeedNotifyUI at the end does not report a
        // change left from an earlier document.
        CConfigFile::Instance()->ResetNotifyUIflag();
        for (xmlNodePtr cfg = root->children; cfg && ret == 0; cfg = cfg->next) {
            if (!IsElement(cfg, "TerminalCfg")) continue;
            // An empty element ends the run with -4. Earlier TerminalCfg elements stay applied and
            // held in the tree, but this call does not save the tree.
            if (cfg->children == nullptr) {
                ret = -4;
                break;
            }
            // ApplyAll stands on the left so that it runs for each element; the other way round,
            // || would skip it once heartBeatSet is true.
            heartBeatSet = ApplyAll(server, cfg, nSave) || heartBeatSet;
            // A deep copy, because doc frees its own nodes when this method returns.
            UpdateTerminalCfgNode(server, xmlCopyNode(cfg, 1));
        }
    }
    // Done only after success and after the last element: a failed document leaves the interval
    // alone, and one HeartBeatCfg in any element is enough to keep it.
    if (ret == 0 && !heartBeatSet) ForgetHeartBeat(server);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "Parse Terminal Policy Failed!，nRet = %d", ret);
    } else {
        TvnWriteLog(V4LOG_DEBUG, "heartbeat time %d  reconnect times %d", m_nHeartBeatTime.load(),
                    m_ReconnectTimes.load());
    }
    if (ret == 0 && nSave) SaveTerminalCfg();
    CConfigFile* cfg = CConfigFile::Instance();
    // Runs after a failure as well, since elements applied before it may have changed the
    // configuration. Cached tree and configuration files are thus written independently.
    if (cfg->IsConfUpdated()) {
        TvnWriteLog(V4LOG_INFO, "CTerminalCfgPolicy::Update: ConfUpdated has update");
        CBaseConfigStorage::Instance()->setGeneralInfoUpdateFlag(true);
        cfg->SaveVelMarModuleConf();
        cfg->SaveConfigFileInfo();
        if (cfg->IsNeedNotifyUI()) TvnWriteLog(V4LOG_INFO, "CTerminalCfgPolicy::Update: Notify UI policy has update");
    }
    return ret;
}

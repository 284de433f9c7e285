/*
 * Turns each gateway's NetInfo XML into rules for the policy manager and addresses for the gateway
 * proxy list. Update (a download), ReapplyHeld (the held copy) and LoadFromConf (the cache file)
 * all end in ApplyNetInfo, which withdraws the gateway's earlier rules before filing the new ones.
 * The cache tree keeps a copy per gateway, so rules can be filed again without a download.
 * m_applyLock guards that tree and m_foreignRules, while m_mutex guards the hashes, which Update
 * does not touch.
 */
#include "NetCfgPolicy.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "AuthClientService.h"
#include "ConfigFile.h"
#include "GateWayProxyList.h"
#include "NetUtils.h"
#include "PolicyManager.h"
#include "PolicyXml.h"
#include "SSLPolicy.h"
#include "TvnFileCipher.h"

using policyxml::Attr;
using policyxml::Copy;
using policyxml::IsElement;
using policyxml::Num;

namespace {

// The gateway body's hash as the request protocol carries it.
const size_t kHashMax = 31;

// A null gateway yields the empty id, so m_foreignRules can be searched without a null test first.
std::string IdOf(IAuthServer* server) { return server ? server->server_id() : std::string(); }

// A refusal notice keeps at most room - 1 bytes, cut before a character
// rather than inside one: the desktop program shows the bytes of a cut
// character as a replacement mark.
size_t NoticeLength(const char* text, size_t room)
{
    // room must be at least 1, because room - 1 is computed unsigned. A result below room means
    // the text and its terminator fit uncut.
    size_t len = strnlen(text, room);
    if (len < room) return len;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. With room 128 and a three-byte
    // character at 126 to 128, text[127] is such a byte, so len drops from 127 to 126 and the
    // whole character goes.
    len = room - 1;
    while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
    return len;
}

// Text and comments do not count: a NetInfo holding nothing else is reported as unreadable instead
// of wiping the gateway's rules.
bool HasElementChildren(xmlNodePtr node)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) return true;
    }
    return false;
}

}  // namespace

CNetCfgPolicy* CNetCfgPolicy::Instance()
{
    static CNetCfgPolicy* self = new CNetCfgPolicy();
    return self;
}

std::string CNetCfgPolicy::CachePath() { return std::string(GetCfgDirPath()) + "netcfg.xml"; }

std::string CNetCfgPolicy::GetHash(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CNetCfgPolicy::GetHash inpara is null");
        return std::string();
    }
    std::string id = server->server_id();
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_NetCfgHashMap.find(id);
    return it != m_NetCfgHashMap.end() ? it->second : std::string();
}

// Tells a stored empty hash from no hash at all, which GetHash returns alike.
bool CNetCfgPolicy::HasHash(IAuthServer* server)
{
    if (server == nullptr) return false;
    std::string id = server->server_id();
    std::lock_guard<std::mutex> g(m_mutex);
    return m_NetCfgHashMap.count(id) != 0;
}

void CNetCfgPolicy::SetHash(IAuthServer* server, const char* Hash, int nSave)
{
    if (server == nullptr || Hash == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CNetCfgPolicy::SetHash inpara is null");
        return;
    }
    std::string id = server->server_id();
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // strnlen stops at a zero byte or after 31 bytes, so a full 31-byte hash needs no
        // terminator.
        m_NetCfgHashMap[id] = std::string(Hash, strnlen(Hash, kHashMax));
    }
    // Not under the lock: the writer reads the hash back through GetHash.
    if (nSave) CConfigFile::Instance()->SaveHashXml(server);
}

int CNetCfgPolicy::InitRootNode()
{
    std::lock_guard<std::mutex> g(m_applyLock);
    return m_xmlNetCfgNode.InitRootNode();
}

void CNetCfgPolicy::ReportUnreadable(IAuthServer* server)
{
    TvnWriteLog(V4LOG_ERROR, "Parse Net Cfg Failed!");
    CAuthClientService::Instance()->ShowMsgNotifyEx(server, "解析网络结构失败");
}

// Fills two records side by side from one AppServer element: the rule itself and the PolicyInfo
// handed to it at the end. A missing attribute leaves the field's initial value in both. Runs
// under m_applyLock, since it may add to m_foreignRules.
void CNetCfgPolicy::AddAppServer(IAuthServer* server, xmlNodePtr node)
{
    auto rule = std::make_shared<SSLPolicy>();
    PolicyInfo info;
    std::string text;
    long n;
    if (Num(node, "proxy_type", &n)) info.proxyType = rule->ProxyType = (uint8_t)n;
    if (Attr(node, "id", &text)) {
        Copy(rule->AppID, text);
        Copy(info.key, text);
    }
    if (Attr(node, "name", &text)) {
        Copy(rule->AppName, text);
        Copy(info.AppName, text);
    }
    if (Attr(node, "ip", &text)) {
        Copy(rule->AppIp, text);
        Copy(info.ipv4Addr, text);
    }
    if (Attr(node, "mask", &text)) {
        Copy(rule->Mask, text);
        Copy(info.dstMaskAddr, text);
        info.dstMask = qgnet::ip2int(info.dstMaskAddr);
    }
    if (Attr(node, "ipv6", &text)) {
        Copy(rule->AppIpV6, text);
        Copy(info.ipv6Addr, text);
    }
    if (Num(node, "ipv6_mask_len", &n)) info.nMaskIPv6Len = rule->nMaskIPv6Len = (uint16_t)n;
    if (Attr(node, "domain", &text)) Copy(rule->AppDomain, text);
    if (Attr(node, "map_ip", &text)) Copy(rule->MapIp, text);
    if (Num(node, "map_port", &n)) rule->MapPort = (uint16_t)n;
    if (Num(node, "port_start", &n)) info.startPort = rule->AppStartPort = (uint16_t)n;
    if (Num(node, "port_end", &n)) info.endPort = rule->AppEndPort = (uint16_t)n;
    if (Num(node, "protocol", &n)) info.proto = rule->protocol = (uint8_t)n;

    // Without a cascade_gateway_id the sender owns the rule. With one, the named gateway does, or
    // nobody when the lookup gives none.
    IAuthServer* owner = server;
    CAuthServerRef named;  // holds a named gateway until the rule does
    std::string cascade;
    if (Attr(node, "cascade_gateway_id", &cascade)) {
        named = CAuthClientService::Instance()->GetAuthServerRefByID(cascade);
        owner = named.get();
        // A gateway takes traffic for another one only when that one is
        // configured as its cascade gateway.
        if (owner != nullptr && owner != server &&
            (owner->GetServerInfo() == nullptr || !owner->GetServerInfo()->IsCascadeGw())) {
            TvnWriteLog(V4LOG_ERROR, "%s: rule %s for gateway %s refused: not a cascade gateway",
                        server->server_name().c_str(), rule->AppID, cascade.c_str());
            // A refused owner does not drop the rule: it goes on without an owner and is recorded
            // as foreign below.
            owner = nullptr;
        }
    }
    rule->SetOwner(owner);

    uint32_t ip = qgnet::ip2int(info.ipv4Addr);
    if ((ip & ~info.dstMask) != 0) {
        char warn[512];  // the longest name and both addresses fit; the notice is cut below
        snprintf(warn, sizeof(warn), "访问策略 %s[%s:%s]中IP网段与子网掩码不匹配，该策略视为无效。", rule->AppName,
                 qgnet::int2ip(ip).c_str(), qgnet::int2ip(info.dstMask).c_str());
        warn[NoticeLength(warn, 128)] = '\0';
        TvnWriteLog(V4LOG_WARN, "%s", warn);
        CAuthClientService::Instance()->ShowWarnMessage(warn);
        // Leaves before the rule is recorded or filed, so a rejected rule needs no withdrawal
        // later.
        return;
    }
    rule->setPolicyInfo(info);
    // The owner does not lead back to the sender, so the rule is noted under the sender's id.
    // ApplyNetInfo and WithdrawRules depend on this entry to find it again.
    if (owner != server) m_foreignRules[IdOf(server)].push_back(rule);
    PolicyManager::Instance()->AddPolicy(rule);
}

// Builds one record per GatewayAddrList and passes it on even when no entry was accepted. Entries
// without an ip are skipped.
void CNetCfgPolicy::AddGatewayAddrs(IAuthServer* server, xmlNodePtr node)
{
    GateWayProxy* record = new GateWayProxy();
    for (xmlNodePtr c = node->children; c; c = c->next) {
        bool web = IsElement(c, "WebserviceAddr");
        if (!web && !IsElement(c, "GatewayAddr")) continue;
        std::string ip;
        if (!Attr(c, "ip", &ip)) continue;
        // szIp also holds the terminator, so an address exactly as long as the array is already
        // too long.
        GateWayIP entry;
        // A cut address would be another address: such an entry is left out.
        if (ip.size() >= sizeof(entry.szIp)) {
            TvnWriteLog(V4LOG_ERROR, "gateway address %.40s... too long, skipped", ip.c_str());
            continue;
        }
        Copy(entry.szIp, ip);
        (web ? record->m_listWebServiceIP : record->m_listGateWayIP).push_back(entry);
    }
    CGateWayProxyList::Instance()->UpdateGatewayProxy(server, record);
}

// Replaces what the gateway's last NetInfo filed. The withdrawals must come first, or they would
// take the new rules away too; a body without rules therefore leaves the gateway with none. The
// caller holds m_applyLock.
void CNetCfgPolicy::ApplyNetInfo(IAuthServer* server, xmlNodePtr netInfo)
{
    PolicyManager::Instance()->RemovePolicyByServer(server);
    CGateWayProxyList::Instance()->Clear();
    auto foreign = m_foreignRules.find(IdOf(server));
    if (foreign != m_foreignRules.end()) {
        // Must precede the erase, which destroys the list being passed.
        PolicyManager::Instance()->RemovePolicies(foreign->second);
        m_foreignRules.erase(foreign);
    }
    for (xmlNodePtr gw = netInfo->children; gw; gw = gw->next) {
        if (!IsElement(gw, "GateWay")) continue;
        for (xmlNodePtr c = gw->children; c; c = c->next) {
            if (IsElement(c, "AppServerList")) {
                for (xmlNodePtr a = c->children; a; a = a->next) {
                    if (IsElement(a, "AppServer")) AddAppServer(server, a);
                }
            } else if (IsElement(c, "GatewayAddrList")) {
                AddGatewayAddrs(server, c);
            }
        }
    }
}

// Parses before taking the lock, then applies and caches each NetInfo. If a body holds several,
// each replaces the one before and the last stays in force.
int CNetCfgPolicy::Update(IAuthServer* server, const char* xmlNetProxy, int nXMLLen, int nSave)
{
    if (server == nullptr) return -1;
    policyxml::CXmlDoc doc;
    int ret = doc.Open(xmlNetProxy, nXMLLen);
    if (ret != 0) return ret;
    std::lock_guard<std::mutex> g(m_applyLock);
    for (xmlNodePtr n = doc.Root()->children; n; n = n->next) {
        if (!IsElement(n, "NetInfo")) continue;
        if (!HasElementChildren(n)) {
            ReportUnreadable(server);
            // The rules in force stay as they were, and the cache file is not rewritten. A NetInfo
            // applied earlier in the same body is not undone.
            return -1;
        }
        ApplyNetInfo(server, n);
        // doc frees its nodes on return, so the tree receives a deep copy and owns it.
        m_xmlNetCfgNode.Put(server->server_id(), xmlCopyNode(n, 1));
    }
    // A failed save does not change the result: the rules are already in force.
    if (nSave) m_xmlNetCfgNode.Save(CachePath(), "SaveNetPolicyCfg");
    return 0;
}

// The result points into the tree, where a later Put or Adopt may free it, so it must not be used
// after m_applyLock is released.
xmlNodePtr CNetCfgPolicy::HeldNetInfo(IAuthServer* server)
{
    return server != nullptr ? m_xmlNetCfgNode.Find(server->server_id()) : nullptr;
}

bool CNetCfgPolicy::HoldsNetInfo(IAuthServer* server)
{
    std::lock_guard<std::mutex> g(m_applyLock);
    return HeldNetInfo(server) != nullptr;
}

int CNetCfgPolicy::ReapplyHeld(IAuthServer* server)
{
    std::lock_guard<std::mutex> g(m_applyLock);
    xmlNodePtr held = HeldNetInfo(server);
    if (held == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s: NetInfo reported unchanged, but none is held",
                    server != nullptr ? server->server_name().c_str() : "");
        return -1;
    }
    // The tree already holds this element, so nothing is put back or saved.
    ApplyNetInfo(server, held);
    return 0;
}

// Leaves the held NetInfo in place for ReapplyHeld. That files what this gateway sent; rules
// another gateway filed for it return when that sender's NetInfo is applied again.
void CNetCfgPolicy::WithdrawRules(IAuthServer* server)
{
    if (server == nullptr) return;
    // Released after the lock: a rule may hold a session's last reference.
    std::vector<IPolicyPTR> filedBy, naming;
    // Locals are destroyed in reverse order, so taking the guard after declaring the two lists
    // unlocks first and drops the rule references afterwards.
    std::lock_guard<std::mutex> g(m_applyLock);
    auto own = m_foreignRules.find(IdOf(server));
    if (own != m_foreignRules.end()) {
        filedBy.swap(own->second);
        m_foreignRules.erase(own);
    }
    // Finds the rules other gateways filed for this one and drops them from their senders'
    // records, so that a sender's next NetInfo does not withdraw them again.
    for (auto& sender : m_foreignRules) {
        std::vector<IPolicyPTR>& rules = sender.second;
        for (auto it = rules.begin(); it != rules.end();) {
            if ((*it)->Owner() != server) {
                ++it;
                continue;
            }
            naming.push_back(*it);
            it = rules.erase(it);
        }
    }
    // The rules in naming belong to this server and are left to this call; the list just keeps
    // them referenced until the lock is gone. Those in filedBy have another owner or none and are
    // removed one by one.
    PolicyManager::Instance()->RemovePolicyByServer(server);
    PolicyManager::Instance()->RemovePolicies(filedBy);
}

int CNetCfgPolicy::SaveNetPolicyCfg()
{
    std::lock_guard<std::mutex> g(m_applyLock);
    return m_xmlNetCfgNode.Save(CachePath(), "SaveNetPolicyCfg");
}

// Returns -1 without a cipher object, -2 when the file is not opened or is empty, -3 when nothing
// was read. 0 means the file was read, whatever LoadFromConf made of it.
int CNetCfgPolicy::LoadNetPolicyCfg()
{
    std::string path = CachePath();
    CTvnFileCipher* file = new (std::nothrow) CTvnFileCipher();
    if (file == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "LoadNetPolicyCfg new CTvnFileCipher failed");
        return -1;
    }
    int size = -1;
    if (file->Open(path.c_str(), "rb") != 0 || (size = file->GetMaxReadDataLen()) <= 0) {
        TvnWriteLog(V4LOG_ERROR, "LoadNetPolicyCfg Open %s failed", path.c_str());
        delete file;
        return -2;
    }
    std::vector<unsigned char> buf((size_t)size + 1, 0);
    int got = file->Read(buf.data(), size);
    file->Close();
    delete file;
    if (got <= 0) return -3;
    // No gateway is passed, because each cached element names its own in uid. The length is what
    // Read returned, which keeps the buffer's trailing zeros from the parser.
    LoadFromConf(nullptr, reinterpret_cast<const char*>(buf.data()), got);
    return 0;
}

int CNetCfgPolicy::LoadFromConf(IAuthServer* server, const char* xmlNetProxy, int nXMLLen)
{
    xmlNodePtr root;
    {
        policyxml::CXmlDoc doc;
        int ret = doc.Open(xmlNetProxy, nXMLLen);
        if (ret != 0) return ret;
        // A copy outside the document: the parsed names live in its dictionary.
        root = xmlCopyNode(doc.Root(), 1);
    }
    std::lock_guard<std::mutex> g(m_applyLock);
    if (root == nullptr) return -3;
    // The tree owns root from here on. The loop may still walk it, since ApplyNetInfo does not
    // alter the tree.
    m_xmlNetCfgNode.Adopt(root);
    for (xmlNodePtr n = root->children; n; n = n->next) {
        std::string uid;
        if (!IsElement(n, "NetInfo") || !Attr(n, "uid", &uid) || uid.empty()) continue;
        IAuthServer* owner = CAuthClientService::Instance()->GetAuthServerByID(uid);
        // An element whose gateway is not found stays in the tree, so ReapplyHeld can still file
        // it later.
        if (owner == nullptr) continue;
        if (!HasElementChildren(n)) {
            ReportUnreadable(server);
            // Stops the loop: elements already applied stay in force, and later ones are held but
            // not filed.
            return -1;
        }
        ApplyNetInfo(owner, n);
    }
    return 0;
}

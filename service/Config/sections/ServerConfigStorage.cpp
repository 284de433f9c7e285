/*
 * Keeps the configured gateways in memory, built from JSON, and hands out pointers, copies and the
 * addresses of the default gateway. BuildRecord turns a JSON entry into a record, and
 * AddRecordLocked enters it in both the ordered list and the ID map, which must hold the same
 * records. One mutex guards these, the default gateway and the address cursor; some methods call
 * others that lock it again, so it has to be re-entrant. The methods here call the client
 * service's hooks before taking that lock or after releasing it.
 */
#include "ServerConfigStorage.h"

#include <TvnLog.h>
#include <strings.h>

#include <cstring>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "CJsonObject.hpp"
#include "ConfigFile.h"
#include "ConfigHooks.h"
#include "ConfigLock.h"
#include "ConfigText.h"
#include "v4_util.h"

namespace {

typedef CScopedLock<CMyMutex> Guard;

const char kStars[] = "**********************************************";

// Case is ignored: "IpSec" gives SVC_IPSEC. A name outside the table gives SVC_SSL.
int ProtocolOf(const std::string& text)
{
    static const std::pair<const char*, int> names[] = {
        {"SSL", SVC_SSL}, {"IPSEC", SVC_IPSEC}, {"UAS", SVC_UAS}, {"CERT_MANAGER", SVC_CERT_MANAGER}};
    for (const auto& n : names) {
        if (strcasecmp(text.c_str(), n.first) == 0) return n.second;
    }
    return SVC_SSL;
}

void ReadFlag(neb::CJsonObject& entry, const char* key, uint32_t bit, uint32_t& flags)
{
    bool on;
    if (!entry.Get(key, on)) return;
    // Only the given bit changes: with flags 5 and bit 4, true gives 5 and false gives 1. A
    // missing key has already returned, so the default survives.
    flags = on ? (flags | bit) : (flags & ~bit);
}

void LogBetweenStars(const char* format, const char* id)
{
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    TvnWriteLog(V4LOG_INFO, format, id);
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
}

}  // namespace

// The first call creates the object, and the language makes that thread-safe. If the allocation
// fails, the null is kept and later calls return it too.
CServerConfigStorage* CServerConfigStorage::Instance()
{
    static CServerConfigStorage* self = new (std::nothrow) CServerConfigStorage();
    return self;
}

// The caller owns the result, which is null only when the allocation fails. A missing key leaves
// the default of AuthServerInfo in place.
AuthServerInfo* CServerConfigStorage::BuildRecord(neb::CJsonObject& entry, bool everyAddressIsCertAddr)
{
    AuthServerInfo* info = new (std::nothrow) AuthServerInfo();
    if (info == nullptr) return nullptr;
    entry.Get("alias", info->vpn_name);
    entry.Get("svr_id", info->vpn_id);
    std::string protocol;
    if (entry.Get("protocol", protocol)) info->nProtocol = ProtocolOf(protocol);
    ReadFlag(entry, "onekeylogin", AUTHSERVER_FLAG_ENABLE_ONEKEY_LOGIN, info->nSvrFlag);
    ReadFlag(entry, "thirdauth", AUTHSERVER_FLAG_ENABLE_THIRDPARTY_AUTH, info->nSvrFlag);
    ReadFlag(entry, "subgw", AUTHSERVER_FLAG_SUB_AUTHSERVER, info->nSvrFlag);
    // Has to be read before the address loop, which picks https or http from this flag.
    ReadFlag(entry, "https", AUTHSERVER_FLAG_ENABLE_HTTPS, info->nSvrFlag);
    // Views into the entry, not copies: a copy prints and parses again.
    entry["addrList"].ForEachElement([&](neb::CJsonObject& item) {
        ServerAddr addr;
        bool prior;
        if (item.Get("prior", prior) && prior) addr.bPriorFlag = true;
        std::string host;
        if (item.Get("ip", host)) qgcfg::CopyField(addr.szHost, v4_strtrimblank(host));
        int32 port;
        if (item.Get("port", port)) addr.nPort = (uint16_t)port;
        std::string certAddr;
        // The item's requestCertAddr is only tested for text; the stored address is built from
        // host and port. Host gw, port 8443 and the HTTPS flag give the scheme https followed by
        // gw:8443. If several addresses qualify, the last one stays.
        if (everyAddressIsCertAddr || (item.Get("requestCertAddr", certAddr) && !certAddr.empty())) {
            char url[256];
            snprintf(url, sizeof(url), "%s://%s:%d",
                     (info->nSvrFlag & AUTHSERVER_FLAG_ENABLE_HTTPS) ? "https" : "http", addr.szHost, addr.nPort);
            info->requestCertAddr = url;
        }
        info->AddServerInfo(0, addr);
    });
    return info;
}

int CServerConfigStorage::ParseSvrConfList(neb::CJsonObject& svrconf, bool update)
{
    std::vector<std::string> ids;
    int ret = ParseSvrConfList(svrconf, update, ids);
    MakeSessions(ids);
    return ret;
}

int CServerConfigStorage::ParseSvrConfList(neb::CJsonObject& svrconf, bool, std::vector<std::string>& ids)
{
    // Must come before ClearLocked: sessions may still point at the records that are freed there.
    if (ConfigHooks().clearAllServer) ConfigHooks().clearAllServer();
    ids.clear();
    Guard g(m_mutex);
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    TvnWriteLog(V4LOG_INFO, "CServerConfigStorage::Clear all vpn server list");
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    ClearLocked();
    std::string select;
    svrconf.Get("defaultSelect", select);
    // In one pass over the list in place: a copy of a long list, or its
    // entries freed one by one among the new records, left the heap in
    // pieces that made every later allocation of the start slow.
    svrconf["svrList"].ForEachElement([&](neb::CJsonObject& entry) {
        AuthServerInfo* info = BuildRecord(entry, false);
        if (info == nullptr) return;
        // A record with a repeated ID is refused and still belongs to this code, so it is freed
        // here and the first entry wins. For the IDs a, b, a the list and ids both end up with a
        // and b.
        if (AddRecordLocked(info) != 0) {
            delete info;
            return;
        }
        ids.push_back(info->vpn_id);
    });
    // Searched once the whole list is read, as any entry may be the default. Without a match
    // m_pLocalServer stays null from ClearLocked.
    for (AuthServerInfo* info : m_ServerList) {
        if (info->vpn_id == select) {
            m_pLocalServer = info;
            break;
        }
    }
    return 0;
}

// Outside the list lock: the client service calls back. A stop leaves the
// rest unmade (the records stay whole for what the stop itself reads): a
// long list would hold the stop until its end.
void CServerConfigStorage::MakeSessions(const std::vector<std::string>& ids)
{
    if (!ConfigHooks().getAuthServerByID) return;
    const auto& stopping = ConfigHooks().serviceStopping;
    for (size_t made = 0; made < ids.size(); ++made) {
        // Asked before each session, so a stop waits for at most the one being made.
        if (stopping && stopping()) {
            TvnWriteLog(V4LOG_INFO, "Gateway sessions: %d of %d made, the service stops", (int)made, (int)ids.size());
            break;
        }
        ConfigHooks().getAuthServerByID(ids[made]);
    }
}

// Op 1 adds, 2 overwrites, 0 deletes, and another value is only logged. After a successful add the
// list owns the record; otherwise it was mere input and is freed here. A result of -1 means that
// no record could be built, while a refused add or an unknown ID shows in the log.
int CServerConfigStorage::UpdateSrvConf(int op, neb::CJsonObject& gateway)
{
    AuthServerInfo* info = BuildRecord(gateway, true);
    if (info == nullptr) return -1;
    TvnWriteLog(V4LOG_DEBUG, "UpdateSrvConf op:%d, svrid:%s, url:%s", op, info->vpn_id.c_str(),
                info->requestCertAddr.c_str());
    if (op == 1 && AddAuthServerInfo(info) == 0) return 0;
    if (op == 2) UpdateAuthServerInfo(info);
    if (op == 0) DeleteAuthServerInfo(info);
    delete info;
    return 0;
}

int CServerConfigStorage::AddAuthServerInfo(AuthServerInfo* info)
{
    if (info == nullptr) return -1;
    Guard g(m_mutex);
    LogBetweenStars("Add auth server %s", info->vpn_id.c_str());
    return AddRecordLocked(info);
}

// One line per gateway: a list of thousands is logged without banners.
int CServerConfigStorage::AddRecordLocked(AuthServerInfo* info)
{
    // Tested before either container changes, so -1 leaves both as they were and the record with
    // the caller. On 0 the storage owns it. The caller holds m_mutex.
    if (m_byId.count(info->vpn_id) != 0) {
        TvnWriteLog(V4LOG_INFO, "Add auth Server %s failed,server id repeated!", info->vpn_id.c_str());
        return -1;
    }
    m_ServerList.push_back(info);
    m_byId[info->vpn_id] = info;
    TvnWriteLog(V4LOG_INFO, "Add auth Server %s success!", info->vpn_id.c_str());
    return 0;
}

int CServerConfigStorage::UpdateAuthServerInfo(AuthServerInfo* info)
{
    if (info == nullptr) return -1;
    LogBetweenStars("Update auth server %s", info->vpn_id.c_str());
    if (FindVPNServerByID(info->vpn_id) == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "ServerConfigStorage::Update auth server %s failed,server id no exists ",
                    info->vpn_id.c_str());
        return -1;
    }
    if (ConfigHooks().deleteAuthServer) ConfigHooks().deleteAuthServer(info->vpn_id);
    Guard g(m_mutex);
    // Looked up again because the hook ran without the lock and the record may have gone
    // meanwhile. Writing into the stored record keeps its address, so the list, the map and
    // m_pLocalServer stay valid.
    AuthServerInfo* stored = FindVPNServerByID(info->vpn_id);
    if (stored != nullptr) *stored = *info;
    return 0;
}

// Only the vpn_id of info is used to find the stored record; info itself stays with the caller.
int CServerConfigStorage::DeleteAuthServerInfo(AuthServerInfo* info)
{
    if (info == nullptr) return -1;
    LogBetweenStars("Delete auth server %s", info->vpn_id.c_str());
    if (FindVPNServerByID(info->vpn_id) == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "ServerConfigStorage::Delete auth server %s failed,server id no exists ",
                    info->vpn_id.c_str());
        return -1;
    }
    if (ConfigHooks().deleteAuthServer) ConfigHooks().deleteAuthServer(info->vpn_id);
    Guard g(m_mutex);
    auto it = std::find_if(m_ServerList.begin(), m_ServerList.end(),
                           [&](AuthServerInfo* s) { return s->vpn_id == info->vpn_id; });
    if (it != m_ServerList.end()) {
        AuthServerInfo* removed = *it;
        m_ServerList.erase(it);
        m_byId.erase(removed->vpn_id);
        // The default gateway must be a listed record, and the cursor may stand in its addresses,
        // so both are reset together.
        if (m_pLocalServer == removed) {
            m_pLocalServer = nullptr;
            m_itList = nullptr;
        }
        // Sessions made from it may still hold the pointer: it is freed
        // with the whole list, after the client service dropped them.
        m_retired.push_back(removed);
    }
    return 0;
}

AuthServerInfo* CServerConfigStorage::FindVPNServerByID(const std::string& id)
{
    Guard g(m_mutex);
    auto found = m_byId.find(id);
    return found != m_byId.end() ? found->second : nullptr;
}

bool CServerConfigStorage::CopyVPNServerByID(const std::string& id, AuthServerInfo& out)
{
    // Held over the search and the copy, so the record cannot be freed between the two.
    Guard g(m_mutex);
    AuthServerInfo* info = FindVPNServerByID(id);
    if (info == nullptr) return false;
    out = *info;
    return true;
}

int CServerConfigStorage::GetAllServerList(std::list<AuthServerInfo*>& out)
{
    Guard g(m_mutex);
    out.insert(out.end(), m_ServerList.begin(), m_ServerList.end());
    return 0;
}

int CServerConfigStorage::CopyAllServerList(std::list<std::shared_ptr<AuthServerInfo>>& out)
{
    Guard g(m_mutex);
    for (AuthServerInfo* info : m_ServerList) out.push_back(std::make_shared<AuthServerInfo>(*info));
    return 0;
}

int CServerConfigStorage::CopyAllIntranetAddrs(std::vector<ServerAddr>& out)
{
    Guard g(m_mutex);
    // Counting first lets out grow once, and starting from its size allows for entries already
    // there. Two records with 3 and 1 addresses append 4 entries, yet the result is 2, the number
    // of records.
    size_t count = out.size();
    for (AuthServerInfo* info : m_ServerList) count += info->listServerAddr_Intranet.size();
    out.reserve(count);
    for (AuthServerInfo* info : m_ServerList) {
        for (const ServerAddrPTR& addr : info->listServerAddr_Intranet) {
            if (addr) out.push_back(*addr);
        }
    }
    return (int)m_ServerList.size();
}

int CServerConfigStorage::GetIPSecServerList(std::list<AuthServerInfo*>& out)
{
    Guard g(m_mutex);
    for (AuthServerInfo* info : m_ServerList) {
        if (info->nProtocol == SVC_IPSEC) out.push_back(info);
    }
    return 0;
}

int CServerConfigStorage::GetServerCount()
{
    Guard g(m_mutex);
    return (int)m_ServerList.size();
}

// The caller holds m_mutex, as the result points into the default record. It is null when there is
// no default gateway.
ServerAddrList* CServerConfigStorage::DefaultAddrList()
{
    if (m_pLocalServer == nullptr) return nullptr;
    return m_pLocalServer->nAddrNetFlag == 0 ? &m_pLocalServer->listServerAddr_Intranet
                                             : &m_pLocalServer->listServerAddr_Extranet;
}

std::shared_ptr<ServerAddr> CServerConfigStorage::GetFirstServerBaseInfo()
{
    Guard g(m_mutex);
    // Starts the walk that GetNextServerBaseInfo continues. The storage has a single cursor, so a
    // new call restarts the walk for everyone.
    m_itList = DefaultAddrList();
    if (m_itList == nullptr || m_itList->empty()) {
        m_itList = nullptr;
        return nullptr;
    }
    m_it = m_itList->begin();
    return *m_it;
}

std::shared_ptr<ServerAddr> CServerConfigStorage::GetNextServerBaseInfo()
{
    Guard g(m_mutex);
    // If the default gateway or its net flag has changed, DefaultAddrList gives another list and
    // the walk ends instead of using an iterator of the old one. The end test keeps a further call
    // from stepping past the end. With two addresses, first and next return them in turn, then
    // next returns null.
    if (m_itList == nullptr || m_itList != DefaultAddrList() || m_it == m_itList->end()) return nullptr;
    if (++m_it == m_itList->end()) return nullptr;
    return *m_it;
}

bool CServerConfigStorage::IsExistServerAddr(int net, ServerAddr* addr)
{
    if (addr == nullptr) return false;
    Guard g(m_mutex);
    if (m_pLocalServer == nullptr) return false;
    const ServerAddrList& list =
        net == 0 ? m_pLocalServer->listServerAddr_Intranet : m_pLocalServer->listServerAddr_Extranet;
    for (const auto& a : list) {
        if (strcmp(a->szIp, addr->szIp) == 0 && a->nPort == addr->nPort) return true;
    }
    return false;
}

void CServerConfigStorage::SetCurLocalVPNServer(AuthServerInfo* info)
{
    {
        Guard g(m_mutex);
        // A null or cascaded gateway never becomes the default here. Choosing the current one
        // again returns early, without a flag change or a file write.
        if (info == nullptr || info->bCascade_GW_) return;
        if (m_pLocalServer != nullptr && m_pLocalServer->vpn_id == info->vpn_id) return;
        m_pLocalServer = info;
        m_itList = nullptr;
        m_SrvInfo.isUpdate = true;
    }
    // Runs after the block above has released the lock, so readers of the list need not wait for
    // the file.
    CConfigFile* conf = CConfigFile::Instance();
    if (conf != nullptr) conf->SaveConfigFileInfo();
}

AuthServerInfo* CServerConfigStorage::GetCurLocalVPNServer()
{
    Guard g(m_mutex);
    return m_pLocalServer;
}

void CServerConfigStorage::setSvrInfoUpdateFlag(bool on)
{
    Guard g(m_mutex);
    m_SrvInfo.isUpdate = on;
}

// The caller holds m_mutex. Retired records are freed here as well, so no session may still use
// them, and the pointers into freed records are reset along with the containers.
void CServerConfigStorage::ClearLocked()
{
    for (AuthServerInfo* info : m_ServerList) delete info;
    for (AuthServerInfo* info : m_retired) delete info;
    m_ServerList.clear();
    m_byId.clear();
    m_retired.clear();
    m_pLocalServer = nullptr;
    m_itList = nullptr;
}

void CServerConfigStorage::ClearVPNServerList()
{
    Guard g(m_mutex);
    TvnWriteLog(V4LOG_INFO, "CServerConfigStorage::ClearVPNServerList");
    ClearLocked();
}

void CServerConfigStorage::Show()
{
    Guard g(m_mutex);
    TvnWriteLog(V4LOG_INFO, "CServerConfigStorage*******************");
    for (AuthServerInfo* info : m_ServerList) info->Show();
    TvnWriteLog(V4LOG_INFO, "CServerConfigStorage*******************");
}

// The configured gateways (svrconf) and the default gateway.
#ifndef CONFIG_SERVERCONFIGSTORAGE_H
#define CONFIG_SERVERCONFIGSTORAGE_H

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "AuthServerInfo.h"
#include "qg_lock.h"

namespace neb {
class CJsonObject;
}

struct _st_SrvInfo {
    bool isUpdate = false;
    int32_t nTimeOut = 15;
    char szSelect[256] = {0};
};

class CServerConfigStorage {
public:
    static CServerConfigStorage* Instance();

    // Rebuilds the list from svrconf, then makes each gateway's session.
    int ParseSvrConfList(neb::CJsonObject& svrconf, bool update);
    // The same with the sessions left to MakeSessions(sessionsToMake): the
    // caller frees the document first, and the sessions reuse its memory
    // (fresh memory made most of a long list's start).
    int ParseSvrConfList(neb::CJsonObject& svrconf, bool update, std::vector<std::string>& sessionsToMake);
    // The sessions of the gateways ids, in turn; a stop leaves the rest unmade.
    void MakeSessions(const std::vector<std::string>& ids);
    int UpdateSrvConf(int op, neb::CJsonObject& gateway);
    int AddAuthServerInfo(AuthServerInfo* info);
    int UpdateAuthServerInfo(AuthServerInfo* info);
    int DeleteAuthServerInfo(AuthServerInfo* info);
    // The record stays owned by the storage; valid until the list changes.
    AuthServerInfo* FindVPNServerByID(const std::string& id);
    // A copy of the record taken under the list lock, safe while the list
    // is rebuilt; false when there is none.
    bool CopyVPNServerByID(const std::string& id, AuthServerInfo& out);
    int GetAllServerList(std::list<AuthServerInfo*>& out);
    // Copies of every record taken under the list lock, safe while the list
    // is rebuilt.
    int CopyAllServerList(std::list<std::shared_ptr<AuthServerInfo>>& out);
    // The intranet addresses of every record in list order, copied under the
    // list lock (far less than whole records); the number of records.
    int CopyAllIntranetAddrs(std::vector<ServerAddr>& out);
    int GetIPSecServerList(std::list<AuthServerInfo*>& out);
    int GetServerCount();
    std::shared_ptr<ServerAddr> GetFirstServerBaseInfo();
    std::shared_ptr<ServerAddr> GetNextServerBaseInfo();
    bool IsExistServerAddr(int net, ServerAddr* addr);
    void SetCurLocalVPNServer(AuthServerInfo* info);
    AuthServerInfo* GetCurLocalVPNServer();
    void setSvrInfoUpdateFlag(bool on);
    void ClearVPNServerList();
    void Show();

private:
    CServerConfigStorage() = default;
    AuthServerInfo* BuildRecord(neb::CJsonObject& entry, bool everyAddressIsCertAddr);
    void ClearLocked();
    int AddRecordLocked(AuthServerInfo* info);
    ServerAddrList* DefaultAddrList();

    AuthServerInfo* m_pLocalServer = nullptr;
    std::list<AuthServerInfo*> m_ServerList;
    // The same records by ID: a long list is read and looked up in linear time.
    std::unordered_map<std::string, AuthServerInfo*> m_byId;
    std::list<AuthServerInfo*> m_retired;
    _st_SrvInfo m_SrvInfo;
    CMyMutex m_mutex;
    ServerAddrList::iterator m_it;
    ServerAddrList* m_itList = nullptr;
    int32_t m_nIndex = 0;
    int32_t m_PriorityAddrNum = 0;
};

#endif

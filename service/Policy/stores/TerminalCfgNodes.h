// The single-record parts of a gateway's terminal configuration: the idle
// time-out, the user's name and id, the update addresses, the work mode and
// IE proxy type. Each is shared by all gateways; a value stays until the
// next terminal configuration that carries its element. Readers run on
// other threads than the policy download: fields are atomic or locked.
#ifndef POLICY_TERMINALCFGNODES_H
#define POLICY_TERMINALCFGNODES_H

#include <libxml/tree.h>
#include <stddef.h>

#include <atomic>
#include <mutex>
#include <string>

class IAuthServer;

class CSessionTimeout {
public:
    static CSessionTimeout* Instance();
    // "enable" and "time" (minutes); 0.
    int Update(xmlNodePtr child_node);

    std::atomic<int> m_enable{0};
    std::atomic<int> m_nTime{1800};  // seconds
};

class CUserInfo {
public:
    static CUserInfo* Instance();
    // "UserName" (199 characters kept) and "UserUUID", into the store and
    // the gateway session; -1 for a null server.
    int Update(IAuthServer* server, xmlNodePtr child_node);
    int GetName(char* pszUserName, size_t nLen);
    void GetUserUUID(char* pszUserUUID, size_t nLen);

private:
    std::mutex m_mutex;
    char m_szUserName[256] = {0};
    char m_szUserUUID[256] = {0};
};

struct OnlineUpdate {
    char szAndroidUpdateURL[512] = {0};
    char szWindowsUpdateURL[512] = {0};
};

class COnlineUpdate {
public:
    static COnlineUpdate* Instance();
    int Update(xmlNodePtr child_node);
    // 0; -1 for a null target.
    int GetOnlineUpdate(OnlineUpdate* pOnlineUpdate);

private:
    std::mutex m_mutex;
    OnlineUpdate m_OnlineUpdate;
};

class CControlCfg {
public:
    static CControlCfg* Instance();
    // "UseNDIS": the demanded work mode, which only rises; 0.
    int Update(xmlNodePtr child_node, int updateFlag);
    void SetWorkModeFromCfg(int mode);
    int GetWorkModeFromCfg() const { return nWorkMode; }
    void EnableSocksProxy(bool enable);
    void EnableHttpProxy(bool enable);
    void SetUseIEProxy(unsigned char isSet, unsigned char type);
    void SetUseVNIC(unsigned char isUse) { IsUseVNIC = isUse; }

    std::atomic<unsigned char> nWorkMode{0};
    std::atomic<unsigned char> IsSetIEProxy{0};
    // 0 none, 1 SOCKS, 2 HTTP, 3 another type.
    std::atomic<unsigned char> setIEProxyType{0};
    std::atomic<unsigned char> IsUseVNIC{0};
};

#endif

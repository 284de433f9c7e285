// A configured gateway and its addresses. Shared with the authentication
// core, which builds gateway sessions from these records. The address
// selection and host-route members (GetCurServer and the rest) and
// GetLocIpForce are defined with the authentication core (UserAuth/), which
// owns the probes and the tunnel's default route.
#ifndef CONFIG_AUTHSERVERINFO_H
#define CONFIG_AUTHSERVERINFO_H

#include <Waiter.h>
#include <netinet/in.h>
#include <qg_lock.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "RouteApi.h"

enum _AUTHSERVER_FLAG {
    AUTHSERVER_FLAG_IDLE = 0,
    AUTHSERVER_FLAG_MASTER = 1,
    AUTHSERVER_FLAG_GATEWAY_MODE = 2,
    AUTHSERVER_FLAG_NO_NAT = 4,
    AUTHSERVER_FLAG_SET_HOST_ROUTE = 8,
    AUTHSERVER_FLAG_ENABLE_HTTPS = 16,
    AUTHSERVER_FLAG_HOST_ROUTE_ADDED = 32,
    AUTHSERVER_FLAG_ENABLE_ONEKEY_LOGIN = 64,
    AUTHSERVER_FLAG_ENABLE_THIRDPARTY_AUTH = 128,
    AUTHSERVER_FLAG_SUB_AUTHSERVER = 256,
    AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN = 512
};

enum _EAUTHSERVICETYPE { SVC_IDLE = 0, SVC_SSL = 1, SVC_IPSEC = 2, SVC_UAS = 3, SVC_CERT_MANAGER = 4, SVC_END = 5 };

// Seconds during which a selection that found no address is not repeated.
extern const int VPNSERVER_CHECK_INTERAL;

struct ServerAddr {
    char szHost[24] = {0};
    char szIp[24] = {0};
    char szGw[24] = {0};
    char szLocIp[24] = {0};
    uint16_t nPort = 0;
    uint8_t ipVersion = 4;
    bool bPriorFlag = false;
    struct in_addr server_addr = {};

    ServerAddr() = default;
    ServerAddr(const ServerAddr& other) { *this = other; }
    ServerAddr& operator=(const ServerAddr& other);

    // szIp, resolved from szHost first when empty (an unresolvable name
    // leaves the host text).
    const char* GetIp();
    // szHost resolved now; empty when it does not resolve. szIp is untouched.
    std::string GetRemoteIp() const;
    const char* GetLocIp() const { return szLocIp; }
    const char* GetGw() const { return szGw; }
    void SetLocIp(const char* ip);
    bool IsIpValid() const { return szIp[0] != '\0'; }
    bool IsLocIpValid() const { return szLocIp[0] != '\0'; }
    bool IsGwValid() const { return szGw[0] != '\0'; }
    // "[ip:port]" as the logs write it.
    std::string Describe() const;
};

typedef std::shared_ptr<ServerAddr> ServerAddrPTR;
typedef std::list<ServerAddrPTR> ServerAddrList;

class AuthServerInfo {
public:
    AuthServerInfo();
    AuthServerInfo(const AuthServerInfo& other) : AuthServerInfo() { *this = other; }
    virtual ~AuthServerInfo();
    // Copies the configuration and the selection outcome; the target keeps its
    // own address in use, locks, waiter and adapter record.
    AuthServerInfo& operator=(const AuthServerInfo& other);

    // net 0: intranet list, any other value: extranet list.
    void AddServerInfo(int net, ServerAddr& addr);
    void Show() const;
    std::string server_name() const { return vpn_name; }
    std::string tostring();

    // Address in use and its selection.
    ServerAddrPTR GetCurServer(bool select);
    void SetCurServer(ServerAddrPTR& addr);
    void ClearCurServer();
    ServerAddrPTR SelectServer();
    ServerAddrPTR SelectServerByPing();
    ServerAddrPTR SelectServerRandom();
    std::string GetLocIpForce();
    void SelectSvrWaiterWake() { mSelectSvrWaiter.wake(); }

    // Host routes to the gateway's addresses through the system default route.
    int AddHostRoute(unsigned char mode);
    int DeleteHostRoute() { return AddHostRoute(4); }
    int DeleteUnExpectedHostRoute() { return AddHostRoute(5); }
    bool IsHostRouteExist();

    CMyMutex& GetServerLock() { return myMutex; }

    bool IsCascadeGw() const { return bCascade_GW_; }
    bool IsEnableOneKeyLogin() const { return (nSvrFlag & AUTHSERVER_FLAG_ENABLE_ONEKEY_LOGIN) != 0; }
    bool IsSubAuthServer() const { return (nSvrFlag & AUTHSERVER_FLAG_SUB_AUTHSERVER) != 0; }
    bool IsEnableThirdPartyAuth() const { return (nSvrFlag & AUTHSERVER_FLAG_ENABLE_THIRDPARTY_AUTH) != 0; }
    bool IsEnableHttps() const { return (nSvrFlag & AUTHSERVER_FLAG_ENABLE_HTTPS) != 0; }
    bool IsHostRouteAdded() const { return (nSvrFlag & AUTHSERVER_FLAG_HOST_ROUTE_ADDED) != 0; }
    void EnableOneKeyLogin(bool on) { SetFlagBit(AUTHSERVER_FLAG_ENABLE_ONEKEY_LOGIN, on); }
    void EnableSubAuthServer(bool on) { SetFlagBit(AUTHSERVER_FLAG_SUB_AUTHSERVER, on); }
    void EnableThirdPartyAuth(bool on) { SetFlagBit(AUTHSERVER_FLAG_ENABLE_THIRDPARTY_AUTH, on); }
    void EnableHttps(bool on) { SetFlagBit(AUTHSERVER_FLAG_ENABLE_HTTPS, on); }
    void EnableHostRouteAdded(bool on) { SetFlagBit(AUTHSERVER_FLAG_HOST_ROUTE_ADDED, on); }
    void SetSvrFlag(uint32_t bits) { nSvrFlag |= bits; }
    void UnSetSvrFlag(uint32_t bits) { nSvrFlag &= ~bits; }
    void CleanSvrFlag() { nSvrFlag = AUTHSERVER_FLAG_IDLE; }
    bool isSSL() const { return nProtocol == SVC_SSL; }
    bool isIPSEC() const { return nProtocol == SVC_IPSEC; }
    bool isUAS() const { return nProtocol == SVC_UAS; }
    int GetSvcType() const { return nProtocol; }
    bool IsSvrAddrDetecting() const { return bSvrAddrDetecting; }
    void SetSvrAddrDetecting(bool on) { bSvrAddrDetecting = on; }

    std::string vpn_id;
    std::string vpn_name;
    std::string vpn_name_gbk;
    ServerAddrList listServerAddr_Intranet;
    ServerAddrList listServerAddr_Extranet;
    int32_t nIsUpdata = 0;
    int32_t nAddrNetFlag = 0;
    int32_t nProtocol = SVC_SSL;
    std::string requestCertAddr;
    bool bCascade_GW_ = false;
    ServerAddrPTR p_Curserver_;
    bool bServerDown = false;
    uint64_t dwCheckTime = 0;
    CMyMutex myMutex;
    int32_t nHearBeatErrorCount = 0;
    std::string sLocalIP;
    _st_NetcardAdapter m_NetInterface = {};
    uint32_t nSvrFlag = AUTHSERVER_FLAG_IDLE;
    CWaiter mSelectSvrWaiter;
    qg_criticalsection mSetSvrMutex;
    std::atomic<bool> bSvrAddrDetecting{false};

private:
    void SetFlagBit(uint32_t bit, bool on) { on ? SetSvrFlag(bit) : UnSetSvrFlag(bit); }
    // A copy of the address in use, taken under the spin lock.
    ServerAddrPTR CurServer();
    bool ConnectProbe(ServerAddr& addr);
    bool ActsOn(int mode, const ServerAddr& addr, const std::string& curIp, const char* op) const;
};

#endif

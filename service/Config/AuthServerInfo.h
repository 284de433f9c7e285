// A configured gateway and its addresses. Shared with the authentication
// core, which builds gateway sessions from these records.
#ifndef CONFIG_AUTHSERVERINFO_H
#define CONFIG_AUTHSERVERINFO_H

#include <netinet/in.h>
#include <stdint.h>

#include <list>
#include <memory>
#include <string>

// Each value other than IDLE is a single bit, so several fit in nSvrFlag together: MASTER with
// ENABLE_HTTPS is 1 | 16 = 17. A new flag needs the next free power of two, 1024.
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

// Plain consecutive numbers, not bits: nProtocol holds exactly one of them.
enum _EAUTHSERVICETYPE { SVC_IDLE = 0, SVC_SSL = 1, SVC_IPSEC = 2, SVC_UAS = 3, SVC_CERT_MANAGER = 4, SVC_END = 5 };

// Every member is held by value, so the implicit copy duplicates a whole address. The text arrays
// start zeroed and hold 23 characters plus the terminator.
struct ServerAddr {
    char szHost[24] = {0};
    char szIp[24] = {0};
    char szGw[24] = {0};
    char szLocIp[24] = {0};
    uint16_t nPort = 0;
    uint8_t ipVersion = 4;
    bool bPriorFlag = false;
    struct in_addr server_addr = {};
};

typedef std::list<std::shared_ptr<ServerAddr>> ServerAddrList;

class AuthServerInfo {
public:
    AuthServerInfo() = default;
    // The member initialisers run first, so the assignment works on a fully initialised record.
    AuthServerInfo(const AuthServerInfo& other) { *this = other; }
    virtual ~AuthServerInfo() = default;
    AuthServerInfo& operator=(const AuthServerInfo& other);

    // net 0: intranet list, 1: extranet list.
    void AddServerInfo(int net, ServerAddr& addr);
    void Show() const;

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
    uint32_t dwCheckTime = 0;
    int32_t nHearBeatErrorCount = 0;
    std::string sLocalIP;
    uint32_t nSvrFlag = AUTHSERVER_FLAG_IDLE;
};

#endif

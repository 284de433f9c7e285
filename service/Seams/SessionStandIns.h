// Gateway sessions of the protocol not built yet (IPSec) and its login
// method. They keep the login method, run its
// exchange (which the method stand-ins fail) and report the result; no
// gateway is reached. The IPSec session keeps its per-address IPSec
// records and takes the IKE driver's notices and does nothing with them.
#ifndef SEAMS_SESSIONSTANDINS_H
#define SEAMS_SESSIONSTANDINS_H

#include "IAuthMethod.h"
#include "IAuthServer.h"
#include "IPSecConfInfo.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

struct _IkeStateInfo;

// The login method of those sessions: their DoAuth has no exchange to run
// and fails.
class IPSecAuthMethod : public IAuthMethod {
public:
    explicit IPSecAuthMethod(const _st_UserCredential* c) : IAuthMethod(c, 1) {}
};

class CStandInAuthServer : public IAuthServer {
public:
    explicit CStandInAuthServer(AuthServerInfo* info) : IAuthServer(info) {}
    int DoLogin(IAuthMethodPTR& authMethod) override;
    int DoLogout(bool bRetryAuth) override;
    int Cancel() override { return 0; }
    int DoReAuth() override;
    int GetToken(char*, int&, char*, int&) override { return -1; }
    int HandleAuthEvent(int, const char*) override { return 0; }
};

class IPSecAuthServer : public CStandInAuthServer {
public:
    explicit IPSecAuthServer(AuthServerInfo* info) : CStandInAuthServer(info) { myMutex.Name("IPSecAuthServerLocker"); }

    std::shared_ptr<IPSecConfInfo> GetIpSecConfByIP(const char* addr);
    void AddIpSecConf(const char* addr, std::shared_ptr<IPSecConfInfo> conf);
    // The record of the current gateway address; null when there is none.
    IPSecConfInfo* GetIPSecConfInfo();
    int OnNotify(_IkeStateInfo* info);

private:
    std::mutex m_ConfMapmutx;
    std::map<std::string, std::shared_ptr<IPSecConfInfo>> m_IpsecConfMap;
};

#endif

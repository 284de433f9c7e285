// The gateway session of SSL gateways: the login with its chain of further
// factors on a TLS authentication channel, logout, re-authentication and
// cancel.
#ifndef USERAUTH_SSLAUTHSERVER_H
#define USERAUTH_SSLAUTHSERVER_H

#include <qg_lock.h>

#include <memory>
#include <mutex>
#include <string>

#include "IAuthServer.h"

class CAuthTerminalPolicy;
class CUICommandBaseHandler;

class SSLAuthServer : public IAuthServer {
public:
    explicit SSLAuthServer(AuthServerInfo* info);
    ~SSLAuthServer() override;

    int DoLogin(IAuthMethodPTR& authMethod) override;
    int DoLogout(bool bRetryAuth) override;
    int Cancel() override;
    int DoReAuth() override;
    int GetToken(char*, int&, char*, int&) override { return -1; }
    int HandleAuthEvent(int nAuthEvent, const char* pDesp) override;
    CChannelBasePTR GetAuthChannel() override;

    int SSLConnect(IAuthMethodPTR& method, const ServerAddrPTR& pServerInfo, bool bReUseFlag);
    int SSLAuthProcess(IAuthMethodPTR& pBaseMethod);
    int LoginFinished(int nRet);
    CChannelBase* CreateChannel() { return nullptr; }
    int StartGetPolicy();
    int CloseAuthChannel();
    int FreeAuthChannel();

    int DoActionBeforeLogout();
    int LogoutAuth();
    int CloseTunChannelPtr();

    std::string GetLocalIP();

private:
    void SetError(const std::string& text);

    // Guards the channel handles while they are replaced, closed or released.
    std::mutex mChannelMutex;
    CChannelBasePTR m_pTunChannelPtr;
    std::unique_ptr<CAuthTerminalPolicy> m_pAuthPolicy;
    CChannelBasePTR m_pAuthChannel;
    std::string m_LocalIP;
    IAuthMethodPTR m_pCurAuthMethod;
    std::shared_ptr<CUICommandBaseHandler> m_pLoginHandler;
};

#endif

// The gateway session of SSL gateways: the login with its chain of further
// factors on a TLS authentication channel, logout, re-authentication and
// cancel.
#ifndef USERAUTH_SSLAUTHSERVER_H
#define USERAUTH_SSLAUTHSERVER_H

#include <qg_lock.h>

#include <atomic>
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
    int GetToken(char* token, int& tokenLen, char* tokenExpireTime, int& expireLen) override;
    bool GetVnicInfo(VNICINFO* vnic) override;
    int ChangePwd(stChangePwd& changePwd) override;
    void DoActionAfterAuthed() override;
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
    int OpenMainPage();
    std::string GetSession();
    void IncreaseHeartBeatError() { m_nHearBeatErrorCount++; }
    void ClearHeartBeatError() { m_nHearBeatErrorCount = 0; }
    int GetHeartBeatError() const { return m_nHearBeatErrorCount; }

private:
    void SetError(const std::string& text);

    // Guards the channel handles while they are replaced, closed or released.
    std::mutex mChannelMutex;
    CChannelBasePTR m_pTunChannelPtr;
    std::atomic<int> m_nSSLTunnelErrorCount{0};
    std::atomic<int> m_nHearBeatErrorCount{0};
    std::unique_ptr<CAuthTerminalPolicy> m_pAuthPolicy;
    CChannelBasePTR m_pAuthChannel;
    // The connected authentication socket, for a cancel from another thread.
    int m_authFd = -1;
    bool m_bCancelRequested = false;
    std::string m_LocalIP;
    IAuthMethodPTR m_pCurAuthMethod;
    std::shared_ptr<CUICommandBaseHandler> m_pLoginHandler;
};

#endif

// The AD domain login (auth type 3): the AD server, the user name and the
// password go to the gateway, which checks them at that server. The
// password travels as it is, so only inside TLS.
#ifndef USERAUTH_ADAUTHMETHOD_H
#define USERAUTH_ADAUTHMETHOD_H

#include <memory>

#include "IAuthMethod.h"

class CChannelBase;

class CAdAuthMethod : public IAuthMethod {
public:
    explicit CAdAuthMethod(const _st_UserCredential* pUserCred);
    ~CAdAuthMethod() override;
    int DoAuth(IAuthServer* server) override;
    // 0, or -1 for a null argument (the texts stay).
    int SetADAuthInfo(const char* pAdServer, const char* pUserName, const char* pPassword);
    int SendRequest();
    int RecvResponse();

private:
    char m_szAdAddr[200] = {0};
    char m_szUserName[200] = {0};
    char m_szPassword[200] = {0};
    SAuthResponseHeader m_sResponse;
    std::shared_ptr<CChannelBase> m_pSSLChannel;
};

#endif

// The PC fingerprint login (auth type 6): the fingerprint taken on the PC
// and the local account name go to the gateway, which matches them. The
// fingerprint travels as it is, so only inside TLS.
#ifndef USERAUTH_PCFINGERPRINTAUTHMETHOD_H
#define USERAUTH_PCFINGERPRINTAUTHMETHOD_H

#include <memory>

#include "IAuthMethod.h"

class CChannelBase;

class CPCFingerprintAuthMethod : public IAuthMethod {
public:
    explicit CPCFingerprintAuthMethod(const _st_UserCredential* pUserCred);
    ~CPCFingerprintAuthMethod() override;
    int DoAuth(IAuthServer* server) override;
    int SendRequest();
    int RecvResponse();
    // The method has no source of the AD domain: it stays empty.
    int GetADUserInfo() { return 0; }

private:
    std::shared_ptr<CChannelBase> m_pSSLChannel;
    char m_szFingerprintData[2048] = {0};
    char m_szUserName[256] = {0};
    char m_szADDomain[256] = {0};
    SAuthResponseHeader m_sResponse;
};

#endif

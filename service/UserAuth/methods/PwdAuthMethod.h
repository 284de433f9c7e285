// The user name and password login (auth type 2): a challenge from each
// side, then an HMAC-SHA1 proof keyed by both challenges; the password never
// travels.
#ifndef USERAUTH_PWDAUTHMETHOD_H
#define USERAUTH_PWDAUTHMETHOD_H

#include <memory>

#include "IAuthMethod.h"

class CChannelBase;

class CPwdAuthMethod : public IAuthMethod {
public:
    explicit CPwdAuthMethod(const _st_UserCredential* pUserCred);
    ~CPwdAuthMethod() override;
    // The certificate-manager session logs in by this check alone.
    int VerifyCredential() override;
    int DoAuth(IAuthServer* server) override;

    int SendRequest();
    int RecvR2();
    int SendUserAuthInfo();
    int RecvResponse();
    int GetLeftTimes() const { return m_nLeftTimes; }

private:
    char m_szUserName[200] = {0};
    char m_szPassword[200] = {0};
    int m_nLeftTimes = 10;
    unsigned char m_szR1[32] = {0};
    unsigned char m_szR2[48] = {0};
    uint16_t m_nR1Len = 32;
    uint16_t m_nR2Len = 32;
    SAuthResponseHeader m_sResponse;
    std::shared_ptr<CChannelBase> m_pSSLChannel;
    // Set when the gateway's challenge is not 32 bytes: the proof is then
    // over the password's SHA-1 in hex.
    bool bSecEnhaced = false;
};

#endif

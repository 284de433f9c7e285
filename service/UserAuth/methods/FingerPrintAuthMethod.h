// The fingerprint-key login (auth type 4): proves, with an HMAC keyed by a
// challenge from each side, that the device holds the key the gateway
// issued to it earlier; the key never travels.
#ifndef USERAUTH_FINGERPRINTAUTHMETHOD_H
#define USERAUTH_FINGERPRINTAUTHMETHOD_H

#include <stdint.h>

#include <memory>

#include "IAuthMethod.h"

class CChannelBase;

class CFingerPrintAuthMethod : public IAuthMethod {
public:
    explicit CFingerPrintAuthMethod(const _st_UserCredential* pUserCred);
    ~CFingerPrintAuthMethod() override;
    int DoAuth(IAuthServer* server) override;
    // -180 for a null argument (the values stay), else 0.
    int SetUserInfo(const char* pUserUUID, const char* pDeviceID, const char* pFingerKey);
    int SendRequest();
    int RecvR2();
    int SendFingerPrintAuthInfo();
    int RecvResponse();

private:
    char m_szUserUUID[257] = {0};
    char m_szDeviceID[257] = {0};
    char m_szFingerKey[257] = {0};
    unsigned char m_szR1[32] = {0};
    // Always 32 bytes enter the HMAC's key: a shorter R2 leaves zero bytes.
    unsigned char m_szR2[32] = {0};
    uint16_t m_nR2Len = 32;
    SAuthResponseHeader m_sResponse;
    std::shared_ptr<CChannelBase> m_pSSLChannel;
};

#endif

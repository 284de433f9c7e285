// Base of the logins that prove the user with the certificate on the USB
// key: before connecting, the key must be present and logged in.
#ifndef USERAUTH_CERTAUTHMETHODBASE_H
#define USERAUTH_CERTAUTHMETHODBASE_H

#include "IAuthMethod.h"

class CertAuthMethodBase : public IAuthMethod {
public:
    CertAuthMethodBase(const _st_UserCredential* pUserCred, int authType) : IAuthMethod(pUserCred, authType) {}
    // A certificate login checks the key with the credential's PIN.
    int VerifyCredential() override;
    // 0 when the key is present and logged in (logging in with pinCdoe when
    // it is not); else -311 (no key), -313 (a PIN longer than its field),
    // -302 (wrong PIN, with the engine's text) or the engine's number, with
    // m_ErrorBuf and m_ErrorNo set.
    int CheckUKeyLogin(const char* pinCdoe);
};

#endif

// The login method of identity servers: the credential becomes one login
// request to the identity library; the reply's "authResult" is kept for the
// session, which takes the identity token out of it.
#ifndef UASMODULE_UASAUTHMETHOD_H
#define UASMODULE_UASAUTHMETHOD_H

#include <string>

#include "CertAuthMethodBase.h"

namespace neb {
class CJsonObject;
}

class CUasAuthMethod : public CertAuthMethodBase {
public:
    explicit CUasAuthMethod(const _st_UserCredential* pUserCred);
    ~CUasAuthMethod() override;
    // One login request; 0 or a negative error number, equal to m_ErrorNo.
    int DoAuth(IAuthServer* authServer) override;

    // The identity-server address text on m_authServer; 0, -103 or -104.
    int GetAuthUrl(char* szUrl, int length);
    // Each fills json with the request of one auth type (1, 2, 20, 21, 22)
    // and returns 0, or returns the address error without filling anything.
    int MakeCertVerifyJson(neb::CJsonObject& json);
    int MakePwdVerifyJson(neb::CJsonObject& json);
    int MakePwdWithSmsJson(neb::CJsonObject& json);
    int MakePwdWithCertJson(neb::CJsonObject& json);
    int MakeUasTokenJson(neb::CJsonObject& json);
    // Reads a reply; result is the library's return value.
    void GetAuthResult(int result, const char* pRetJson);

    // The reply's "authResult" object as compact JSON; empty when none.
    std::string m_authResult;
    IAuthServer* m_authServer = nullptr;

private:
    // Starts json with an empty "authParam"; the address text in szUrl.
    int BeginRequest(neb::CJsonObject& json, char* szUrl, int length);
};

#endif

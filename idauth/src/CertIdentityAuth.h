// "certauth": login with the security device's signing key over a
// challenge of the server.
#ifndef IDAUTH_CERTIDENTITYAUTH_H
#define IDAUTH_CERTIDENTITYAUTH_H

#include "IdentityAuthent.h"

class CertIdentityAuth : public IdentityAuthent {
public:
    ~CertIdentityAuth() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;

private:
    int getServerSalt();
    int certVerify(IdentityAuthentResult& result);
    int DevLogin(const std::string& pin, std::string& errText);
    int CertAuthSignResponse(std::string& serverCert, std::string& serverRnd, std::string& serverRootCert,
                             std::string& serverSignData);
    int GetSignAndCert(const std::string& serverRnd, std::string& signature, std::string& certificate,
                       std::string& errText);
    int CertAuthVerifyResponse(const std::string& formBody, IdentityAuthentResult& result);

    std::string m_cookie;
    std::string m_clientRandom;
    int m_serverType = 0;
    std::string m_loginSid;
    std::string m_salt1;
    std::string m_salt2;
};

// The signing certificate of the device as one line of Base64 (DER).
int ExportSignCert(std::string& certificate);

#endif

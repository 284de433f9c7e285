// "PwdWithCert": password and security device in one login.
#ifndef IDAUTH_PWDWITHCERTIDENTITYAUTH_H
#define IDAUTH_PWDWITHCERTIDENTITYAUTH_H

#include "IdentityAuthent.h"
#include "PasswordCipher.h"

// Holds what one combined login gathers on its way to the request, with verify calling the private
// steps in the order they are declared.
class PwdWithCertIdentityAuth : public IdentityAuthent {
public:
    ~PwdWithCertIdentityAuth() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;

private:
    int DevLogin(const std::string& pin, std::string& errText);
    int GetCertSign(const std::string& data, std::string& signature, std::string& errText);
    int pwdWithCertVerify(IdentityAuthentResult& result);

    SPasswordSalts m_salts;
    std::string m_pin;
    int m_serverType = 0;
    // Made over values in m_salts, so it is stale once those change.
    std::string m_certSign;
    std::string m_cert;
};

#endif

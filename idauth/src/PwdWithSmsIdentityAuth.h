// "PwdWithSms": account, password and an SMS code, in two calls tied by the
// session store (SMS sid, client salt and cipher of the first call).
#ifndef IDAUTH_PWDWITHSMSIDENTITYAUTH_H
#define IDAUTH_PWDWITHSMSIDENTITYAUTH_H

#include "IdentityAuthent.h"
#include "PasswordCipher.h"

class PwdWithSmsIdentityAuth : public IdentityAuthent {
public:
    ~PwdWithSmsIdentityAuth() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;

private:
    int sendMessage(IdentityAuthentResult& result);
    int pwdWithSmsVerify(IdentityAuthentResult& result);
    // The query both steps send, up to and without "smsRnd".
    std::string StepQuery(const std::string& signData, const std::string& clientSalt);

    SPasswordSalts m_salts;
    int m_userType = 0;
    bool m_firstStep = true;
    std::string m_smsCode;
};

#endif

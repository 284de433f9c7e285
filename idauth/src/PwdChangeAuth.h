// "changePwd" (old and new password) and "resetPwd" (the last call of a
// recovery): both send the new password in a password envelope.
#ifndef IDAUTH_PWDCHANGEAUTH_H
#define IDAUTH_PWDCHANGEAUTH_H

#include "IdentityAuthent.h"

class ModifyLogInPwd : public IdentityAuthent {
public:
    ~ModifyLogInPwd() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;

private:
    int ModifyPwd(const std::string& body, IdentityAuthentResult& result, const std::string& cookie);

    std::string m_oldPassword;
    std::string m_newPassword;
    std::string m_account;
    int m_serverType = 0;
};

class ResetPwdAuthent : public IdentityAuthent {
public:
    ~ResetPwdAuthent() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;

private:
    std::string m_newPassword;
};

#endif

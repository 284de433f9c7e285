// Password recovery: "findPwd" (the account's phone number, behind the image
// code) and "sendCode" (the reset SMS, whose reply carries the recovery sid).
#ifndef IDAUTH_FINDPWDAUTH_H
#define IDAUTH_FINDPWDAUTH_H

#include "IdentityAuthent.h"

class FindPwdAuth : public IdentityAuthent {
public:
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override { return findPwd(result); }
    int findPwd(IdentityAuthentResult& result);

private:
    std::string m_account;
    std::string m_imageCode;
};

class FindPwdAuthent : public IdentityAuthent {
public:
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override { return SendVerifyCode(result); }
    int SendVerifyCode(IdentityAuthentResult& result);

private:
    std::string m_phone;
};

#endif

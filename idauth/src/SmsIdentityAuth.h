// "smsauth": login by an SMS code in two calls (send, then log in), tied by
// the session store's phone number and SMS sid; and "smsCodeAuth": the check
// of a password-recovery SMS code.
#ifndef IDAUTH_SMSIDENTITYAUTH_H
#define IDAUTH_SMSIDENTITYAUTH_H

#include "IdentityAuthent.h"

class SmsIdentityAuth : public IdentityAuthent {
public:
    ~SmsIdentityAuth() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;

private:
    int sendMessage(IdentityAuthentResult& result);
    int smsVerify(IdentityAuthentResult& result);

    std::string m_phone;
    bool m_sendStep = true;
    std::string m_smsCode;
    int m_userType = 0;
};

class SmsCodeAuthent : public IdentityAuthent {
public:
    ~SmsCodeAuthent() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override { return SmsVerifyCode(result); }
    int SmsVerifyCode(IdentityAuthentResult& result);

private:
    std::string m_smsCode;
    int m_userType = 0;
};

#endif

// "activeCodeAuth": login with a phone number and an activation code.
#ifndef IDAUTH_LOGINWITHACTIVECODE_H
#define IDAUTH_LOGINWITHACTIVECODE_H

#include "IdentityAuthent.h"

class LogInWithActiveCode : public IdentityAuthent {
public:
    ~LogInWithActiveCode() override;
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override { return LogSystem(result); }
    int LogSystem(IdentityAuthentResult& result);

private:
    std::string m_phone;
    std::string m_activeCode;
};

#endif

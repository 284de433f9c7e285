// "pwdauth": login with account and password (only a salted cipher travels).
#ifndef IDAUTH_PWDIDENTITYAUTH_H
#define IDAUTH_PWDIDENTITYAUTH_H

#include "IdentityAuthent.h"
#include "PasswordCipher.h"

class PwdIdentityAuth : public IdentityAuthent {
public:
    int parseParam(cJSON* authParam) override;
    int verify(IdentityAuthentResult& result) override;

private:
    int pwdVerify(IdentityAuthentResult& result);

    SPasswordSalts m_salts;
    int m_userType = 0;
};

// The gate the password logins share: URL, account, password, session salts.
int CheckPasswordLogin(IdentityAuthent& provider, std::string& err);
// The gate, then the user's salts, a client salt and the password cipher
// into salts: what the password and password-plus-certificate logins send.
int PreparePasswordLogin(IdentityAuthent& provider, SPasswordSalts& salts, std::string& err);

#endif

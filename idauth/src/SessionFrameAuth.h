// "getAuthMethods" and "logout": the two operations that frame a session.
#ifndef IDAUTH_SESSIONFRAMEAUTH_H
#define IDAUTH_SESSIONFRAMEAUTH_H

#include "IdentityAuthent.h"

// parseParam accepts whatever it is given, null included, so a failure of this operation can only
// come from verify.
class GetAuthIdentityMethod : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return getAuthMethod(result); }
    int getAuthMethod(IdentityAuthentResult& result);

private:
    int readMethods(const std::string& body, IdentityAuthentResult& result);
};

// Ignores its parameters as GetAuthIdentityMethod does; verify returns the code of LogOutAuthent
// unchanged.
class LogOutAuthentIdentify : public IdentityAuthent {
public:
    int parseParam(cJSON*) override { return 0; }
    int verify(IdentityAuthentResult& result) override { return LogOutAuthent(result); }
    int LogOutAuthent(IdentityAuthentResult& result);
};

#endif

// Gateway sessions of the protocol not built yet (IPSec) and its login
// method. They keep the login method, run its
// exchange (which the method stand-ins fail) and report the result; no
// gateway is reached.
#ifndef SEAMS_SESSIONSTANDINS_H
#define SEAMS_SESSIONSTANDINS_H

#include "IAuthMethod.h"
#include "IAuthServer.h"

// The login method of those sessions: their DoAuth has no exchange to run
// and fails.
class IPSecAuthMethod : public IAuthMethod {
public:
    explicit IPSecAuthMethod(const _st_UserCredential* c) : IAuthMethod(c, 1) {}
};

class CStandInAuthServer : public IAuthServer {
public:
    explicit CStandInAuthServer(AuthServerInfo* info) : IAuthServer(info) {}
    int DoLogin(IAuthMethodPTR& authMethod) override;
    int DoLogout(bool bRetryAuth) override;
    int Cancel() override { return 0; }
    int DoReAuth() override;
    int GetToken(char*, int&, char*, int&) override { return -1; }
    int HandleAuthEvent(int, const char*) override { return 0; }
};

class IPSecAuthServer : public CStandInAuthServer {
public:
    explicit IPSecAuthServer(AuthServerInfo* info) : CStandInAuthServer(info) { myMutex.Name("IPSecAuthServerLocker"); }
};

#endif

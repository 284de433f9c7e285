// Gateway sessions of the protocols not built yet (IPSec, identity
// server) and their login methods. They keep the login method, run its
// exchange (which the method stand-ins fail) and report the result; no
// gateway is reached.
#ifndef SEAMS_SESSIONSTANDINS_H
#define SEAMS_SESSIONSTANDINS_H

#include <string>

#include "IAuthMethod.h"
#include "IAuthServer.h"

// The login methods of those sessions: their DoAuth has no exchange to run
// and fails.
class IPSecAuthMethod : public IAuthMethod {
public:
    explicit IPSecAuthMethod(const _st_UserCredential* c) : IAuthMethod(c, 1) {}
};

class CUasAuthMethod : public IAuthMethod {
public:
    explicit CUasAuthMethod(const _st_UserCredential* c) : IAuthMethod(c, 16) {}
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

class UasAuthServer : public CStandInAuthServer {
public:
    using CStandInAuthServer::CStandInAuthServer;
    // The OAuth2 code for the request; empty on failure, with the error in
    // m_ErrorNo and m_ErrorBuf.
    virtual std::string GetOauth2Code(const std::string& request);
};

// The identity server's error code as a service error code: 0 stays 0, the
// password and PIN codes keep their meaning, any other code is -251.
int UasErrorTransfer(int errcode);

#endif

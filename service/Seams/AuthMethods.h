// Login method objects. Each keeps its own copy of the credential;
// VerifyCredential checks what the method needs. The certificate and
// password methods run their gateway records (LoginRecords.cpp), the SMS
// factor its code submission (SmsRecords.cpp); the others are stand-ins
// whose DoAuth has no gateway exchange to run and fails.
#ifndef SEAMS_AUTHMETHODS_H
#define SEAMS_AUTHMETHODS_H

#include <memory>

#include "UserCredential.h"

class IAuthServer;
class CUICommandBaseHandler;

class IAuthMethod {
public:
    explicit IAuthMethod(const _st_UserCredential* cred, int authType);
    virtual ~IAuthMethod() = default;
    virtual int VerifyCredential();
    virtual int DoAuth(IAuthServer* server);

    int m_authType;
    int m_authCompleteState = 0;
    int m_NextAuthType = 0;
    char m_ErrorBuf[256] = {0};
    int m_ErrorNo = 0;
    _st_UserCredential m_Credinfo;
    _st_UserCredential* m_pCredinfo;
    std::shared_ptr<CUICommandBaseHandler> m_pUILoginCMDHandler;

    int Fail(int code, const char* text);

protected:
    // Reads the final reply of an exchange; unknownError is the code of a
    // gateway number the error table lacks.
    int ReadFinalReply(IAuthServer* server, int unknownError);
};

typedef std::shared_ptr<IAuthMethod> IAuthMethodPTR;

// The SMS code factor: submits the code the user typed on the login's open
// authentication channel and reads the gateway's final reply.
class CMessageAuthMethod : public IAuthMethod {
public:
    explicit CMessageAuthMethod(const _st_UserCredential* c) : IAuthMethod(c, 16) {}
    ~CMessageAuthMethod() override;
    // 0, or -1 for a null code or a length outside 1 to 99 (the old code stays).
    int SetMessageCode(const char* pMessageCode, int nCodeLen);
    int DoAuth(IAuthServer* server) override;

private:
    int RecvResponse(IAuthServer* server);
    // Empty until the user's code arrives: no code is made up.
    char m_szMessageCode[100] = {0};
};

#define QG_STANDIN_METHOD(Name, type)                                          \
    class Name : public IAuthMethod {                                          \
    public:                                                                    \
        explicit Name(const _st_UserCredential* c) : IAuthMethod(c, type) {}   \
    };

class CCertAuthMethod : public IAuthMethod {
public:
    explicit CCertAuthMethod(const _st_UserCredential* c) : IAuthMethod(c, 1) {}
    int DoAuth(IAuthServer* server) override;
};

class CPwdAuthMethod : public IAuthMethod {
public:
    explicit CPwdAuthMethod(const _st_UserCredential* c) : IAuthMethod(c, 2) {}
    int DoAuth(IAuthServer* server) override;
};

QG_STANDIN_METHOD(CAdAuthMethod, 3)
QG_STANDIN_METHOD(CFingerPrintAuthMethod, 4)
QG_STANDIN_METHOD(CTokenAuthMethod, 5)
QG_STANDIN_METHOD(CPCFingerprintAuthMethod, 6)
QG_STANDIN_METHOD(CTBindAuthMethod, 17)
QG_STANDIN_METHOD(CTEnvCheckAuthMethod, 18)
QG_STANDIN_METHOD(CUasAuthMethod, 16)
QG_STANDIN_METHOD(IPSecAuthMethod, 1)

#undef QG_STANDIN_METHOD

#endif

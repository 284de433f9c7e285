// Login method objects (stand-ins until the authentication methods are
// built). Each keeps its own copy of the credential; VerifyCredential checks
// what the method needs, DoAuth has no gateway exchange to run and fails.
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

protected:
    int Fail(int code, const char* text);
};

typedef std::shared_ptr<IAuthMethod> IAuthMethodPTR;

#define QG_STANDIN_METHOD(Name, type)                                          \
    class Name : public IAuthMethod {                                          \
    public:                                                                    \
        explicit Name(const _st_UserCredential* c) : IAuthMethod(c, type) {}   \
    };

QG_STANDIN_METHOD(CCertAuthMethod, 1)
QG_STANDIN_METHOD(CPwdAuthMethod, 2)
QG_STANDIN_METHOD(CAdAuthMethod, 3)
QG_STANDIN_METHOD(CFingerPrintAuthMethod, 4)
QG_STANDIN_METHOD(CTokenAuthMethod, 5)
QG_STANDIN_METHOD(CPCFingerprintAuthMethod, 6)
QG_STANDIN_METHOD(CUasAuthMethod, 16)
QG_STANDIN_METHOD(IPSecAuthMethod, 1)

#undef QG_STANDIN_METHOD

#endif

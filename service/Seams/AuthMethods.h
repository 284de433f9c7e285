// Login methods not built yet in UserAuth/methods/. The certificate method
// runs its gateway records (LoginRecords.cpp), the SMS factor its code
// submission (SmsRecords.cpp); the others are stand-ins whose DoAuth has no
// gateway exchange to run and fails.
#ifndef SEAMS_AUTHMETHODS_H
#define SEAMS_AUTHMETHODS_H

#include <memory>

#include "IAuthMethod.h"
#include "PwdAuthMethod.h"
#include "TBindAuthMethod.h"
#include "TEnvCheckAuthMethod.h"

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
    int VerifyCredential() override;
    int DoAuth(IAuthServer* server) override;
};

QG_STANDIN_METHOD(CAdAuthMethod, 3)
QG_STANDIN_METHOD(CFingerPrintAuthMethod, 4)
QG_STANDIN_METHOD(CTokenAuthMethod, 5)
QG_STANDIN_METHOD(CPCFingerprintAuthMethod, 6)
QG_STANDIN_METHOD(CUasAuthMethod, 16)
QG_STANDIN_METHOD(IPSecAuthMethod, 1)

#undef QG_STANDIN_METHOD

#endif

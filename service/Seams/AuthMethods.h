// Login methods not built yet in UserAuth/methods/: stand-ins whose DoAuth
// has no gateway exchange to run and fails.
#ifndef SEAMS_AUTHMETHODS_H
#define SEAMS_AUTHMETHODS_H

#include <memory>

#include "AdAuthMethod.h"
#include "CertAuthMethod.h"
#include "FingerPrintAuthMethod.h"
#include "IAuthMethod.h"
#include "MessageAuthMethod.h"
#include "PCFingerprintAuthMethod.h"
#include "PwdAuthMethod.h"
#include "TBindAuthMethod.h"
#include "TEnvCheckAuthMethod.h"
#include "TokenAuthMethod.h"

#define QG_STANDIN_METHOD(Name, type)                                          \
    class Name : public IAuthMethod {                                          \
    public:                                                                    \
        explicit Name(const _st_UserCredential* c) : IAuthMethod(c, type) {}   \
    };

QG_STANDIN_METHOD(CUasAuthMethod, 16)
QG_STANDIN_METHOD(IPSecAuthMethod, 1)

#undef QG_STANDIN_METHOD

#endif

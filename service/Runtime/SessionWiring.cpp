#include "SessionWiring.h"

#include <memory>

#include "AdAuthMethod.h"
#include "AuthClientService.h"
#include "AuthDefs.h"
#include "CertAuthMethod.h"
#include "CertManagerAuthServer.h"
#include "FingerPrintAuthMethod.h"
#include "IPSecAuthMethod.h"
#include "IPSecAuthServer.h"
#include "PCFingerprintAuthMethod.h"
#include "PwdAuthMethod.h"
#include "SSLAuthServer.h"
#include "TokenAuthMethod.h"
#include "UasAuthMethod.h"
#include "UasAuthServer.h"

namespace {

template <class T>
CAuthClientService::AuthServerMaker SessionOf()
{
    return [](AuthServerInfo* info) -> IAuthServer* { return new T(info); };
}

template <class T>
CAuthClientService::AuthMethodMaker MethodOf()
{
    return [](_st_UserCredential* cred) -> IAuthMethodPTR { return std::make_shared<T>(cred); };
}

}  // namespace

void InstallSessionKinds()
{
    CAuthClientService* svc = CAuthClientService::Instance();
    svc->SetAuthServerMaker(SVC_SSL, SessionOf<SSLAuthServer>());
    svc->SetAuthServerMaker(SVC_IPSEC, SessionOf<IPSecAuthServer>());
    svc->SetAuthServerMaker(SVC_UAS, SessionOf<UasAuthServer>());
    svc->SetAuthServerMaker(SVC_CERT_MANAGER, SessionOf<CertManagerAuthServer>());

    // The identity server and IPSec gateways log in their own way whatever
    // the login type; the others by login type.
    svc->SetProtocolMethodMaker(SVC_UAS, MethodOf<CUasAuthMethod>());
    svc->SetProtocolMethodMaker(SVC_IPSEC, MethodOf<IPSecAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_CERTIFICATE, MethodOf<CCertAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_PASSWORD, MethodOf<CPwdAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_ADDOMAIN, MethodOf<CAdAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_FINGERPRINT, MethodOf<CFingerPrintAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_THIRDPARTY, MethodOf<CTokenAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_PC_FINGERPRINT, MethodOf<CPCFingerprintAuthMethod>());
}

#include "v4_error.h"
#include "SessionStandIns.h"

#include <TvnLog.h>

int CStandInAuthServer::DoLogin(IAuthMethodPTR& authMethod)
{
    if (!authMethod) return V4_E_PARAMETER_INVALID;
    SetAuthMethod(authMethod);
    int ret = authMethod->VerifyCredential();
    if (ret == 0) ret = authMethod->DoAuth(this);
    if (ret != 0) setErrorInfo(authMethod->m_ErrorBuf, ret);
    return ret;
}

int CStandInAuthServer::DoLogout(bool) { return 0; }

int CStandInAuthServer::DoReAuth()
{
    IAuthMethodPTR method = GetAuthMethod();
    if (!method) return V4_E_NOT_AUTH_SUCCESS;
    return DoLogin(method);
}

std::string UasAuthServer::GetOauth2Code(const std::string&)
{
    setErrorInfo("identity server not available", V4_E_NOT_SUPPORT);
    return std::string();
}

int UasErrorTransfer(int errcode)
{
    switch (errcode) {
    case 0:
        return 0;
    case 1013:
        return V4_E_GATEWAY_DEFAULT_PWD;
    case 1011:
        return V4_E_GATEWAY_PWD_ERROR;
    case 1012:
        return V4_E_GATEWAY_PWD_EXPIRED;
    case 1001:
        return V4_E_KEY_PIN_ERROR;
    default:
        return V4_E_UAS_COMMON_ERROR;
    }
}

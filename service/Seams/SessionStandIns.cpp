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

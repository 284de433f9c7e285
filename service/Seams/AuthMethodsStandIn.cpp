#include "AuthMethods.h"

#include <TvnLog.h>

#include <cstring>

#include "v4_error.h"

IAuthMethod::IAuthMethod(const _st_UserCredential* cred, int authType) : m_authType(authType), m_pCredinfo(&m_Credinfo)
{
    if (cred != nullptr) m_Credinfo = *cred;
}

int IAuthMethod::Fail(int code, const char* text)
{
    m_ErrorNo = code;
    snprintf(m_ErrorBuf, sizeof(m_ErrorBuf), "%s", text);
    return code;
}

int IAuthMethod::VerifyCredential()
{
    if (m_authType == 2 && (m_Credinfo.szUserName[0] == '\0' || m_Credinfo.szPassword[0] == '\0')) {
        return Fail(V4_E_PARAMETER_INVALID, "用户名或密码为空");
    }
    return 0;
}

int IAuthMethod::DoAuth(IAuthServer*)
{
    TvnWriteLog(V4LOG_ERROR, "login method %d has no gateway exchange in this build", m_authType);
    return Fail(V4_E_NOT_SUPPORT, "login method not available");
}

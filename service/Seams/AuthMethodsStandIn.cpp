#include "AuthMethods.h"

#include <TvnLog.h>

#include <cstring>

#include "KeyDevice.h"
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
    // A certificate login that brings the key's PIN opens the key with it.
    size_t pinLen = strnlen(m_Credinfo.szPin, sizeof(m_Credinfo.szPin));
    if (m_authType == 1 && pinLen > 0) {
        int ret = KeyDevice()->Login(m_Credinfo.szPin, static_cast<int>(pinLen));
        if (ret != 0) return Fail(ret, KeyDevice()->GetErrorDesp().c_str());
    }
    return 0;
}

int IAuthMethod::DoAuth(IAuthServer*)
{
    TvnWriteLog(V4LOG_ERROR, "login method %d has no gateway exchange in this build", m_authType);
    return Fail(V4_E_NOT_SUPPORT, "login method not available");
}

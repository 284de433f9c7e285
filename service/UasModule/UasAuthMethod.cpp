/*
 * Turns a stored credential into one login request to an identity server and keeps what the reply
 * grants. DoAuth picks a builder by the credential's auth type; the builder starts the JSON
 * through BeginRequest, then adds its own fields and the target. The request goes out through
 * UasIdentityCall, and GetAuthResult turns the reply into m_ErrorNo and m_authResult. m_authServer
 * has to be set before a builder runs, because the address comes from it.
 */
#include "UasAuthMethod.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstring>

#include "ActiveKeyData.h"
#include "UasErrorTransfer.h"
#include "UasIdentityCall.h"
#include "v4_error.h"

namespace {

// Goes to the base class; DoAuth chooses the request by the credential's own nAuthType, not by
// this value.
const int kAuthTypeUas = 19;

}  // namespace

CUasAuthMethod::CUasAuthMethod(const _st_UserCredential* pUserCred) : CertAuthMethodBase(pUserCred, kAuthTypeUas) {}

// The reply's result may hold the identity token.
CUasAuthMethod::~CUasAuthMethod() { WipeText(m_authResult); }

// Records an error text just for a server without an address; the -104 of a null buffer or session
// comes back without one.
int CUasAuthMethod::GetAuthUrl(char* szUrl, int length)
{
    std::string connectText;
    int ret = MakeUasAuthUrl(m_authServer, szUrl, length, "UasAuthMethod", connectText);
    if (ret == V4_E_CONNECT_GATEWAY_FAIL) setErrorInfo(connectText.c_str(), ret);
    return ret;
}

// The address is asked for first, so a failure leaves json untouched. The empty authParam must
// exist before the builders index into it.
int CUasAuthMethod::BeginRequest(neb::CJsonObject& json, char* szUrl, int length)
{
    int ret = GetAuthUrl(szUrl, length);
    if (ret != 0) return ret;
    json.AddEmptySubObject("authParam");
    return 0;
}

// Auth type 1: the PIN goes out without an account name. This and the other builders need a
// non-null m_pCredinfo, which DoAuth checks before it calls them.
int CUasAuthMethod::MakeCertVerifyJson(neb::CJsonObject& json)
{
    char url[kUasUrlRoom] = {0};
    int ret = BeginRequest(json, url, sizeof(url));
    if (ret != 0) return ret;
    json["authParam"].Add("pin", std::string(m_pCredinfo->szPin));
    json["authParam"].Add("userType", 1);
    json["authParam"].Add("serverType", 1);
    AddUasTarget(json, "certauth", url);
    json.Add("timeout", 0);
    return 0;
}

int CUasAuthMethod::MakePwdVerifyJson(neb::CJsonObject& json)
{
    char url[kUasUrlRoom] = {0};
    int ret = BeginRequest(json, url, sizeof(url));
    if (ret != 0) return ret;
    json["authParam"].Add("account", std::string(m_pCredinfo->szUserName));
    json["authParam"].Add("password", std::string(m_pCredinfo->szPassword));
    json["authParam"].Add("userType", 1);
    AddUasTarget(json, "pwdauth", url);
    json.Add("timeout", 0);
    return 0;
}

int CUasAuthMethod::MakePwdWithSmsJson(neb::CJsonObject& json)
{
    char url[kUasUrlRoom] = {0};
    int ret = BeginRequest(json, url, sizeof(url));
    if (ret != 0) return ret;
    json["authParam"].Add("account", std::string(m_pCredinfo->szUserName));
    json["authParam"].Add("password", std::string(m_pCredinfo->szPassword));
    json["authParam"].Add("code", std::string(m_pCredinfo->szSmsCode));
    AddUasTarget(json, "PwdWithSms", url);
    return 0;
}

int CUasAuthMethod::MakePwdWithCertJson(neb::CJsonObject& json)
{
    char url[kUasUrlRoom] = {0};
    int ret = BeginRequest(json, url, sizeof(url));
    if (ret != 0) return ret;
    json["authParam"].Add("account", std::string(m_pCredinfo->szUserName));
    json["authParam"].Add("password", std::string(m_pCredinfo->szPassword));
    json["authParam"].Add("pin", std::string(m_pCredinfo->szPin));
    json["authParam"].Add("serverType", 1);
    AddUasTarget(json, "PwdWithCert", url);
    return 0;
}

// Auth type 22 sends a token already held, with the same refreshToken request that
// UasAuthServer::CheckTokenAt uses to renew one.
int CUasAuthMethod::MakeUasTokenJson(neb::CJsonObject& json)
{
    char url[kUasUrlRoom] = {0};
    int ret = BeginRequest(json, url, sizeof(url));
    if (ret != 0) return ret;
    json["authParam"].Add("idtoken", m_pCredinfo->strToken);
    AddUasTarget(json, "refreshToken", url);
    return 0;
}

int CUasAuthMethod::DoAuth(IAuthServer* authServer)
{
    if (authServer == nullptr || m_pCredinfo == nullptr) {
        TvnWriteLog(V4LOG_INFO, "authServer is NUll");
        return Fail(V4_E_PARAMETER_INVALID, "参数错误");
    }
    // The builders reach the address through this member, so it is set before the switch; left
    // null, GetAuthUrl would return -104.
    m_authServer = authServer;
    const int authType = m_pCredinfo->nAuthType;
    TvnWriteLog(V4LOG_INFO, "UAS Auth Begin, AuthType:0x%x", authType);
    neb::CJsonObject request;
    int ret;
    switch (authType) {
    case 1: ret = MakeCertVerifyJson(request); break;
    case 2: ret = MakePwdVerifyJson(request); break;
    case 20: ret = MakePwdWithSmsJson(request); break;
    case 21: ret = MakePwdWithCertJson(request); break;
    case 22: ret = MakeUasTokenJson(request); break;
    default: ret = Fail(V4_E_AUTH_TYPE_ERROR, "认证类型错误"); break;
    }
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "UAS Make Json Fail, AuthType:%d, iRet:%d", authType, ret);
        return ret;
    }
    // Drops the result of an earlier login, so a failed attempt cannot leave an old token for the
    // session to pick up.
    WipeText(m_authResult);
    SUasReply reply;
    int result = UasIdentityCall(request, reply);
    // No reply proves nothing: the login fails rather than passing with
    // no token.
    if (!reply.received) setErrorInfo(v4_err_desp(V4_E_UAS_COMMON_ERROR).c_str(), V4_E_UAS_COMMON_ERROR);
    else GetAuthResult(result, reply.text.c_str());
    if (m_ErrorNo != 0) TvnWriteLog(V4LOG_ERROR, "Uas Login ret:%d, errinfo:%s", m_ErrorNo, m_ErrorBuf);
    return m_ErrorNo;
}

void CUasAuthMethod::GetAuthResult(int result, const char* pRetJson)
{
    neb::CJsonObject reply;
    int errcode = 0;
    std::string msg;
    // For example, errcode 1011 gives V4_E_GATEWAY_PWD_ERROR here, and the reply's errMsg goes out
    // with it below.
    m_ErrorNo = UasReadReply(pRetJson, reply, errcode, msg);
    TvnWriteLog(V4LOG_ERROR, "Uas Login End, recv errcode:%d", errcode);
    if (result == 0 && m_ErrorNo == 0) {
        WipeText(m_authResult);
        neb::CJsonObject authResult;
        if (reply.Get("authResult", authResult)) m_authResult = authResult.ToString();
        return;
    }
    setErrorInfo(msg.c_str(), m_ErrorNo);
}

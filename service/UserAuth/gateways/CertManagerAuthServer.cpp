/*
 * Keeps the address and credentials of a certificate manager together with a login state.
 * SetSpecialConfInfo fills in the credentials from JSON, the getters return copies of them, and
 * GetUrlHost builds the base URL from the current server. DoLogin has the auth method verify its
 * credential and reports success through UpdateAuthEvent, as DoLogout does for the end of a login.
 * One mutex guards the four strings.
 */
#include "v4_error.h"
#include "CertManagerAuthServer.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstdio>

namespace {

const char* const kCertMgrStars = "***********************************";

}  // namespace

CertManagerAuthServer::CertManagerAuthServer(AuthServerInfo* ps) : IAuthServer(ps) { m_nAuthEvent = AS_IDLE; }

// A session already logged in is refused before the method is looked at, so it keeps the one it
// has. Past that, the method is stored before it is checked, and a failed check passes its error
// text and code to setErrorInfo.
int CertManagerAuthServer::DoLogin(std::shared_ptr<IAuthMethod>& method)
{
    TvnWriteLog(V4LOG_INFO, "Cert Manager Login to server:%s", server_name().c_str());
    if (IsAuthed()) {
        TvnWriteLog(V4LOG_INFO, "Cert Manager server %s has logined", server_name().c_str());
        return V4_E_QUILLGATE_HAS_LOGINED;
    }
    if (!method) return V4_E_PARAMETER_INVALID;
    SetAuthMethod(method);
    int ret = method->VerifyCredential();
    if (ret == 0) {
        UpdateAuthEvent(AS_LOGIN_SUCCESS, "");
        return 0;
    }
    TvnWriteLog(V4LOG_ERROR, "%s: VerifyCredential failed, err code %d ", "DoLogin", ret);
    setErrorInfo(method->m_ErrorBuf, ret);
    return ret;
}

int CertManagerAuthServer::DoLogout(bool)
{
    TvnWriteLog(V4LOG_INFO, "%s", kCertMgrStars);
    TvnWriteLog(V4LOG_INFO, "Cert Manager %s logout begin!", server_name().c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kCertMgrStars);
    // A logout without a login reports no event and still returns 0.
    if (IsAuthed()) {
        UpdateAuthEvent(AS_LOGOUTED, "");
    } else {
        TvnWriteLog(V4LOG_INFO, "%s is not authed", tostring().c_str());
    }
    TvnWriteLog(V4LOG_INFO, "%s", kCertMgrStars);
    TvnWriteLog(V4LOG_INFO, "Cert Manager %s logout end!", server_name().c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kCertMgrStars);
    return 0;
}

int CertManagerAuthServer::SetSpecialConfInfo(const char* json)
{
    neb::CJsonObject conf;
    if (json == nullptr || !conf.Parse(json)) {
        // The text carries the application secret: it is not logged.
        TvnWriteLog(V4LOG_ERROR, "SetSpecialConfInfo Parse fail");
        return -1;
    }
    std::string apiId, userId, secret;
    conf.Get("App-ID", apiId);
    conf.Get("User-ID", userId);
    conf.Get("App-Secret", secret);
    {
        // The three change together under the lock, and before the check below: an incomplete
        // configuration returns -1 but has already replaced the former values.
        std::lock_guard<std::mutex> g(m_confLock);
        m_ApiId = apiId;
        m_UserId = userId;
        m_AppSecret = secret;
    }
    if (apiId.empty() || userId.empty() || secret.empty()) {
        TvnWriteLog(V4LOG_ERROR, "SetSpecialConfInfo check fail, App-ID:%s User-ID:%s App-Secret:%s", apiId.c_str(),
                    userId.c_str(), secret.empty() ? "(empty)" : "(set)");
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "SetSpecialConfInfo：\nApiId:%s\nUserId:%s\nAppSecret:%s\nsvrid:%s", apiId.c_str(),
                userId.c_str(), "******", server_id().c_str());
    return 0;
}

std::string CertManagerAuthServer::GetUrlHost()
{
    ServerAddrPTR cur = GetCurServer();
    std::string url;
    if (!cur) {
        TvnWriteLog(V4LOG_ERROR, "GetUrlHost GetCurServer fail!");
    } else {
        // Without server info the scheme is http. The text is cut at 254 characters by the size of
        // the buffer.
        bool https = m_serverInfo != nullptr && m_serverInfo->IsEnableHttps();
        char text[255] = {0};
        snprintf(text, sizeof(text), "%s://%s:%d", https ? "https" : "http", cur->szHost, cur->nPort);
        url = text;
    }
    TvnWriteLog(V4LOG_DEBUG, "GetUrlHost url host:%s", url.c_str());
    std::lock_guard<std::mutex> g(m_confLock);
    m_UrlHost = url;
    // The return value is copied before the guard lets go, so a concurrent call cannot change it
    // midway; the getters below rely on the same order.
    return m_UrlHost;
}

std::string CertManagerAuthServer::GetApiId() const
{
    std::lock_guard<std::mutex> g(m_confLock);
    return m_ApiId;
}

std::string CertManagerAuthServer::GetUserId() const
{
    std::lock_guard<std::mutex> g(m_confLock);
    return m_UserId;
}

std::string CertManagerAuthServer::GetAppSecret() const
{
    std::lock_guard<std::mutex> g(m_confLock);
    return m_AppSecret;
}

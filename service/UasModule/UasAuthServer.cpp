/*
 * Runs a session with an identity server: login, logout, password change, OAuth2 codes and token
 * renewal, each exchange being one UasIdentityCall. DoLogin takes the token and expiry from the
 * login method's result and starts a timer; its ticks reach CheckToken, which sends a refresh near
 * expiry and stores the new token through UpdateToken. The token, expiry and code share
 * m_tokenLock, which is not held across an exchange, while the timer fields have m_timerLock.
 * Stopping the timer waits for a running tick, so the session may be freed once the stop returns.
 */
#include "UasAuthServer.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "ActiveKeyData.h"
#include "ChannelBase.h"
#include "TerminalCMD.h"
#include "UasAuthMethod.h"
#include "UasIdentityCall.h"
#include "UasTokenTimers.h"
#include "ep_event.h"
#include "v4_error.h"

namespace {

const char* const kStars = "***********************************";

// Copies text and zero-fills the rest of the first len bytes; -7 when text
// with its terminator does not fit.
int CopyOut(const std::string& text, char* out, int len, const char* what, const std::string& name)
{
    if (out == nullptr) return 0;
    // Ten characters need a len of 11: with 10 the test 10 >= 10 refuses them. The signed
    // comparison also refuses a zero or negative len, and a refusal leaves out unwritten.
    if (static_cast<long>(text.size()) >= len) {
        TvnWriteLog(V4LOG_ERROR, "%s get %s failed,buflen insufficenit,token len %d,buffer len %d", name.c_str(), what,
                    static_cast<int>(text.size()), len);
        return V4_E_BUFFER_INSUFFICIENT;
    }
    memcpy(out, text.data(), text.size());
    // Clearing the whole rest ends the text and removes what a longer, earlier token left in the
    // buffer.
    memset(out + text.size(), 0, static_cast<size_t>(len) - text.size());
    return 0;
}

}  // namespace

UasAuthServer::UasAuthServer(AuthServerInfo* info) : IAuthServer(info)
{
    m_nAuthEvent = -1;
    memset(m_szCode, 0, sizeof(m_szCode));
}

UasAuthServer::~UasAuthServer()
{
    StopCheckTokenExpireTimer();
    // No tick runs after the stop, so nothing refills the token behind this clear.
    ClearToken();
    // OPENSSL_cleanse is not optimised away, as a memset on memory about to die may be.
    OPENSSL_cleanse(m_szCode, sizeof(m_szCode));
}

int UasAuthServer::GetAuthUrl(char* szUrl, int length)
{
    std::string connectText;
    int ret = MakeUasAuthUrl(this, szUrl, length, "UasAuthServer", connectText);
    if (ret == V4_E_CONNECT_GATEWAY_FAIL) setErrorInfo(connectText.c_str(), ret);
    return ret;
}

void UasAuthServer::KeepToken(const neb::CJsonObject& authResult)
{
    std::string token, expire;
    bool hasToken = authResult.Get("identifyToken", token);
    bool hasExpire = authResult.Get("idTokenExpireTime", expire);
    std::lock_guard<std::mutex> g(m_tokenLock);
    if (hasToken) {
        WipeText(m_token);
        // The swap leaves the old, already wiped text in the local, so no second copy of the new
        // token stays behind.
        m_token.swap(token);
    }
    if (hasExpire) m_tokenExpireTime = expire;
}

void UasAuthServer::ClearToken()
{
    std::lock_guard<std::mutex> g(m_tokenLock);
    WipeText(m_token);
    m_tokenExpireTime.clear();
}

int UasAuthServer::DoLogin(IAuthMethodPTR& authMethod)
{
    if (!authMethod) {
        setErrorInfo("参数错误", V4_E_PARAMETER_INVALID);
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_INFO, "Uas Login to server:%s", server_name().c_str());
    if (m_AuthStatus == E_SVR_AS_AUTHED) {
        TvnWriteLog(V4LOG_ERROR, "Uas server %s has logined", server_name().c_str());
        // A fixed text: the kept token is a credential.
        setErrorInfo(v4_err_desp(V4_E_QUILLGATE_HAS_LOGINED).c_str(), V4_E_QUILLGATE_HAS_LOGINED);
        return V4_E_QUILLGATE_HAS_LOGINED;
    }
    int ret = authMethod->VerifyCredential();
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s: VerifyCredential failed, err code %d ", "DoLogin", ret);
        setErrorInfo(authMethod->m_ErrorBuf, m_ErrorNo);
        return ret;
    }
    ret = authMethod->DoAuth(this);
    // Copied on success too, so an error left by an earlier attempt is replaced by the method's 0.
    setErrorInfo(authMethod->m_ErrorBuf, authMethod->m_ErrorNo);
    if (authMethod->m_ErrorNo == 0) {
        auto* uas = dynamic_cast<CUasAuthMethod*>(authMethod.get());
        neb::CJsonObject result;
        // A method of another type has no authResult to offer and leaves the token as it was.
        // Storing comes before the timer starts, so a tick finds the expiry it has to check.
        if (uas != nullptr && result.Parse(uas->m_authResult)) KeepToken(result);
        StartCheckTokenExpireTimer();
        UpdateAuthEvent(AS_LOGIN_SUCCESS, "");
    }
    SetAuthMethod(authMethod);
    return ret;
}

// A session that is not logged in counts as logged out and gives 0. Without an address the result
// is -1 and the token and timer stay, since SetUnAuth is not reached.
int UasAuthServer::DoLogout(bool)
{
    const std::string name = server_name();
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    TvnWriteLog(V4LOG_INFO, "UAS %s logout begin!", name.c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    int result = 0;
    if (m_AuthStatus != E_SVR_AS_AUTHED) {
        TvnWriteLog(V4LOG_INFO, "%s is not authed", tostring().c_str());
    } else {
        char url[kUasUrlRoom] = {0};
        if (GetAuthUrl(url, sizeof(url)) != 0) {
            result = -1;
        } else {
            neb::CJsonObject request;
            AddUasTarget(request, "logout", url);
            SUasReply reply;
            // The reply is not read: the local token and timer go whether or not the server
            // answered.
            UasIdentityCall(request, reply);
            SetUnAuth();
        }
    }
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    TvnWriteLog(V4LOG_INFO, "UAS %s logout end!", name.c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    return result;
}

// One lock covers both copies, so token and expiry belong together even while a tick replaces
// them. The token may already be copied when the expiry does not fit, so after -7 neither buffer
// should be used.
int UasAuthServer::GetToken(char* token, int& len, char* tokenExpireTime, int& expireLen)
{
    std::lock_guard<std::mutex> g(m_tokenLock);
    const std::string name = server_name();
    int ret = CopyOut(m_token, token, len, "token", name);
    if (ret != 0) return ret;
    return CopyOut(m_tokenExpireTime, tokenExpireTime, expireLen, "tokenExpireTime", name);
}

int UasAuthServer::ChangePwd(stChangePwd& changePwd)
{
    if (!GetCurServer()) {
        TvnWriteLog(V4LOG_ERROR, "Get Server Addr Error");
        setErrorInfo("连接服务器失败", V4_E_CONNECT_GATEWAY_FAIL);
        return -1;
    }
    char url[kUasUrlRoom] = {0};
    int ret = GetAuthUrl(url, sizeof(url));
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "Change Pwd Get Auth Url Fail");
        return ret;
    }
    neb::CJsonObject request;
    request.AddEmptySubObject("authParam");
    request["authParam"].Add("account", std::string(changePwd.szName));
    request["authParam"].Add("oldpassword", std::string(changePwd.szOldPwd));
    request["authParam"].Add("newpassword", std::string(changePwd.szNewPwd));
    request["authParam"].Add("userType", 1);
    request["authParam"].Add("serverType", 1);
    AddUasTarget(request, "changePwd", url);
    SUasReply reply;
    UasIdentityCall(request, reply);
    if (reply.received) {
        // Called for success as well: errcode 0 maps to success, which m_ErrorNo then carries to
        // the check below.
        DealUasErrResult(&reply.text[0]);
    } else {
        setErrorInfo(v4_err_desp(V4_E_UAS_COMMON_ERROR).c_str(), V4_E_UAS_COMMON_ERROR);
    }
    int result = m_ErrorNo;
    // Success drops the kept token and its refresh timer, so a session opened with the old
    // password is not renewed.
    if (result == 0) SetUnAuth();
    return result;
}

void UasAuthServer::DealUasErrResult(char* pErrJson)
{
    neb::CJsonObject reply;
    int errcode = 0;
    std::string msg;
    int mapped = UasReadReply(pErrJson, reply, errcode, msg);
    TvnWriteLog(V4LOG_ERROR, "UasAuthServer, recv errcode:%d", errcode);
    setErrorInfo(msg.c_str(), mapped);
}

std::string UasAuthServer::GetOauth2Code(const std::string& request)
{
    neb::CJsonObject caller;
    // A text that is not JSON leaves the four fields empty, and the request still goes out with
    // them.
    if (!caller.Parse(request)) caller.Clear();
    std::string clientId, redirectUri, requestUri, state;
    caller.Get("ClientId", clientId);
    caller.Get("RedirectUri", redirectUri);
    caller.Get("RequestUri", requestUri);
    caller.Get("State", state);
    char url[kUasUrlRoom] = {0};
    if (GetAuthUrl(url, sizeof(url)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "Uas GetOauth2Code Get Auth Url Fail");
        return std::string();
    }
    {
        std::lock_guard<std::mutex> g(m_tokenLock);
        // Cleared before the exchange, so a failure returns an empty text and not the previous
        // code. The lock ends with this block because GetOauth2CodeResult takes the same
        // non-recursive mutex.
        memset(m_szCode, 0, sizeof(m_szCode));
    }
    neb::CJsonObject ask;
    ask.AddEmptySubObject("authParam");
    ask["authParam"].Add("client_id", clientId);
    ask["authParam"].Add("redirect_uri", redirectUri);
    ask["authParam"].Add("request_uri", requestUri);
    ask["authParam"].Add("state", state);
    AddUasTarget(ask, "getCode", url);
    SUasReply reply;
    UasIdentityCall(ask, reply);
    if (reply.received) {
        GetOauth2CodeResult(reply.text.c_str());
    } else {
        setErrorInfo(v4_err_desp(V4_E_UAS_COMMON_ERROR).c_str(), V4_E_UAS_COMMON_ERROR);
    }
    std::lock_guard<std::mutex> g(m_tokenLock);
    return std::string(m_szCode);
}

void UasAuthServer::GetOauth2CodeResult(const char* pResult)
{
    neb::CJsonObject reply;
    int errcode = 0;
    std::string msg;
    int mapped = UasReadReply(pResult, reply, errcode, msg);
    TvnWriteLog(V4LOG_ERROR, "Uas Get OAuth2 Code End, recv errcode:%d", errcode);
    if (mapped != 0) {
        setErrorInfo(msg.c_str(), mapped);
        return;
    }
    // Replaces an error number left by an earlier call, which would otherwise make this success
    // look like a failure.
    m_ErrorNo = 0;
    neb::CJsonObject authResult;
    std::string code;
    if (reply.Get("authResult", authResult)) authResult.Get("code", code);
    std::lock_guard<std::mutex> g(m_tokenLock);
    snprintf(m_szCode, sizeof(m_szCode), "%s", code.c_str());
}

time_t UasAuthServer::StrToDatetime(const std::string& str)
{
    struct tm t = {};
    if (sscanf(str.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec) != 6)
        return static_cast<time_t>(-1);
    // struct tm counts years from 1900 and months from 0: "2027-01-01 08:00:00" becomes tm_year
    // 127 and tm_mon 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // Daylight saving as the zone has it at that date: forcing it off puts
    // a summer expiry an hour late.
    t.tm_isdst = -1;
    return mktime(&t);
}

int UasAuthServer::CheckToken() { return CheckTokenAt(time(nullptr)); }

// Gives 0 when no refresh is due and also after an exchange that brought nothing; a failed address
// lookup returns its own error. It runs inside a timer tick, so it must not stop the timer:
// Unregister would wait for a lock this same thread holds.
int UasAuthServer::CheckTokenAt(time_t now)
{
    std::string expireText, token;
    {
        std::lock_guard<std::mutex> g(m_tokenLock);
        expireText = m_tokenExpireTime;
        // Working on copies keeps m_tokenLock free during the exchange and lets KeepToken take it
        // when the reply is stored.
        token = m_token;
    }
    time_t expire = StrToDatetime(expireText);
    if (expire == static_cast<time_t>(-1)) {
        TvnWriteLog(V4LOG_ERROR, "%s token expire time unreadable: \"%s\", not refreshed", tostring().c_str(),
                    expireText.c_str());
        WipeText(token);
        return 0;
    }
    double remaining = difftime(expire, now);
    // With an expiry of 08:00:00, a check at 03:59:59 sees 14401 seconds and leaves the token
    // alone; from 04:00:00 (14400) to 08:00:00 (0) it asks for a new one, and after that no more.
    // At one check per 1800 seconds the window has room for about eight tries, so a later tick can
    // make up for a failed refresh.
    if (remaining < 0 || remaining > kRefreshWindowSeconds) {
        WipeText(token);
        return 0;
    }
    char url[kUasUrlRoom] = {0};
    int ret = GetAuthUrl(url, sizeof(url));
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "Check Token Get Auth Url Fail");
        WipeText(token);
        return ret;
    }
    neb::CJsonObject request;
    request.AddEmptySubObject("authParam");
    request["authParam"].Add("idtoken", token);
    WipeText(token);
    AddUasTarget(request, "refreshToken", url);
    SUasReply reply;
    UasIdentityCall(request, reply);
    if (reply.received) UpdateToken(reply.text.c_str());
    return 0;
}

// A reply that does not parse or carries an error changes nothing: the old token and expiry stay,
// and a later tick tries again while the window lasts.
void UasAuthServer::UpdateToken(const char* pResult)
{
    neb::CJsonObject reply;
    if (pResult == nullptr || !reply.Parse(pResult)) return;
    int errcode = 0;
    if (UasReplyError(reply, errcode) != 0) return;
    neb::CJsonObject authResult;
    if (reply.Get("authResult", authResult)) KeepToken(authResult);
}

int UasAuthServer::StartCheckTokenExpireTimer()
{
    // A new login's timer replaces the old one.
    StopCheckTokenExpireTimer();
    // Registered before the event is set up, since the key goes into it as the callback's
    // argument; a failed add has to undo this below.
    uintptr_t key = uastimers::Register(this);
    ep_event_st* ev = ep_event_new();
    char name[64];
    snprintf(name, sizeof(name), "%s's check token expire timer", tostring().c_str());
    ev->setName(name);
    ep_event_assign(ev, -1, EventPoll::EVENT_TIMEOUT | EventPoll::EVENT_PERSIST, CheckTokenTimeout,
                    reinterpret_cast<void*>(key));
    timeval tv = {kCheckIntervalSeconds, 0};
    ep_event_set_timeout(ev, tv);
    if (ep_event_add(ev, nullptr) != 0) {
        TvnWriteLog(V4LOG_ERROR, "UAS Server add token expire timer failed");
        // The loop did not take this event, so it is freed directly; one that was added is only
        // marked, as in StopCheckTokenExpireTimer.
        ep_event_free(ev);
        uastimers::Unregister(key);
        return -1;
    }
    std::lock_guard<std::mutex> g(m_timerLock);
    m_pCheckTokenExpireTimer = ev;
    m_timerKey = key;
    return 0;
}

int UasAuthServer::StopCheckTokenExpireTimer()
{
    ep_event_st* ev;
    uintptr_t key;
    {
        std::lock_guard<std::mutex> g(m_timerLock);
        ev = m_pCheckTokenExpireTimer;
        key = m_timerKey;
        // Taking both fields out under the lock makes a second stop do nothing, and lets the wait
        // in Unregister run without m_timerLock.
        m_pCheckTokenExpireTimer = nullptr;
        m_timerKey = 0;
    }
    // Marked only: the loop frees a deleted event at once, so nothing here
    // reads it after the mark (ep_event_del still reads its socket then).
    if (ev != nullptr) ev->setDelete();
    if (key != 0) uastimers::Unregister(key);
    return 0;
}

void UasAuthServer::SetUnAuth()
{
    ClearToken();
    StopCheckTokenExpireTimer();
}

int CheckTokenTimeout(ep_event_st*, int, int, void* arg)
{
    // The pointer carries a registry key and must not be dereferenced; keys start at 1, so null
    // stands for no timer.
    if (arg != nullptr) uastimers::RunTick(reinterpret_cast<uintptr_t>(arg));
    return 0;
}

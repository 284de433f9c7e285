/*
 * Answers two portal queries, the user's profile and the application list, each with a pair of
 * requests in a fixed order: the first fetches a credential and the second presents it.
 * GetUserInfo passes its JWT through the session store, while GetAppUserList keeps its cookie in
 * the object. A step that fails leaves its text in m_error, and its code ends verify. The profile
 * fills the answer and, once its required members have been read, the store's certificate-request
 * subject.
 */
#include "UserPortalAuth.h"

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"
#include "RequestInfo.h"
#include "TokenAuthent.h"

int ProfileSubject(cJSON* profile, _REQUEST_INFO_st_& subject, std::string& err)
{
    // Clears what the caller's subject held: an absent name or email is skipped below and would
    // otherwise keep its old value.
    subject = _REQUEST_INFO_st_();
    if (const char* v = JsonString(profile, "name")) subject.strCommonName = v;
    subject.strCountryName = "中国";
    cJSON* orgList = JsonMember(profile, "orgList");
    if (orgList == nullptr) {
        err = "服务器错误：服务器 没有返回 orgList.";
        return -102;
    }
    // An empty list passes with 0 and leaves the organisation fields empty. One item without an
    // orgName fails the whole profile, even after good ones; items A then B leave B in all four
    // fields.
    int n = cJSON_GetArraySize(orgList);
    for (int i = 0; i < n; ++i) {
        cJSON* item = cJSON_GetArrayItem(orgList, i);
        const char* org = item != nullptr ? JsonString(item, "orgName") : nullptr;
        if (org == nullptr) {
            err = item == nullptr ? "服务器错误：获取orgList item失败" : "服务器错误：获取orgList type失败";
            return -31;
        }
        // One organisation name stands for every level; the last item wins.
        subject.strDepartName = subject.strProvinceName = subject.strCityName = subject.strOrganizeName = org;
    }
    if (const char* v = JsonString(profile, "email")) subject.strEmail = v;
    return 0;
}

GetUserInfo::~GetUserInfo() { WipeText(m_idToken); }

int GetUserInfo::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* idToken = JsonString(authParam, "idtoken");
    if (idToken == nullptr) return Fail(-1, "参数错误：没有找到用户名idtoken");
    m_idToken = idToken;
    return 0;
}

int GetUserInfo::verify(IdentityAuthentResult& result)
{
    // The JWT goes first because the profile request reads it back from the store.
    int rc = GetJwtToken();
    return rc != 0 ? rc : GetUserInformation(result);
}

int GetUserInfo::GetJwtToken()
{
    std::string jwt;
    int rc = ExchangeForJwt(getServerUrl(), m_idToken, nullptr, jwt, m_error);
    if (rc == 0) IdentityAuthentFactory::Instance()->SetJwtToken(jwt);
    return rc;
}

int GetUserInfo::GetUserInformation(IdentityAuthentResult& result)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    std::string sid = store->getSid();
    if (sid.empty()) return Fail(-1, "参数错误：uuid 为空");
    std::string body;
    int rc = SendRequest(getServerUrl() + "/portal/getUserInfo?sid=" + sid,
                         {"GET", {{"Authorization", store->getJwtToken()}}}, body, nullptr, m_error);
    return rc != 0 ? rc : readProfile(body, result);
}

int GetUserInfo::readProfile(const std::string& body, IdentityAuthentResult& result)
{
    SReply reply;
    int rc = ParseObject(body, reply, m_error);
    if (rc != 0) return rc;
    const char* message = JsonString(reply.root, "resultMsg");
    if (message == nullptr) return Fail(-102, "服务器错误：服务器没有返回resultMsg");
    result.setAuthMessage(message);
    // Presence is checked before form: a missing errCode gives -102, a present but malformed one
    // gives kBadNumberCode.
    cJSON* errCode = JsonMember(reply.root, "errCode");
    if (errCode == nullptr) return Fail(-102, "服务器错误：服务器获取用户信息失败.");
    // The server's refusal is carried by the answer; the profile is still read.
    int code = 0;
    if (JsonIntOf(reply.root, "errCode", code) == EJsonInt::kMalformed) return Fail(kBadNumberCode, kTextBadNumber);
    if (code != 0) result.SetErrCode(code);

    // From here to state, a missing member leaves its field of the result unset. The variable
    // number serves two members, and each setter runs only when its own read succeeded.
    if (const char* v = JsonString(reply.root, "userAccount")) result.setUserAccount(v);
    int number = 0;
    if (JsonInt(reply.root, "gender", number)) result.setGender(number);
    if (const char* v = JsonString(reply.root, "phone")) result.setPhoneNum(v);
    if (const char* v = JsonString(reply.root, "position")) result.setTitles(v);
    if (const char* v = JsonString(reply.root, "grade")) result.setRank(v);
    if (const char* v = JsonString(reply.root, "secretlevel")) result.setSecretLevel(v);
    if (JsonInt(reply.root, "state", number)) result.setAccountStatus(number);
    _REQUEST_INFO_st_ subject;
    // A failure here leaves the result half filled, but RunOperation then answers from m_error and
    // drops the result.
    rc = ProfileSubject(reply.root, subject, m_error);
    if (rc != 0) return rc;
    result.setName(subject.strCommonName);
    result.setOrganizationName(subject.strOrganizeName);
    result.setEmail(subject.strEmail);
    IdentityAuthentFactory::Instance()->SetRequestInfo(subject);
    return 0;
}

int GetAppUserList::verify(IdentityAuthentResult& result)
{
    int rc = GetUserSession();
    return rc != 0 ? rc : GetAppList(result);
}

int GetAppUserList::GetUserSession()
{
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("GET");
    request.SetHeadField("User-Agent", kUserIdentity);
    request.SetHeadField("X-Real-IP", getServerUrl().c_str());
    int rc = RunExchange(getServerUrl() + "/uaslogin?sid=" + getParam("sid"), request, response, body, nullptr,
                         m_error);
    if (rc != 0) return rc;
    // Any status will do: only the cookie matters.
    m_cookie = SetCookieOf(response);
    // Keeps the name=value pair alone: "JSESSIONID=a; Path=/" becomes "JSESSIONID=a". Without a
    // semicolon find gives npos and the text stays whole.
    m_cookie = m_cookie.substr(0, m_cookie.find(';'));
    return 0;
}

int GetAppUserList::GetAppList(IdentityAuthentResult& result)
{
    std::string body;
    int rc = SendRequest(getServerUrl() + "/portal/getAuthAppList?sid=" + getParam("sid"),
                         {"GET", {{"Cookie", m_cookie}, {"user-agent", kUserIdentity}, {"X-Real-IP", getServerUrl()}}},
                         body, nullptr, m_error);
    if (rc == 0) result.setAppUserList(body);
    return rc;
}

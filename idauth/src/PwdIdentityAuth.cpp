/*
 * Runs the account and password login and provides the preparation that other password logins
 * reuse. CheckPasswordLogin looks only at local state; PreparePasswordLogin then fetches the
 * user's salts, adds a client salt and computes the cipher into the caller's SPasswordSalts.
 * pwdVerify sends those values as a form and hands the reply to ReadLoginReply. The session store
 * must already hold salt1 and salt2 from an earlier step, since nothing here obtains them.
 */
#include "PwdIdentityAuth.h"

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"

int CheckPasswordLogin(IdentityAuthent& provider, std::string& err)
{
    if (provider.getServerUrl().empty()) {
        err = "参数错误：服务器URL不能为空.";
        return -1;
    }
    if (provider.getParam("Account").empty() || provider.getParam("Password").empty()) {
        err = "参数错误：用户名或者密码不能为空.";
        return -1;
    }
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    // The two salt messages differ only in their dots: two for a missing salt1, one for a missing
    // salt2.
    if (store->GetSalt1().empty()) {
        err = "获取盐失败..";
        return -1;
    }
    if (store->GetSalt2().empty()) {
        err = "获取盐失败.";
        return -1;
    }
    return 0;
}

int PreparePasswordLogin(IdentityAuthent& provider, SPasswordSalts& salts, std::string& err)
{
    int rc = CheckPasswordLogin(provider, err);
    if (rc == 0) rc = FetchUserSalts(provider.getServerUrl(), provider.getParam("Account"), salts, err);
    // The client salt has to exist before the cipher is made, because the second hash stage takes
    // it in. On any failure the later steps are skipped and salts may stay partly filled.
    if (rc == 0) rc = MakeClientSalt(salts.clientSalt, err);
    if (rc == 0) {
        std::string password = provider.getParam("Password");
        rc = MakePasswordCipher(provider.getParam("Account"), password, salts, err);
        WipeText(password);
    }
    return rc;
}

int PwdIdentityAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* account = JsonString(authParam, "account");
    if (account == nullptr) return Fail(-1, "参数错误：没有找到用户名account");
    const char* password = JsonString(authParam, "password");
    if (password == nullptr) return Fail(-1, "参数错误：没有找到密码password");
    cJSON* userType = JsonMember(authParam, "userType");
    if (userType == nullptr) return Fail(-1, "参数错误：没有找到密码userType");
    setParam("Account", account);
    setParam("Password", password);
    m_userType = static_cast<int>(static_cast<int64>(userType->valueint));
    return 0;
}

int PwdIdentityAuth::verify(IdentityAuthentResult& result)
{
    // pwdVerify reads m_salts, so it may run only after this has returned 0.
    int rc = PreparePasswordLogin(*this, m_salts, m_error);
    return rc == 0 ? pwdVerify(result) : rc;
}

int PwdIdentityAuth::pwdVerify(IdentityAuthentResult& result)
{
    std::string url = getServerUrl() + "/webauth/uaslogin";
    CHttpRequestHead request;
    CHttpResponseHead response;
    request.SetMethod("POST");
    request.SetHeadField("Content-Type", "application/x-www-form-urlencoded");
    request.SetHeadField("user-agent", kUserIdentity);
    request.SetHeadField("X-Real-IP", getServerUrl().c_str());
    request.SetHeadField("authToken", "");
    request.SetHeadField("authEntityType", "app");
    // Returns the cookie kept with the user's salts, so the login goes out in the same server
    // session as the salt request.
    if (!m_salts.cookie.empty()) request.SetHeadField("Cookie", m_salts.cookie.c_str());
    // Base64 can hold '+', which a form decoder turns into a space, so the client salt must be
    // percent-encoded to match the one inside the cipher.
    std::string form = "sid=" + m_salts.loginSid + "&type=pwd&userAccount=" + HttpEncodeText(getParam("Account")) +
                       "&clientSalt=" + HttpEncodeText(m_salts.clientSalt) +
                       "&signData=" + HttpEncodeText(m_salts.cipher);
    std::string body;
    int rc = RunExchange(url, request, response, body, form.c_str(), m_error);
    WipeText(form);
    if (rc == 0) rc = StatusLongForm(url, response, body, m_error);
    if (rc != 0) return rc;
    static const SLoginReplyForm kForm = {-102, "服务器错误：服务器没有返回msg", "服务器错误：服务器没有返回idToken", true,
                                          true};
    return ReadLoginReply(body, response, getServerUrl(), result, kForm, m_error);
}

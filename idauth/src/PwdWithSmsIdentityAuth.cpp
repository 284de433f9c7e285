/*
 * Runs a login in two calls, with an SMS code in between. The first call builds the password
 * cipher, asks the server to send the code and leaves the sid, client salt and cipher in the
 * session store. The second sends those stored values again with the code and reads the login
 * reply. The store links the calls, so the second may come from a new object but needs a first
 * call in the same session.
 */
#include "PwdWithSmsIdentityAuth.h"

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"
#include "PwdIdentityAuth.h"

PwdWithSmsIdentityAuth::~PwdWithSmsIdentityAuth() { WipeText(m_smsCode); }

int PwdWithSmsIdentityAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* account = JsonString(authParam, "account");
    if (account == nullptr) return Fail(-1, "参数错误：没有找到用户名account");
    const char* password = JsonString(authParam, "password");
    if (password == nullptr) return Fail(-1, "参数错误：没有找到密码password");
    setParam("Account", account);
    setParam("Password", password);
    // With neither userType nor code, m_firstStep keeps its value, which is true in a new object.
    if (cJSON* userType = JsonMember(authParam, "userType")) {
        m_userType = static_cast<int>(static_cast<int64>(userType->valueint));
        m_firstStep = true;
    }
    // Read last: a request with both runs the second step.
    if (const char* code = JsonString(authParam, "code")) {
        m_smsCode = code;
        m_firstStep = false;
    }
    return 0;
}

int PwdWithSmsIdentityAuth::verify(IdentityAuthentResult& result)
{
    // Runs for both steps, so the second call must bring account and password again, although its
    // cipher comes from the store.
    int rc = CheckPasswordLogin(*this, m_error);
    if (rc != 0) return rc;
    if (!m_firstStep) return pwdWithSmsVerify(result);
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    rc = FetchUserSalts(getServerUrl(), getParam("Account"), m_salts, m_error);
    if (rc == 0) {
        // Must be stored before sendMessage, because StepQuery takes the sid from the store and
        // not from m_salts.
        store->setSmsSid(m_salts.loginSid);
        rc = MakeClientSalt(m_salts.clientSalt, m_error);
    }
    if (rc == 0) {
        // The stored salt and the stored cipher belong together: the cipher was hashed with this
        // salt, so replacing one alone would make the second step's query inconsistent.
        store->setClientSalt(m_salts.clientSalt);
        std::string password = getParam("Password");
        rc = MakePasswordCipher(getParam("Account"), password, m_salts, m_error);
        WipeText(password);
    }
    if (rc == 0) {
        store->setSignData(m_salts.cipher);
        rc = sendMessage(result);
    }
    return rc;
}

std::string PwdWithSmsIdentityAuth::StepQuery(const std::string& signData, const std::string& clientSalt)
{
    // The sid comes from the store in both steps, while cipher and salt are passed in: from
    // m_salts in the first step, from the store in the second.
    return "?sid=" + HttpEncodeText(IdentityAuthentFactory::Instance()->getSmsSid()) + "&authType=" +
           HttpEncodeText("pwdsms") + "&userAccount=" + HttpEncodeText(getParam("Account")) + "&signdata=" +
           HttpEncodeText(signData) + "&clientSalt=" + HttpEncodeText(clientSalt);
}

int PwdWithSmsIdentityAuth::sendMessage(IdentityAuthentResult& result)
{
    std::string url = getServerUrl() + "/appAuth/uias/comBinaGetSmsCode" + StepQuery(m_salts.cipher, m_salts.clientSalt);
    SRequest spec{"POST", {{"Content-Type", "application/json"}}, "", true};
    if (!m_salts.cookie.empty()) spec.fields.emplace_back("Cookie", m_salts.cookie);
    std::string body;
    SReply reply;
    int rc = SendRequest(url, spec, body, &reply, m_error);
    if (rc != 0) return rc;
    const char* msg = JsonString(reply.root, "msg");
    int code = 0;
    rc = ReadCode(reply.root, "code", code, -102, "服务器错误：服务器没有返回code", m_error);
    if (rc != 0) return rc;
    // A refusal fails the call here: code 7 with a message returns through Fail(7, msg), and a
    // fixed text stands in when there is no message.
    if (code != 0) return Fail(code, msg != nullptr ? msg : "服务器错误：服务器没有返回msg");
    result.SetErrCode(0);
    if (msg != nullptr) result.setAuthMessage(msg);
    // Reached only on code 0. The flags tell the caller that this answer ends the first step, not
    // the login.
    result.setPwdWithSmsFirstStep(true);
    result.setFirstStep(true);
    return 0;
}

int PwdWithSmsIdentityAuth::pwdWithSmsVerify(IdentityAuthentResult& result)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    std::string url = getServerUrl() + "/appAuth/uias/comBinaAuthBySmsAndPwd" +
                      StepQuery(store->getSignData(), store->getClientSalt()) + "&smsRnd=" + HttpEncodeText(m_smsCode);
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("POST");
    request.SetHeadField("Content-Type", "application/json");
    request.SetHeadField("authEntityType", "app");
    int rc = RunExchange(url, request, response, body, "", m_error);
    if (rc == 0) rc = StatusLongForm(url, response, body, m_error);
    // Holds the SMS code and the cipher, so it is wiped on success and failure alike, once
    // StatusLongForm no longer needs it.
    WipeText(url);
    if (rc != 0) return rc;
    SLoginReplyForm form = {-102, "服务器错误：服务器没有返回msg", "服务器错误：服务器没有返回idToken", true, false};
    form.msgOptional = true;
    return ReadLoginReply(body, response, getServerUrl(), result, form, m_error);
}

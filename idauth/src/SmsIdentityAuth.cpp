/*
 * Logs in by an SMS code in two calls, and checks an SMS code for a password reset. The first call
 * posts the phone number and keeps the number and the returned sid in the IdentityAuthentFactory
 * singleton; the second reads both back and posts them with the code, so it can run on another
 * object. The send step therefore has to succeed before the login. The reset check takes the phone
 * number from the same store, but its sid comes from getSid, not getSmsSid.
 */
#include "SmsIdentityAuth.h"

#include <TvnLog.h>

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"

namespace {

// The area the send step's encoded phone number had to fit.
const size_t kMaxEncodedPhone = 1023;

}  // namespace

SmsIdentityAuth::~SmsIdentityAuth() { WipeText(m_smsCode); }

int SmsIdentityAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    // When phone and code are both given the code wins: the number is still stored, but m_sendStep
    // ends up false and verify logs in.
    if (const char* phone = JsonString(authParam, "phone")) {
        m_sendStep = true;
        m_phone = phone;
        IdentityAuthentFactory::Instance()->setPhoneNum(m_phone);
    }
    if (const char* code = JsonString(authParam, "code")) {
        m_sendStep = false;
        m_smsCode = code;
    }
    if (cJSON* userType = JsonMember(authParam, "userType")) {
        m_userType = static_cast<int>(static_cast<int64>(userType->valueint));
    }
    // One of the two is enough, and an empty string counts as missing.
    if (m_smsCode.empty() && m_phone.empty()) return Fail(-1, "参数错误：没有找到手机号或短信验证码");
    return 0;
}

int SmsIdentityAuth::verify(IdentityAuthentResult& result)
{
    if (getServerUrl().empty()) return Fail(-1, "参数错误：服务器URL不能为空.");
    return m_sendStep ? sendMessage(result) : smsVerify(result);
}

int SmsIdentityAuth::sendMessage(IdentityAuthentResult& result)
{
    std::string phone = HttpEncodeText(m_phone);
    // The limit applies to the encoded text, where a character can take three: "+" becomes "%2B".
    if (phone.size() > kMaxEncodedPhone) return Fail(-1, "参数错误：手机号过长");
    std::string url = getServerUrl() + "/webauth/smsauth/sendmsg";
    const std::string form = "&phoneNum=" + phone + "&authType=sms";
    std::string body;
    SReply reply;
    int rc = SendRequest(url, {"POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, form.c_str(), true},
                         body, &reply, m_error);
    if (rc != 0) return rc;
    const char* msg = JsonString(reply.root, "msg");
    if (msg == nullptr) return Fail(-100, "服务器错误：服务器没有返回msg");
    // Set before the code is read, so the server's text reaches the caller for a refused send as
    // well.
    result.setAuthMessage(msg);
    int code = 0;
    rc = ReadCode(reply.root, "code", code, -100, "服务器错误：服务器没有返回errCode", m_error);
    if (rc != 0) return rc;
    if (code != 0) return Fail(code, msg);
    result.SetErrCode(0);
    cJSON* data = JsonMember(reply.root, "data");
    if (data == nullptr) return Fail(-100, "服务器错误：服务器没有返回data");
    const char* sid = JsonString(data, "sid");
    if (sid == nullptr) return Fail(-100, "服务器错误：服务器没有返回sid");
    // Reached only with code 0 and a sid in the reply, so a failed send does not replace the sid
    // in the store.
    IdentityAuthentFactory::Instance()->setSmsSid(sid);
    result.setFirstStep(true);
    return 0;
}

int SmsIdentityAuth::smsVerify(IdentityAuthentResult& result)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    std::string url = getServerUrl() + "/webauth/uaslogin";
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("POST");
    request.SetHeadField("Content-Type", "application/x-www-form-urlencoded");
    request.SetHeadField("authEntityType", "app");
    // Number and sid come from the store because the send step ran in an earlier call.
    std::string form = "phoneNum=" + HttpEncodeText(store->getPhoneNum()) + "&type=sms&smsRnd=" +
                       HttpEncodeText(m_smsCode) + "&sid=" + HttpEncodeText(store->getSmsSid());
    int rc = RunExchange(url, request, response, body, form.c_str(), m_error);
    // The form holds the SMS code, so it is wiped before any of the returns below.
    WipeText(form);
    if (rc == 0) rc = StatusShortForm(response, m_error);
    if (rc != 0) return rc;
    static const SLoginReplyForm kForm = {-102, "服务器错误：服务器没有返回msg", "服务器错误：服务器没有返回idToken", true,
                                          false};
    rc = ReadLoginReply(body, response, getServerUrl(), result, kForm, m_error);
    // On an error the first-step mark is not touched here.
    if (rc == 0) result.setFirstStep(false);
    return rc;
}

SmsCodeAuthent::~SmsCodeAuthent() { WipeText(m_smsCode); }

int SmsCodeAuthent::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    cJSON* userType = JsonMember(authParam, "userType");
    if (userType == nullptr) return Fail(-1, "参数错误：没有找到account");
    const char* code = JsonString(authParam, "phoneCode");
    if (code == nullptr) return Fail(-1, "参数错误：没有找到code");
    // Assigned only once both members were found, so a failed parse leaves the object as it was.
    m_userType = static_cast<int>(static_cast<int64>(userType->valueint));
    m_smsCode = code;
    return 0;
}

int SmsCodeAuthent::SmsVerifyCode(IdentityAuthentResult& result)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    const std::string path = getServerUrl() + "/webauth/smsauth/verify";
    std::string url = path + "?phoneNum=" + HttpEncodeText(store->getPhoneNum()) + "&authType=resetpwd&smsRnd=" +
                      HttpEncodeText(m_smsCode) + "&sid=" + HttpEncodeText(store->getSid());
    // The query holds the code and the sid: only the path is logged.
    TvnWriteLog(V4LOG_INFO, "URL TAC_UAS_SMS_CODE_AUTH %s", path.c_str());
    std::string body;
    SReply reply;
    int rc = SendRequest(url, {"POST", {}, ""}, body, &reply, m_error);
    WipeText(url);
    if (rc != 0) return rc;
    int code = 0;
    rc = ReadCode(reply.root, "code", code, -100, "服务器错误：服务器没有返回errCode", m_error);
    if (rc != 0) return rc;
    // A server code of 7 becomes -1 with a fixed text, yet the method returns 0: the check was
    // made, and its outcome is in result.
    result.SetErrCode(code == 0 ? 0 : -1);
    result.setAuthMessage(code == 0 ? "短信验证码验证成功" : "短信验证码验证失败");
    return 0;
}

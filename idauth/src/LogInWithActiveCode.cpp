/*
 * Logs a user in with a phone number and an activation code. parseParam must succeed first, since
 * LogSystem builds its form from the two members without checking them; ReadLoginReply then turns
 * the reply into the result.
 */
#include "LogInWithActiveCode.h"

#include "ExchangeSteps.h"

LogInWithActiveCode::~LogInWithActiveCode() { WipeText(m_activeCode); }

int LogInWithActiveCode::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* phone = JsonString(authParam, "phone");
    if (phone == nullptr) return Fail(-1, "参数错误：没有找到手机号phone");
    m_phone = phone;
    const char* code = JsonString(authParam, "activeCode");
    // m_phone is already set at this point, so a failed parse can leave the object half filled.
    if (code == nullptr) return Fail(-1, "参数错误：没有找到激活码activeCode");
    m_activeCode = code;
    return 0;
}

int LogInWithActiveCode::LogSystem(IdentityAuthentResult& result)
{
    std::string url = getServerUrl() + "/webauth/uaslogin";
    CHttpRequestHead request;
    CHttpResponseHead response;
    request.SetMethod("POST");
    request.SetHeadField("Content-Type", "application/x-www-form-urlencoded");
    // Encoded so that a value holding "&" or "=" stays one field.
    std::string form = "type=activation&phoneNum=" + HttpEncodeText(m_phone) + "&smsRnd=" + HttpEncodeText(m_activeCode);
    std::string body;
    int rc = RunExchange(url, request, response, body, form.c_str(), m_error);
    // The form holds the activation code, so it is wiped right after sending and ahead of the
    // early return below.
    WipeText(form);
    if (rc == 0) rc = StatusLongForm(url, response, body, m_error);
    if (rc != 0) return rc;
    static const SLoginReplyForm kForm = {-102, "服务器错误：服务器没有返回msg", "服务器错误：服务器没有返回idToken", true,
                                          true};
    return ReadLoginReply(body, response, getServerUrl(), result, kForm, m_error);
}

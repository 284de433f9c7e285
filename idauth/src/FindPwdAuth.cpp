/*
 * Makes the two requests of a password recovery, which share their state through the factory.
 * FindPwdAuth asks for an account's phone number with the image code and the stored sid.
 * FindPwdAuthent has the SMS sent to a given phone number under the stored sid and session, and
 * then stores the sid of the reply. In both, parseParam fills the members first, SendRequest
 * yields a JSON object, and "data" is read only once the code is 0.
 */
#include "FindPwdAuth.h"

#include <TvnLog.h>

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"

int FindPwdAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* account = JsonString(authParam, "account");
    if (account == nullptr) return Fail(-1, "参数错误：没有找到account");
    const char* imageCode = JsonString(authParam, "imageCode");
    if (imageCode == nullptr) return Fail(-1, "参数错误：没有找到code");
    // Stored only after both members were found, so a failed parse leaves the earlier pair
    // together.
    m_account = account;
    m_imageCode = imageCode;
    return 0;
}

int FindPwdAuth::findPwd(IdentityAuthentResult& result)
{
    const std::string path = getServerUrl() + "/webauth/findPwd";
    std::string url = path + "?account=" + HttpEncodeText(m_account) + "&code=" + HttpEncodeText(m_imageCode) +
                      "&userType=intranet&sid=" + HttpEncodeText(IdentityAuthentFactory::Instance()->getSid());
    // The query holds the account, the image code and the sid.
    TvnWriteLog(V4LOG_INFO, "URL TAC_UAS_FIND_PWD %s", path.c_str());
    std::string body;
    SReply reply;
    int rc = SendRequest(url, {"GET", {{"Content-Type", "application/json"}}}, body, &reply, m_error);
    if (rc != 0) return rc;
    int code = 0;
    rc = ReadCode(reply.root, "code", code, -100, "服务器错误：服务器没有返回authCode", m_error);
    if (rc != 0) return rc;
    const char* msg = JsonString(reply.root, "msg");
    if (msg == nullptr) return Fail(-100, "服务器错误：服务器没有返回authMsg");
    result.setAuthMessage(msg);
    // A refusal never reads as success, whatever its number.
    if (code != 0) return Fail(code, msg);
    result.SetErrCode(0);
    // A reply without "data" is not caught separately: JsonString gets the null and has to report
    // it as a missing phone. The result already says 0 by then, so the return value carries this
    // failure.
    const char* phone = JsonString(JsonMember(reply.root, "data"), "phone");
    if (phone == nullptr) return Fail(-100, "服务器错误：服务器没有返回code");
    result.setPhoneCode(phone);
    return 0;
}

int FindPwdAuthent::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* phone = JsonString(authParam, "phone");
    if (phone == nullptr) return Fail(-1, "参数错误：没有找到idtoken");
    m_phone = phone;
    // The number is shared at parse time, before any request, and stays in the factory even if the
    // sending fails later.
    IdentityAuthentFactory::Instance()->setPhoneNum(m_phone);
    return 0;
}

int FindPwdAuthent::SendVerifyCode(IdentityAuthentResult& result)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    const std::string path = getServerUrl() + "/webauth/smsauth/sendrestpwdmsg";
    std::string url = path + "?sid=" + HttpEncodeText(store->getSid()) + "&phoneNum=" + HttpEncodeText(m_phone);
    TvnWriteLog(V4LOG_INFO, "URL TAC_UAS_SEND_CODE %s", path.c_str());
    std::string body;
    SReply reply;
    // The values travel in the query. The body is an empty text and not null, because null would
    // mean that no body is posted.
    int rc = SendRequest(url, {"POST", {{"Cookie", store->getSession()}}, ""}, body, &reply, m_error);
    if (rc != 0) return rc;
    const char* msg = JsonString(reply.root, "msg");
    if (msg == nullptr) return Fail(-100, "服务器错误：服务器没有返回 msg");
    result.setAuthMessage(msg);
    int code = 0;
    rc = ReadCode(reply.root, "code", code, -100, "服务器错误：服务器没有返回code", m_error);
    if (rc != 0) return rc;
    // A refusal ends here, before the sid is touched, so the store keeps the earlier one. An
    // accepted reply without a sid also keeps it and still returns 0.
    if (code != 0) return Fail(code, msg);
    result.SetErrCode(0);
    // From here on the recovery runs under the sid the server handed over.
    if (const char* sid = JsonString(JsonMember(reply.root, "data"), "sid")) store->setSid(sid);
    return 0;
}

/*
 * Submits a user's name, identity number and face image for certification, and reads which kinds
 * of certification the server asks for. Each class makes one request with the sid parameter in its
 * URL, then checks the HTTP status before it parses the JSON. The server's code is stored in the
 * result and does not by itself fail the call; a missing member does. ReadTexts walks the two
 * lists of the policy reply and passes each text to a setter.
 */
#include "RealNameAuth.h"

#include <TvnLog.h>

#include "ExchangeSteps.h"

namespace {

// The server's code as a 32-bit value (a number that does not fit reads as
// a refusal, never as 0).
// Each element's text through store; -31 with err when one is not a text.
template <class Store>
int ReadTexts(cJSON* list, Store store, const char* itemError, std::string& err)
{
    // An empty list gives 0 and succeeds without calling store.
    int n = cJSON_GetArraySize(list);
    for (int i = 0; i < n; ++i) {
        cJSON* item = cJSON_GetArrayItem(list, i);
        // cJSON keeps flags above the low byte of type, such as 256 for a reference, so the mask
        // is needed before comparing.
        if (item == nullptr || (item->type & 0xff) != JSON_STRING || item->valuestring == nullptr) {
            err = itemError;
            // Elements before the bad one have already been stored: when the third is not a text,
            // the first two stay in the result.
            return -31;
        }
        store(item->valuestring);
    }
    return 0;
}

}  // namespace

int RealNameIdentityAuth::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* userName = JsonString(authParam, "username");
    if (userName == nullptr) return Fail(-1, "参数错误：没有找到 username");
    const char* identityNo = JsonString(authParam, "identityNo");
    if (identityNo == nullptr) return Fail(-1, "参数错误：没有找到 identityNo");
    const char* image = JsonString(authParam, "image");
    if (image == nullptr) return Fail(-1, "参数错误：没有找到 image");
    m_userName = userName;
    m_identityNo = identityNo;
    m_image = image;
    return 0;
}

int RealNameIdentityAuth::verify(IdentityAuthentResult& result)
{
    if (getServerUrl().empty()) return Fail(-1, "参数错误：服务器URL不能为空.");
    return RealNameVerify(result);
}

int RealNameIdentityAuth::RealNameVerify(IdentityAuthentResult& result)
{
    // Each value encoded whole: a face image is far longer than a fixed buffer.
    std::string form = "Image=" + HttpEncodeText(m_image);
    // Without a user name the identity number is left out too, and the form is the image alone:
    // "Image=..." instead of "userName=...&IdCard=...&Image=...".
    if (!m_userName.empty()) {
        form = "userName=" + HttpEncodeText(m_userName) + "&IdCard=" + HttpEncodeText(m_identityNo) + "&" + form;
    }
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("POST");
    request.SetHeadField("Content-Type", "application/x-www-form-urlencoded");
    int rc = RunExchange(getServerUrl() + "/webauth/register/imageCertification?sid=" + getParam("sid"), request,
                         response, body, form.c_str(), m_error);
    // The form repeats the identity number and the image, so it is cleared before either outcome
    // is handled.
    WipeText(form);
    if (rc != 0) return rc;
    // The status is compared as text, so another success status such as 201 is refused with -12 as
    // well.
    if (std::string(response.GetStatusCode()) != "200") {
        return Fail(-12, std::string("服务器错误") + response.GetStatusCode());
    }
    SReply reply;
    rc = ParseObject(body, reply, m_error);
    if (rc != 0) return rc;
    int code = 0;
    rc = ReadCode(reply.root, "code", code, -102, "服务器错误：服务器没有返回errCode", m_error);
    if (rc != 0) return rc;
    // Stored before the message is looked for, so a reply without msg returns -102 but still
    // leaves the server's code in the result.
    result.SetErrCode(code);
    const char* msg = JsonString(reply.root, "msg");
    if (msg == nullptr) return Fail(-102, "服务器错误：服务器没有返回resultMsg");
    result.setAuthMessage(msg);
    return 0;
}

int QueryIdentityAuth::getRegisterPolicy(IdentityAuthentResult& result)
{
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("GET");
    int rc = RunExchange(getServerUrl() + "/webauth/register/imageCertificationStatus?sid=" + getParam("sid"), request,
                         response, body, nullptr, m_error);
    if (rc != 0) {
        // Only a failed exchange is logged; later errors are left in m_error for the caller.
        TvnWriteLog(20000, "Error : %s", m_error.c_str());
        return rc;
    }
    rc = StatusShortForm(response, m_error);
    if (rc != 0) return rc;
    m_cookie = SetCookieOf(response);
    return readPolicy(body, result);
}

int QueryIdentityAuth::readPolicy(const std::string& body, IdentityAuthentResult& result)
{
    SReply reply;
    int rc = ParseObject(body, reply, m_error);
    if (rc != 0) return rc;
    int code = 0;
    rc = ReadCode(reply.root, "code", code, -102, "服务器错误：服务器没有返回 code", m_error);
    if (rc != 0) return rc;
    result.SetErrCode(code);
    if (const char* msg = JsonString(reply.root, "msg")) result.setAuthMessage(msg);
    // Presence and text are tested apart: a missing member ends the call, while one that gives no
    // text merely leaves the value unset and reading goes on.
    cJSON* should = JsonMember(reply.root, "shouldCertification");
    if (should == nullptr) return Fail(-102, "服务器错误：服务器没有返回shouldCertification");
    if (const char* v = JsonString(reply.root, "shouldCertification")) result.SetShowedCertification(v);
    cJSON* list = JsonMember(reply.root, "certificationSelections");
    if (list == nullptr) return Fail(-102, "服务器错误：服务器没有返回certificationSelections");
    // The setter runs once per element, in list order, so it receives single values and not the
    // whole list.
    rc = ReadTexts(list, [&](const char* v) { result.SetIdCertifications(v); },
                   "服务器错误：获取pIdCertifications item失败", m_error);
    // A bad element here ends the call before the image list is read, with the code, the message
    // and the earlier elements already in the result.
    if (rc != 0) return rc;
    list = JsonMember(reply.root, "imageCertificationSelections");
    if (list == nullptr) return Fail(-102, "服务器错误：服务器没有返回idImageCertifications");
    return ReadTexts(list, [&](const char* v) { result.SetIdImageCertifications(v); },
                     "服务器错误：获取ImageCertifications item失败", m_error);
}

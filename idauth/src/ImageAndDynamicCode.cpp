/*
 * Fetches the two codes a login form needs: a picture, handed on as Base64 text, and a dynamic
 * code for the logged-in user. Both go through RunExchange and a status check before the body is
 * looked at. The picture request carries the stored sid and may renew the stored session cookie,
 * while the dynamic code depends on an idToken already being in the shared factory.
 */
#include "ImageAndDynamicCode.h"

#include <Base64.h>

#include <vector>

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"

int GetImageCodeAuthent::getImageCode(IdentityAuthentResult& result)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("GET");
    request.SetHeadField("Content-Type", "image/jpeg");
    std::string url = getServerUrl() + "/webauth/image/getimagecode?sid=" + store->getSid();
    int rc = RunExchange(url, request, response, body, nullptr, m_error);
    if (rc == 0) rc = StatusShortForm(response, m_error);
    if (rc != 0) return rc;
    std::string cookie = SetCookieOf(response);
    // Keeps just the name and value, without the attributes: "a=b; Path=/" is stored as "a=b".
    // Without a semicolon find gives npos and substr keeps the whole text. A reply with no cookie
    // leaves the stored one alone.
    if (!cookie.empty()) store->SetSessionStr(cookie.substr(0, cookie.find(';')));
    // The whole picture, whatever its size.
    std::vector<char> encoded(static_cast<size_t>(Base64EncodeBufferSize(static_cast<int>(body.size()))));
    int encodedLen = 0;
    // An empty body is tested first, so the encoder is not called for it, and the length of 0
    // yields an empty image text.
    if (body.empty() || EncodeBase64(body.data(), static_cast<int>(body.size()), encoded.data(),
                                     static_cast<int>(encoded.size()), &encodedLen) != 1) {
        encodedLen = 0;
    }
    result.setImageCode(std::string(encoded.data(), static_cast<size_t>(encodedLen)));
    // An empty picture is told through the result's code of -1, while the method still returns 0.
    if (body.empty()) {
        result.SetErrCode(-1);
        result.setAuthMessage("获取图形验证码失败");
    } else {
        result.SetErrCode(0);
        result.setAuthMessage("获取图形验证码成功");
    }
    return 0;
}

int GetDynamicCode::GetCode(IdentityAuthentResult& result)
{
    std::string idToken = IdentityAuthentFactory::Instance()->GetIdToken();
    if (idToken.empty()) return Fail(-1, "参数错误：idtoken 为空");
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    request.SetMethod("POST");
    request.SetHeadField("idToken", idToken.c_str());
    int rc = RunExchange(getServerUrl() + "/appAuth/uas/generPhoneDnmToken", request, response, body, nullptr,
                         m_error);
    // The token is wiped before the outcome is examined, so failed exchanges are covered as well.
    WipeText(idToken);
    if (rc == 0) rc = StatusShortForm(response, m_error);
    if (rc == 0) rc = readCode(body, result);
    WipeText(body);
    return rc;
}

int GetDynamicCode::readCode(const std::string& body, IdentityAuthentResult& result)
{
    SReply reply;
    int rc = ParseObject(body, reply, m_error);
    if (rc != 0) return rc;
    cJSON* inner = JsonMember(reply.root, "result");
    if (inner == nullptr) return Fail(-102, "服务器错误：服务器返回 result 失败.");
    int code = 0;
    rc = ReadCode(inner, "code", code, -102, "服务器错误：服务器返回 code 失败.", m_error);
    if (rc != 0) return rc;
    const char* message = JsonString(inner, "message");
    if (message == nullptr) return Fail(-102, "服务器错误：服务器返回 message 失败.");
    // Stored before the code is judged, so the server's wording is in the result even when it
    // refuses.
    result.setAuthMessage(message);
    if (code != 0) return Fail(code, message);
    const char* dynamicCode = JsonString(inner, "phoneDnmCode");
    if (dynamicCode == nullptr) return Fail(-102, "服务器错误：服务器返回 phoneDnmCode 失败.");
    result.SetErrCode(0);
    result.SetdynamicCode(dynamicCode);
    return 0;
}

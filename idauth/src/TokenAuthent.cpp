/*
 * Sends the idToken to the server's token endpoints and turns the JSON replies into results and
 * error codes. parseParam has to store the token first; the operation then posts it, parses the
 * reply and stops at the first non-zero code. The posting and the JWT trade are free functions, so
 * they also work without a provider object. The refresh and check replies carry their code inside
 * "result", while the JWT reply has code, msg and data at the top level.
 */
#include "TokenAuthent.h"

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"

namespace {

// "result" and its "code"; -102 with the text of the missing one.
int ResultCode(SReply& reply, cJSON*& inner, int& code, std::string& err)
{
    inner = JsonMember(reply.root, "result");
    if (inner == nullptr) {
        err = "服务器错误：服务器没有返回result";
        return -102;
    }
    return ReadCode(inner, "code", code, -102, "服务器错误：服务器没有返回code", err);
}

}  // namespace

CTokenProvider::~CTokenProvider() { WipeText(m_idToken); }

int CTokenProvider::parseParam(cJSON* authParam)
{
    if (authParam == nullptr) return Fail(-1, "参数错误：解析口令认证参数失败");
    const char* idToken = JsonString(authParam, "idtoken");
    if (idToken == nullptr) return Fail(-1, "参数错误：没有找到idtoken");
    m_idToken = idToken;
    return 0;
}

int PostWithIdToken(const std::string& url, const std::string& idToken, bool withJwt, std::string& body,
                    std::string& err)
{
    CHttpRequestHead request;
    CHttpResponseHead response;
    request.SetMethod("POST");
    request.SetHeadField("idToken", idToken.c_str());
    request.SetHeadField("Content-Type", "application/x-www-form-urlencoded");
    // The JWT is asked from the factory for each request and not kept here, so a replaced one
    // needs no update in the providers.
    if (withJwt) request.SetHeadField("Authorization", IdentityAuthentFactory::Instance()->getJwtToken().c_str());
    int rc = RunExchange(url, request, response, body, "", err);
    // The status is looked at only after the exchange itself returned 0, so a failed exchange
    // keeps its own code and text.
    if (rc == 0) rc = StatusLongForm(url, response, body, err);
    return rc;
}

int ExchangeForJwt(const std::string& baseUrl, const std::string& idToken, IdentityAuthentResult* result,
                   std::string& jwt, std::string& err)
{
    std::string body;
    SReply reply;
    int rc = PostWithIdToken(baseUrl + "/appAuth/uas/exchangeToken", idToken, true, body, err);
    if (rc == 0) rc = ParseObject(body, reply, err);
    if (rc != 0) return rc;
    const char* msg = JsonString(reply.root, "msg");
    if (msg == nullptr) {
        err = "服务器错误：服务器没有返回msg";
        return -102;
    }
    // The message is stored before the code is judged, so a refusal also reaches the caller with
    // the server's text.
    if (result != nullptr) result->setAuthMessage(msg);
    int code = 0;
    rc = ReadCode(reply.root, "code", code, -102, "服务器错误：服务器没有返回code", err);
    if (rc != 0) return rc;
    // A refusal returns the server's own code with msg as the error text; -102 stands for a reply
    // that lacks a field.
    if (code != 0) {
        err = msg;
        return code;
    }
    if (result != nullptr) result->SetErrCode(0);
    const char* data = JsonString(reply.root, "data");
    if (data == nullptr) {
        err = "服务器错误：服务器没有返回data";
        return -102;
    }
    // jwt is written only in this last step, so after a failure the caller's string is unchanged.
    jwt = data;
    return 0;
}

int CTokenProvider::Exchange(const std::string& path, bool withJwt, std::string& body)
{
    return PostWithIdToken(getServerUrl() + path, m_idToken, withJwt, body, m_error);
}

int RefreshTokenAuthent::RefreshTokenAuth(IdentityAuthentResult& result)
{
    std::string body;
    SReply reply;
    int rc = Exchange("/appAuth/uas/refreshToken", true, body);
    if (rc == 0) rc = ParseObject(body, reply, m_error);
    cJSON* inner = nullptr;
    int code = 0;
    if (rc == 0) rc = ResultCode(reply, inner, code, m_error);
    if (rc != 0) return rc;
    const char* message = JsonString(inner, "message");
    if (message == nullptr) return Fail(-102, "服务器错误：服务器没有返回 message");
    result.setAuthMessage(message);
    if (code != 0) return Fail(code, message);
    result.SetErrCode(0);
    const char* idToken = JsonString(inner, "idToken");
    if (idToken == nullptr) return Fail(-102, "服务器错误：服务器没有返回 idToken");
    return TakeIdToken(idToken, result, true, m_error);
}

int RefreshJwtTokenAuthent::RefreshJwtTokenAuth(IdentityAuthentResult& result)
{
    std::string jwt;
    int rc = ExchangeForJwt(getServerUrl(), m_idToken, &result, jwt, m_error);
    if (rc != 0) return rc;
    // The factory gets the JWT for later Authorization headers, and result hands the same one to
    // the caller.
    IdentityAuthentFactory::Instance()->SetJwtToken(jwt);
    result.setJwtToken(jwt);
    return 0;
}

int TokenVerifyAuthent::VerifyToken(IdentityAuthentResult& result)
{
    std::string body;
    SReply reply;
    int rc = Exchange("/appAuth/uas/checkIdToken?sid=" + getParam("sid"), false, body);
    if (rc == 0) rc = ParseObject(body, reply, m_error);
    cJSON* inner = nullptr;
    int code = 0;
    if (rc == 0) rc = ResultCode(reply, inner, code, m_error);
    if (rc != 0) return rc;
    // The verdict travels as data: a refused token is an answer.
    result.SetErrCode(code);
    const char* message = JsonString(inner, "message");
    if (message == nullptr) return Fail(-102, "服务器错误：服务器没有返回 message");
    result.setAuthMessage(message);
    // 0 means that the check took place, not that the token is good: a server code of 5 gives
    // error code 5 in result and still returns 0 here.
    return 0;
}

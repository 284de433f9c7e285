/*
 * Carries requests to the identity server and takes the replies apart. SendRequest chains the
 * transfer, the status check and, when asked, the JSON parsing, each run only if the one before
 * gave 0. ParseEnvelope checks salt replies and ReadLoginReply checks login replies; the latter
 * ends in TakeIdToken, which writes the token and its payload fields to both the caller's result
 * and the shared factory. Callers must go by the return code, since result and factory are filled
 * step by step and not rolled back.
 */
#include "ExchangeSteps.h"

#include <Base64.h>

#include <cstring>

#include "CUrlUtil.h"
#include "IdentityAuthent.h"
#include "IdentityAuthentFactory.h"
#include "IdentityAuthentResult.h"

const char* const kTextConnectFailed = "服务器错误：连接服务器失败";
const char* const kTextBadJson = "服务器错误：解析服务器返回JSON失败";
const char* const kUserIdentity = "1234567812345678";

namespace {

// The decoded payload must fit the 1,024-byte buffer with its terminator.
const size_t kMaxPayload = 1023;

}  // namespace

int RunExchange(const std::string& url, CHttpRequestHead& request, CHttpResponseHead& response, std::string& body,
                const char* postData, std::string& err)
{
    if (CUrlHTTPClient(url, request, response, body, postData) != 0) {
        err = kTextConnectFailed;
        return -10;
    }
    return 0;
}

int StatusShortForm(const CHttpResponseHead& response, std::string& err)
{
    // The status is compared as text and nothing but 200 passes. A redirect fails here too, so a
    // caller that needs a 302 has to run the transfer itself.
    if (strcmp(response.GetStatusCode(), "200") == 0) return 0;
    err = std::string("服务器返回码错误 错误码") + response.GetStatusCode();
    return -12;
}

int StatusLongForm(const std::string& url, const CHttpResponseHead& response, const std::string& body,
                   std::string& err)
{
    if (strcmp(response.GetStatusCode(), "200") == 0) return 0;
    err = "服务器错误：URL:" + url + " 错误描述：" + response.GetStatusCode() + " " + response.GetReadon() +
          "错误返回：" + body;
    return -12;
}

// reply must be fresh: root is overwritten without freeing an earlier tree. A tree that is refused
// stays in reply and is released by its destructor.
int ParseObject(const std::string& body, SReply& reply, std::string& err)
{
    reply.root = cJSON_Parse(body.c_str());
    // cJSON keeps flags above the low byte of type, hence the mask. An array or a bare number is
    // valid JSON but is refused here.
    if (reply.root == nullptr || (reply.root->type & 0xff) != JSON_OBJECT) {
        err = kTextBadJson;
        return -12;
    }
    return 0;
}

int SendRequest(const std::string& url, const SRequest& spec, std::string& body, SReply* reply, std::string& err,
                CHttpResponseHead* responseOut)
{
    CHttpRequestHead request;
    CHttpResponseHead local;
    // With responseOut the caller can read the headers after the call, even when the status check
    // or the parsing failed.
    CHttpResponseHead& response = responseOut != nullptr ? *responseOut : local;
    request.SetMethod(spec.method);
    for (const auto& f : spec.fields) request.SetHeadField(f.first, f.second.c_str());
    int rc = RunExchange(url, request, response, body, spec.postData, err);
    if (rc == 0) rc = spec.longStatus ? StatusLongForm(url, response, body, err) : StatusShortForm(response, err);
    if (rc == 0 && reply != nullptr) rc = ParseObject(body, *reply, err);
    return rc;
}

// code is the caller's number for a refusal or a missing member. With code -100, a reply of msg
// "x" and code 5 returns -100 with err "x"; the 5 is dropped. A body that is no object still gives
// -12, and a malformed number gives kBadNumberCode.
int ParseEnvelope(const std::string& body, SReply& reply, int code, std::string& err)
{
    int rc = ParseObject(body, reply, err);
    if (rc != 0) return rc;
    const char* msg = JsonString(reply.root, "msg");
    if (msg == nullptr) {
        err = "服务器错误：服务器没有返回msg";
        return code;
    }
    int value = 0;
    EJsonInt read = JsonIntOf(reply.root, "code", value);
    if (read == EJsonInt::kMalformed) {
        err = kTextBadNumber;
        return kBadNumberCode;
    }
    if (read == EJsonInt::kMissing || value != 0) {
        err = msg;
        return code;
    }
    // data points into the tree of root, so it is never freed by itself and is valid only as long
    // as reply lives.
    reply.data = JsonMember(reply.root, "data");
    if (reply.data == nullptr) {
        err = "服务器错误：服务器没有返回data";
        return code;
    }
    return 0;
}

std::string SetCookieOf(const CHttpResponseHead& response)
{
    const char* v = response.GetHeadField("Set-Cookie");
    return v ? v : "";
}

// Each character of delimiters separates on its own, and runs of them count as one: "a..b" gives
// "a" and "b". Pieces are appended, so out keeps what it held before.
void split(const std::string& text, std::vector<std::string>& out, const std::string& delimiters)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(delimiters, pos);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        pos = end;
    }
}

std::string IdTokenPayload(const std::string& idToken)
{
    std::vector<std::string> pieces;
    split(idToken, pieces, ".");
    if (pieces.size() < 2) return std::string();
    std::string text;
    for (char c : pieces[1]) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
        if (c != '=') text += c;
    }
    // Base64 without padding never leaves a remainder of 1. The size test is a rough one made
    // before decoding: 1,364 characters hold exactly 1,023 bytes, yet up to 1,371 pass, and the
    // check on n below settles it.
    if (text.size() % 4 == 1 || text.size() / 4 * 3 > kMaxPayload + 3) return std::string();
    while (text.size() % 4 != 0) text += '=';
    // The size is computed after padding: six characters are padded to eight, hold four bytes, and
    // get a buffer of 8 / 4 * 3 + 1 = 7.
    std::vector<char> out(text.size() / 4 * 3 + 1, '\0');
    int n = 0;
    if (DecodeBase64(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), &n) != 1 ||
        n <= 0 || static_cast<size_t>(n) > kMaxPayload) {
        return std::string();
    }
    // The payload ends at its first zero byte.
    return std::string(out.data(), strnlen(out.data(), static_cast<size_t>(n)));
}

int TakeIdToken(const char* idToken, IdentityAuthentResult& result, bool storeExpiry, std::string& err)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    // The token is stored before its payload is read, so a -12 from here on leaves the new token
    // in both places.
    result.setIdToken(idToken);
    store->SetIdToken(idToken);
    SReply payload;
    std::string payloadText = IdTokenPayload(idToken);
    if (payloadText.empty() || ParseObject(payloadText, payload, err) != 0) {
        // Set for both cases, because an empty payload skips ParseObject and would leave err
        // without a text.
        err = kTextBadJson;
        return -12;
    }
    const char* sub = JsonString(payload.root, "sub");
    if (sub == nullptr) {
        err = "token 解析获取 uuid 失败.";
        return -12;
    }
    store->SetUuid(sub);
    result.SetUuid(sub);
    const char* exp = JsonString(payload.root, "exp");
    if (exp == nullptr) {
        err = "token 解析获取过期时间失败.";
        return -12;
    }
    result.setExpireTime(exp);
    if (storeExpiry) store->SetTokenExpireTime(exp);
    return 0;
}

int ReadLoginReply(const std::string& body, const CHttpResponseHead& response, const std::string& serverUrl,
                   IdentityAuthentResult& result, const SLoginReplyForm& form, std::string& err)
{
    SReply reply;
    int rc = ParseObject(body, reply, err);
    if (rc != 0) return rc;
    const char* msg = JsonString(reply.root, "msg");
    if (msg == nullptr && !form.msgOptional) {
        err = form.msgMissing;
        return form.missingCode;
    }
    // Set before the code is judged, so the text of a refusal reaches the result as well.
    if (msg != nullptr) result.setAuthMessage(msg);
    int code = 0;
    rc = ReadCode(reply.root, "code", code, form.missingCode, "服务器错误：服务器没有返回errCode", err);
    if (rc != 0) return rc;
    if (code != 0) {
        // A refusal told with an empty text would reach the user as a blank.
        err = msg != nullptr && *msg != '\0' ? msg : form.msgMissing;
        return code;
    }
    // This only says that the server accepted. Missing data or a bad token still fails below, so
    // the return value decides and not this code.
    result.SetErrCode(0);
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    const char* jwt = response.GetHeadField("Authorization");
    if (jwt != nullptr) store->SetJwtToken(jwt);
    cJSON* data = JsonMember(reply.root, "data");
    if (data == nullptr) {
        err = "服务器错误：服务器没有返回data";
        return form.missingCode;
    }
    // The last-login fields are optional: an absent one leaves the result as it was and does not
    // fail the login.
    if (const char* v = JsonString(data, "lastLoginTime")) result.setLastLoginTime(v);
    if (const char* v = JsonString(data, "lastLoginIp")) result.setLastLoginIp(v);
    if (const char* v = JsonString(data, "lastLoginTerminal")) result.setLastLoginDevice(v);
    const char* idToken = JsonString(data, "idToken");
    if (idToken == nullptr) {
        err = form.idTokenMissing;
        return form.missingCode;
    }
    rc = TakeIdToken(idToken, result, form.storeExpiry, err);
    if (rc != 0) return rc;
    // Done last, so the address is recorded only after a login whose token could be read in full.
    if (form.setOnlineCertUrl) store->setOnlineCertUrl(serverUrl);
    return 0;
}

// The steps most requests to the identity server share: transport, status
// check, reply envelope, token capture and the idToken payload.
#ifndef IDAUTH_EXCHANGESTEPS_H
#define IDAUTH_EXCHANGESTEPS_H

#include <cJSON.h>

#include <string>
#include <utility>
#include <vector>

#include "HTTPProtocol.h"

class IdentityAuthentResult;

// A parsed reply; owns the tree.
struct SReply {
    cJSON* root = nullptr;
    cJSON* data = nullptr;
    SReply() = default;
    SReply(const SReply&) = delete;
    SReply& operator=(const SReply&) = delete;
    ~SReply() { cJSON_Delete(root); }
};

extern const char* const kTextConnectFailed;  // "服务器错误：连接服务器失败"
extern const char* const kTextBadJson;        // "服务器错误：解析服务器返回JSON失败"
extern const char* const kUserIdentity;       // the default signer identity of GM/T 0009

// The transfer: -10 with the connection text when it fails.
int RunExchange(const std::string& url, CHttpRequestHead& request, CHttpResponseHead& response, std::string& body,
                const char* postData, std::string& err);
// Status other than "200": -12 with the short or the long text.
int StatusShortForm(const CHttpResponseHead& response, std::string& err);
int StatusLongForm(const std::string& url, const CHttpResponseHead& response, const std::string& body,
                   std::string& err);
// Parses body into reply.root (-12 unless a JSON object).
int ParseObject(const std::string& body, SReply& reply, std::string& err);

// One request as the operations make it: the method and header fields in
// order, the body to post (null: none), then the transfer, the status check
// in its short or long form and, with reply given, the reply's JSON object.
struct SRequest {
    const char* method;
    std::vector<std::pair<const char*, std::string>> fields;
    const char* postData = nullptr;
    bool longStatus = false;
};
int SendRequest(const std::string& url, const SRequest& spec, std::string& body, SReply* reply, std::string& err,
                CHttpResponseHead* responseOut = nullptr);
// The salt replies: "msg" a string, "code" present and 0, "data" present;
// failures give code with the texts of the salt exchanges.
int ParseEnvelope(const std::string& body, SReply& reply, int code, std::string& err);
// The Set-Cookie value, or empty.
std::string SetCookieOf(const CHttpResponseHead& response);

// The pieces between "." (empty pieces skipped).
void split(const std::string& text, std::vector<std::string>& out, const std::string& delimiters);
// The JSON payload of an idToken, decoded from Base64 or base64url, padded
// or not. Empty when the token has no payload piece or it is too long.
std::string IdTokenPayload(const std::string& idToken);

// How a login reply is read: the code of a missing member, its texts, and
// what the login stores.
struct SLoginReplyForm {
    int missingCode;
    const char* msgMissing;
    const char* idTokenMissing;
    bool storeExpiry;
    bool setOnlineCertUrl;
    // A reply may leave out "msg" unless it refuses.
    bool msgOptional = false;
};
// Stores a new idToken (result, then session) and its payload's "sub" and
// "exp" texts; -12 with err when the payload lacks them.
int TakeIdToken(const char* idToken, IdentityAuthentResult& result, bool storeExpiry, std::string& err);
// Reads a login reply (msg, code, Authorization, data, idToken, payload).
// 0, the server's non-zero code, or a negative code with err set.
int ReadLoginReply(const std::string& body, const CHttpResponseHead& response, const std::string& serverUrl,
                   IdentityAuthentResult& result, const SLoginReplyForm& form, std::string& err);

#endif

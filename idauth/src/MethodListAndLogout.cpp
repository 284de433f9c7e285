/*
 * Asks the server which login methods it supports, and ends a session. Both operations alter the
 * shared factory afterwards: listing clears just the sid, logout clears the sid, tokens, salts and
 * uuid. A caller that needs the sid kept uses fetchMethods instead of getAuthMethod.
 */
#include "MethodListAndLogout.h"

#include "ExchangeSteps.h"
#include "IdentityAuthentFactory.h"
#include "TvnCryptoUtility.h"

int GetAuthIdentityMethod::getAuthMethod(IdentityAuthentResult& result)
{
    int rc = fetchMethods(result);
    // Whatever the outcome, the next operation starts a fresh salt exchange.
    IdentityAuthentFactory::Instance()->setSid("");
    return rc;
}

int GetAuthIdentityMethod::fetchMethods(IdentityAuthentResult& result)
{
    std::string body;
    int rc = SendRequest(getServerUrl() + "/webauth/authMethods", {"GET", {}}, body, nullptr, m_error);
    if (rc == 0) rc = readMethods(body, result);
    return rc;
}

int GetAuthIdentityMethod::readMethods(const std::string& body, IdentityAuthentResult& result)
{
    SReply reply;
    int rc = ParseObject(body, reply, m_error);
    if (rc != 0) return rc;
    int code = 0;
    // Any value other than a malformed number is taken, a non-number as 0.
    EJsonInt read = JsonIntOf(reply.root, "errCode", code);
    if (read == EJsonInt::kMalformed) return Fail(kBadNumberCode, kTextBadNumber);
    // Both tests are needed: a member that is present but not a number also reads as missing, and
    // it is let through with code still 0.
    if (read == EJsonInt::kMissing && JsonMember(reply.root, "errCode") == nullptr) {
        return Fail(-12, "服务器错误：服务器没有返回errCode");
    }
    // A non-zero code is recorded but does not stop the reading: errCode 5 with a valid list
    // returns 0 and leaves 5 in the result.
    if (code != 0) result.SetErrCode(code);
    const char* authType = JsonString(reply.root, "authType");
    // Goes into the result only; m_listed holds just the types from the list.
    if (authType != nullptr) result.SetSuportAuthMethods(authType);
    cJSON* list = JsonMember(reply.root, "suportAuthMethods");
    if (list == nullptr) return Fail(-31, "服务器错误：服务器没有返回SuportAuthMethods");
    int n = cJSON_GetArraySize(list);
    for (int i = 0; i < n; ++i) {
        cJSON* item = cJSON_GetArrayItem(list, i);
        if (item == nullptr) return Fail(-31, "服务器错误：获取AuthMethods item失败");
        const char* type = JsonString(item, "type");
        // Entries before the bad one stay in both lists, so after a failure they may hold a
        // partial answer.
        if (type == nullptr) return Fail(-31, "服务器错误：获取AuthMethods type失败");
        result.SetSuportAuthMethods(type);
        m_listed.push_back(type);
    }
    return 0;
}

int LogOutAuthentIdentify::LogOutAuthent(IdentityAuthentResult& result)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    CHttpRequestHead request;
    CHttpResponseHead response;
    std::string body;
    std::string ignored;
    request.SetMethod("GET");
    request.SetHeadField("Authorization", store->getJwtToken().c_str());
    // The server's verdict does not matter: the session ends here anyway.
    (void)RunExchange(getServerUrl() + "/uaslogout", request, response, body, nullptr, ignored);
    // Cleared only after the exchange, because the logout request sends the stored token as its
    // Authorization header.
    store->setSid("");
    store->SetJwtToken("");
    store->SetSalt1("");
    store->SetSalt2("");
    store->SetIdToken("");
    store->SetUuid("");
    CTvnCryptoUtility::Instance()->Logout();
    result.SetErrCode(0);
    result.setAuthMessage("success");
    return 0;
}

/*
 * Turns a test's request into a call of TvnUasIdentifyAuth and reads members out of the JSON
 * answer, against a server process started anew for each test. The library's session store,
 * transfer limits and cancel state outlive a single test, so SetUp resets the store and the
 * limits, and TearDown lifts a cancel that a test left behind.
 */
#include "IdAuthFixture.h"

#include <TvnUasSdk.h>
#include <cJSON.h>

#include <cstdlib>

#include "CUrlUtil.h"
#include "IdentityAuthentFactory.h"
#include "TvnCryptoUtility.h"

namespace idtest {

const char* const kScenario = R"({
  "session": {"salt1": "s1", "salt2": "s2", "sid": "sid-1", "publicKey": "04ab"},
  "users": {"alice": {"password": "Secret#1", "userSalt": "us-alice", "salt1": "a1", "salt2": "a2", "sid": "login-sid"},
            "bob smith": {"password": "pw", "userSalt": "us-bob", "salt1": "b1", "salt2": "b2", "sid": "bob-sid"}},
  "token": {"sub": "uuid-alice", "exp": "2027-01-01 08:00:00", "encoding": "base64url", "jwt": "Bearer jwt-1"}
})";

std::string WithScenario(const std::string& members)
{
    cJSON* base = cJSON_Parse(kScenario);
    cJSON* extra = cJSON_Parse(("{" + members + "}").c_str());
    // Moves the first child of extra into base until extra is empty. Members are swapped whole,
    // not merged: giving "users" with alice alone also removes bob smith.
    while (extra != nullptr && extra->child != nullptr) {
        std::string name = extra->child->string;
        cJSON* item = cJSON_DetachItemFromObject(extra, name.c_str());
        cJSON_DeleteItemFromObject(base, name.c_str());
        cJSON_AddItemToObject(base, name.c_str(), item);
    }
    char* text = cJSON_PrintUnformatted(base);
    std::string out = text ? text : "";
    free(text);
    cJSON_Delete(base);
    cJSON_Delete(extra);
    return out;
}

std::string SAnswer::Member(const std::string& path) const
{
    cJSON* root = cJSON_Parse(text.c_str());
    cJSON* item = root;
    size_t start = 0;
    while (item != nullptr && start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        item = (item->type & 0xff) == JSON_OBJECT ? cJSON_GetObjectItem(item, name.c_str()) : nullptr;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::string value = item && item->valuestring ? item->valuestring : "<none>";
    cJSON_Delete(root);
    return value;
}

long long SAnswer::Code() const
{
    cJSON* root = cJSON_Parse(text.c_str());
    cJSON* code = root ? cJSON_GetObjectItem(root, "errcode") : nullptr;
    // 123456789 stands for "no errcode", so an unreadable answer cannot pass for the success code
    // 0.
    long long v = code ? static_cast<long long>(static_cast<int64>(code->valueint)) : 123456789;
    cJSON_Delete(root);
    return v;
}

SAnswer Call(const std::string& request)
{
    SAnswer a;
    char* answer = nullptr;
    a.rc = TvnUasIdentifyAuth(request.c_str(), &answer);
    a.text = answer ? answer : "<null>";
    TvnUasSdkFree(answer);
    return a;
}

std::string Request(const std::string& authType, const std::string& url, const std::string& authParam)
{
    std::string r = "{\"authType\":\"" + authType + "\"";
    if (!url.empty()) r += ",\"authUrl\":\"" + url + "\"";
    // Put in unquoted and unescaped, so a test can also send a wrong type: "5" yields
    // "authParam":5.
    if (!authParam.empty()) r += ",\"authParam\":" + authParam;
    return r + "}";
}

void CIdAuthTest::SetUp()
{
    // A static local runs the SDK's initialisation once per process, however many tests follow.
    static bool inited = (TvnUasSdkInit(), true);
    (void)inited;
    IdentityAuthentFactory::Instance()->Reset();
    CurlLimits() = SCurlLimits();
    CurlLimits().connectSeconds = 5;
    CurlLimits().totalSeconds = 10;
    ASSERT_EQ(0, m_server.Start(kScenario));
}

void CIdAuthTest::TearDown()
{
    TvnUasSdkCancel(0);
    CTvnCryptoUtility::Instance()->Logout();
    m_server.Stop();
}

}  // namespace idtest

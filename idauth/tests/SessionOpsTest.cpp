// The method list, the logout, the image code and the dynamic code against
// the fake identity server: requests on the wire, answers, session store.
#include <cJSON.h>

#include <string>
#include <vector>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

// Runs the session operations against a fake server and checks three things after a call: the
// answer, the requests the server recorded, and what is left in the IdentityAuthentFactory
// singleton. That store carries the sid, the tokens and the cookie string from one call to the
// next, so the order of calls within a test matters. An operation that finds no sid first fetches
// one through getSalt, and a login provides the tokens that the logout and the dynamic code send.
// Tests pick the replies with SetScenario and clear the request log before the calls they count.
const char* const kSessionAlice = R"({"account":"alice","password":"Secret#1","userType":1})";

// The "suportAuthMethods" of an answer; an empty text reads as no method.
std::vector<std::string> Methods(const SAnswer& a)
{
    std::vector<std::string> out;
    cJSON* root = cJSON_Parse(a.text.c_str());
    cJSON* result = root ? cJSON_GetObjectItem(root, "authResult") : nullptr;
    cJSON* list = result ? cJSON_GetObjectItem(result, "suportAuthMethods") : nullptr;
    // cJSON keeps flags above the low byte of type, so they are masked off before the kind is
    // compared.
    if (list != nullptr && (list->type & 0xff) == JSON_ARRAY) {
        for (int i = 0; i < cJSON_GetArraySize(list); ++i) {
            cJSON* item = cJSON_GetArrayItem(list, i);
            out.push_back(item && item->valuestring ? item->valuestring : "<not a text>");
        }
    } else if (list == nullptr || list->valuestring == nullptr || *list->valuestring != '\0') {
        // The answer writer gives "" when there is no method, so that text alone counts as an
        // empty list. A missing member, a number or any other text is marked, and the comparison
        // with the expected methods fails.
        out.push_back("<no list>");
    }
    cJSON_Delete(root);
    return out;
}

// The paths in order of arrival, with the query string where there is one, so one comparison
// checks which requests went out, how many, and in what order.
std::vector<std::string> Paths(const CIdServer& server)
{
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.path);
    return out;
}

using SessionOpsTest = CIdAuthTest;

// The answer lists the reply's "authType" first and then the "type" of each list item, without
// removing duplicates: "smsauth" in both places gives it twice. An authType that is no text, such
// as 7, is left out. A non-zero errCode like 5 is still rc 0 and is passed on in the answer.
TEST_F(SessionOpsTest, MethodListRowsAndTheSidIsAlwaysEmptied)
{
    struct {
        const char* scenario;  // extra scenario members, or null
        int rc;
        const char* errMsg;    // failure text, or null for success
        long long errcode;     // of a successful answer
        std::vector<std::string> methods;
    } cases[] = {
        {nullptr, 0, nullptr, 0, {"pwdauth", "pwdauth", "certauth"}},
        {R"("replies":{"authMethods":{"errCode":5,"authType":"smsauth","suportAuthMethods":[{"type":"smsauth"}]}})", 0,
         nullptr, 5, {"smsauth", "smsauth"}},
        {R"("replies":{"authMethods":{"errCode":0,"authType":"pwdauth","suportAuthMethods":[]}})", 0, nullptr, 0,
         {"pwdauth"}},
        {R"("replies":{"authMethods":{"errCode":0,"authType":7,"suportAuthMethods":[]}})", 0, nullptr, 0, {}},
        {R"("replies":{"authMethods":{"authType":"pwdauth","suportAuthMethods":[]}})", -12,
         "服务器错误：服务器没有返回errCode", 0, {}},
        {R"("replies":{"authMethods":{"errCode":0,"authType":"pwdauth"}})", -31,
         "服务器错误：服务器没有返回SuportAuthMethods", 0, {}},
        {R"("replies":{"authMethods":{"errCode":0,"suportAuthMethods":[{"type":"a"},{"name":"b"}]}})", -31,
         "服务器错误：获取AuthMethods type失败", 0, {}},
        {R"("replies":{"authMethods":{"errCode":0,"suportAuthMethods":[{"type":["a"]}]}})", -31,
         "服务器错误：获取AuthMethods type失败", 0, {}},
        {R"("faults":{"authMethods":{"mode":"html"}})", -12, "服务器错误：解析服务器返回JSON失败", 0, {}},
        {R"("faults":{"authMethods":{"mode":"status","status":503}})", -12, "服务器返回码错误 错误码503", 0, {}},
        {R"("faults":{"authMethods":{"mode":"refuse"}})", -10, "服务器错误：连接服务器失败", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario ? c.scenario : "plain");
        m_server.SetScenario(c.scenario ? WithScenario(c.scenario) : kScenario);
        m_server.ClearRequests();
        // Starts each row without a sid, so that the salt exchange is part of every row's expected
        // requests, whatever the row before left behind.
        IdentityAuthentFactory::Instance()->setSid("");
        SAnswer a = Call(Request("getAuthMethods", m_server.Url(), R"({"ignored":1})"));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        if (c.errMsg != nullptr) {
            EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        } else {
            EXPECT_EQ(c.errcode, a.Code()) << a.text;
            EXPECT_EQ(c.methods, Methods(a)) << a.text;
        }
        // Both requests are expected in failing rows too, and the sid must be empty afterwards
        // whether the list was read or not.
        EXPECT_EQ((std::vector<std::string>{"/webauth/pwdauth/getSalt", "/webauth/authMethods"}), Paths(m_server));
        EXPECT_EQ("", IdentityAuthentFactory::Instance()->getSid());
    }
    // The emptied sid makes the next operation exchange salts again.
    m_server.SetScenario(kScenario);
    m_server.ClearRequests();
    // Two calls in a row must give four requests. If the first left its sid in the store, the
    // second would skip getSalt and only three would be recorded.
    ASSERT_EQ(0, Call(Request("getAuthMethods", m_server.Url(), "")).rc);
    ASSERT_EQ(0, Call(Request("getAuthMethods", m_server.Url(), "")).rc);
    EXPECT_EQ((std::vector<std::string>{"/webauth/pwdauth/getSalt", "/webauth/authMethods", "/webauth/pwdauth/getSalt",
                                        "/webauth/authMethods"}),
              Paths(m_server));
}

// The store's own method query fills its table from the list's "type"
// texts (not from "authType"); it fails with the list's codes and texts and
// leaves the session's sid alone.
TEST_F(SessionOpsTest, StoreMethodQueryFillsTheSupportedTable)
{
    struct {
        const char* scenario;  // null: the fixture's
        int rc;
        const char* error;  // of a failure
        // What the table holds afterwards, also after a failure. Items are entered one by one, so
        // a list whose second item lacks its "type" fails with -31 but leaves "a" supported.
        std::vector<std::string> supported;
    } cases[] = {
        {nullptr, 0, nullptr, {"pwdauth", "certauth"}},
        {R"("replies":{"authMethods":{"errCode":3,"authType":"smsauth","suportAuthMethods":[{"type":"qrauth"}]}})", 0,
         nullptr, {"qrauth"}},
        {R"("replies":{"authMethods":{"errCode":0,"suportAuthMethods":[{"type":"a"},{"name":"b"}]}})", -31,
         "服务器错误：获取AuthMethods type失败", {"a"}},
        {R"("replies":{"authMethods":{"suportAuthMethods":[]}})", -12, "服务器错误：服务器没有返回errCode", {}},
        {R"("replies":{"authMethods":{"errCode":0}})", -31, "服务器错误：服务器没有返回SuportAuthMethods", {}},
        {R"("faults":{"authMethods":{"mode":"status","status":503}})", -12, "服务器返回码错误 错误码503", {}},
        {R"("faults":{"authMethods":{"mode":"refuse"}})", -10, "服务器错误：连接服务器失败", {}},
    };
    // The table is read by asking for one name at a time, so this must hold every name a row may
    // enter. "smsauth" and "b" are here to show that neither "authType" nor a "name" member gets
    // in.
    const std::vector<std::string> names = {"pwdauth", "certauth", "smsauth", "qrauth", "a", "b"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario ? c.scenario : "plain");
        IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
        // Empties the table left by the row before. It has to come before the address and the sid
        // are set, because a Reset also discards the session.
        store->Reset();
        store->SetServerUrl(m_server.Url());
        store->setSid("kept");
        m_server.SetScenario(c.scenario ? WithScenario(c.scenario) : kScenario);
        m_server.ClearRequests();
        // Called on the store directly and not through Call, so no salt exchange precedes it and
        // the method request is the only one recorded.
        EXPECT_EQ(c.rc, store->getAuthMethod());
        if (c.error != nullptr) {
            // The error text is compared in failing rows only; the successful ones state none.
            EXPECT_STREQ(c.error, store->getError());
        }
        std::vector<std::string> supported;
        for (const auto& n : names) {
            if (store->isSupportAuthMethod(n)) supported.push_back(n);
        }
        EXPECT_EQ(c.supported, supported);
        EXPECT_EQ((std::vector<std::string>{"/webauth/authMethods"}), Paths(m_server));
        EXPECT_EQ("kept", store->getSid());
    }
    IdentityAuthentFactory::Instance()->Reset();
    EXPECT_FALSE(IdentityAuthentFactory::Instance()->isSupportAuthMethod("pwdauth"));
}

// Covers a logout with the server up, one with it gone, and a repeated one. The second works
// because a login has just stored a sid; the third finds the sid cleared, must fetch a new one
// first, and fails there with -10.
TEST_F(SessionOpsTest, LogoutEndsTheSessionEvenWithTheServerDown)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url(), kSessionAlice)).rc);
    // The phone number and the cookie string are set by hand because they must survive the logout,
    // unlike the sid, the tokens, the salts and the uuid.
    store->setPhoneNum("13800000000");
    store->SetSessionStr("JSESSIONID=kept");
    m_server.ClearRequests();
    SAnswer a = Call(Request("logout", m_server.Url(), ""));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ(0, a.Code());
    EXPECT_EQ("success", a.Member("errMsg"));
    auto reqs = m_server.Requests();
    // The login's sid is still in the store, so the logout needs no salt exchange and sends this
    // one request, with the login's jwt as bearer token.
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("GET", reqs[0].method);
    EXPECT_EQ("/uaslogout", reqs[0].path);
    EXPECT_EQ("Bearer jwt-1", reqs[0].Header("Authorization"));
    for (const std::string& v : {store->getSid(), store->getJwtToken(), store->GetSalt1(), store->GetSalt2(),
                                 store->GetIdToken(), store->GetUuid()}) {
        EXPECT_EQ("", v);
    }
    EXPECT_EQ("13800000000", store->getPhoneNum());
    EXPECT_EQ("JSESSIONID=kept", store->getSession());

    // The server gone: with a sid the logout still succeeds and clears.
    ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url(), kSessionAlice)).rc);
    // A port of this machine on which nothing listens, so connecting fails at once instead of
    // running into a timeout.
    const std::string down = "http://127.0.0.1:" + std::to_string(UnusedPort());
    a = Call(Request("logout", down, ""));
    EXPECT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("success", a.Member("errMsg"));
    EXPECT_EQ("", store->getJwtToken());
    EXPECT_EQ("", store->GetIdToken());
    EXPECT_EQ("", store->getSid());
    // A second logout starts with the salt exchange, which fails.
    a = Call(Request("logout", down, ""));
    EXPECT_EQ(-10, a.rc);
    EXPECT_EQ("服务器错误：连接服务器失败", a.Member("errMsg"));
}

// Each row serves a picture of a given size and compares the answer with a reference made by
// command-line tools. Of a Set-Cookie header the store keeps the part before the first ";", or the
// whole if there is none; without the header the old string stays.
TEST_F(SessionOpsTest, ImageCodeIsThePictureInBase64AndKeepsTheCookiePair)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    struct {
        // 57 bytes fill one line of 76 characters, so 58 is the smallest size that starts a second
        // line. 300000 tests a large picture, and 0 an empty one, which is answered with errcode
        // -1.
        int size;
        const char* cookie;      // Set-Cookie of the reply, or null
        const char* session;     // the cookie string afterwards
        long long errcode;
        const char* errMsg;
    } cases[] = {
        {100, "JSESSIONID=img-1; Path=/; HttpOnly", "JSESSIONID=img-1", 0, "获取图形验证码成功"},
        {58, "whole=1", "whole=1", 0, "获取图形验证码成功"},
        {300000, nullptr, "before", 0, "获取图形验证码成功"},
        {0, nullptr, "before", -1, "获取图形验证码失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string image = "\"image\":{\"size\":" + std::to_string(c.size);
        // The scenario text is built in pieces: the cookie member is added only when the row has
        // one, and the closing brace follows in the next statement.
        if (c.cookie) image += std::string(",\"cookie\":\"") + c.cookie + "\"";
        m_server.SetScenario(WithScenario(image + "}"));
        // Gives the rows without a cookie a known value to find unchanged.
        store->SetSessionStr("before");
        m_server.ClearRequests();
        SAnswer a = Call(Request("getImageCode", m_server.Url(), ""));
        // The exchange succeeded; the verdict is the answer's errcode.
        EXPECT_EQ(0, a.rc) << a.text.substr(0, 200);
        EXPECT_EQ(c.errcode, a.Code());
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        EXPECT_EQ(c.session, store->getSession());
        auto reqs = m_server.Requests();
        // The first row also has a salt exchange in the log, so the picture request is taken from
        // the end; back() needs a log that is not empty.
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ("/webauth/image/getimagecode?sid=sid-1", reqs.back().path);
        EXPECT_EQ("image/jpeg", reqs.back().Header("Content-Type"));
        // The same picture fetched by curl and encoded by base64(1), whose
        // LF line ends become CR LF.
        std::string reference;
        // curl's -f keeps the page of an error status out of the reference. This fetch is logged
        // by the server as well, but reqs was copied before it.
        ASSERT_EQ(0, RunCommand("curl -sf '" + m_server.Url() + "/webauth/image/getimagecode?sid=sid-1' | base64 -w 76 | "
                                "sed 's/$/\\r/'", &reference));
        if (c.size == 0) reference.clear();
        EXPECT_EQ(reference, a.Member("authResult.imagecode"));
    }
    // A 100-byte picture: one full line and the rest, each ended by CR LF.
    m_server.SetScenario(kScenario);
    std::string code = Call(Request("getImageCode", m_server.Url(), "")).Member("authResult.imagecode");
    // 100 bytes make 34 groups, or 136 characters: 76 on the first line and 60 on the second, each
    // followed by two for CR LF, 140 in all. The ASSERT also keeps the substr calls below within
    // range.
    ASSERT_EQ(76u + 2 + 60 + 2, code.size()) << code;
    EXPECT_EQ("\r\n", code.substr(76, 2));
    // The second line ends at 78 + 60 = 138. One byte is left over after 33 full groups, so its
    // last two characters are "==".
    EXPECT_EQ("==\r\n", code.substr(136));

    // An empty sid leaves the query value empty; a refusing server fails.
    store->Reset();
    // The empty sid reaches the client through the salt exchange, which takes place only because
    // the store was reset just before.
    m_server.SetScenario(WithScenario(R"("session":{"salt1":"s1","salt2":"s2","sid":"","publicKey":"04"})"));
    m_server.ClearRequests();
    ASSERT_EQ(0, Call(Request("getImageCode", m_server.Url(), "")).rc);
    EXPECT_EQ("/webauth/image/getimagecode?sid=", m_server.Requests().back().path);
    m_server.SetScenario(WithScenario(R"("faults":{"getimagecode":{"mode":"status","status":404}})"));
    SAnswer a = Call(Request("getImageCode", m_server.Url(), ""));
    EXPECT_EQ(-12, a.rc);
    EXPECT_EQ("服务器返回码错误 错误码404", a.Member("errMsg"));
}

TEST_F(SessionOpsTest, DynamicCodeNeedsTheIdTokenAndReadsOnlyWellFormedReplies)
{
    // No idToken: nothing is asked of the server.
    SAnswer a = Call(Request("getDynamicCode", m_server.Url(), ""));
    // The check for the idToken comes after the salt exchange, so getSalt is recorded but no
    // request for a code.
    EXPECT_EQ(-1, a.rc);
    EXPECT_EQ("参数错误：idtoken 为空", a.Member("errMsg"));
    EXPECT_EQ((std::vector<std::string>{"/webauth/pwdauth/getSalt"}), Paths(m_server));

    // The idToken of this login stays in the store and serves all the rows below; without it they
    // would stop at the parameter error.
    ASSERT_EQ(0, Call(Request("pwdauth", m_server.Url(), kSessionAlice)).rc);
    m_server.ClearRequests();
    a = Call(Request("getDynamicCode", m_server.Url(), ""));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ(0, a.Code());
    EXPECT_EQ("获取动态码成功", a.Member("errMsg"));
    EXPECT_EQ("839201", a.Member("authResult.code"));
    auto reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST", reqs[0].method);
    EXPECT_EQ("/appAuth/uas/generPhoneDnmToken", reqs[0].path);
    // The token travels in a header of its own, and the body of the POST stays empty.
    EXPECT_EQ(IdentityAuthentFactory::Instance()->GetIdToken(), reqs[0].Header("idToken"));
    EXPECT_EQ("", reqs[0].body);

    struct {
        const char* reply;
        // A refusal by the server becomes the rc itself: code 5 gives rc 5, even without a
        // phoneDnmCode. 4294967296 is 2 to the 32nd and would shrink to 0, a success, if cut to 32
        // bits; it must give -12. A code sent as the text "0" counts as missing.
        int rc;
        const char* errMsg;
        const char* code;  // of a successful answer
    } cases[] = {
        {R"({"result":{"code":0,"message":"say \"hi\"\r\n","phoneDnmCode":"12\"3"}})", 0, "say \"hi\"\r\n", "12\"3"},
        {R"({"result":{"code":5,"message":"too many"}})", 5, "too many", nullptr},
        {R"({"result":{"code":4294967296,"message":"wide"}})", -12, "服务器错误：服务器返回的数值不是整数", nullptr},
        {R"({"code":0})", -102, "服务器错误：服务器返回 result 失败.", nullptr},
        {R"({"result":{"message":"m","phoneDnmCode":"1"}})", -102, "服务器错误：服务器返回 code 失败.", nullptr},
        {R"({"result":{"code":"0","message":"m","phoneDnmCode":"1"}})", -102, "服务器错误：服务器返回 code 失败.",
         nullptr},
        {R"({"result":{"code":0,"phoneDnmCode":"1"}})", -102, "服务器错误：服务器返回 message 失败.", nullptr},
        {R"({"result":{"code":0,"message":7,"phoneDnmCode":"1"}})", -102, "服务器错误：服务器返回 message 失败.",
         nullptr},
        {R"({"result":{"code":0,"message":"m"}})", -102, "服务器错误：服务器返回 phoneDnmCode 失败.", nullptr},
        {R"({"result":{"code":0,"message":"m","phoneDnmCode":123}})", -102,
         "服务器错误：服务器返回 phoneDnmCode 失败.", nullptr},
        {R"("not an object")", -12, "服务器错误：解析服务器返回JSON失败", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        m_server.SetScenario(WithScenario(std::string(R"("replies":{"generPhoneDnmToken":)") + c.reply + "}"));
        a = Call(Request("getDynamicCode", m_server.Url(), ""));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        // The server's message may hold quotes and line ends, so the answer is parsed again to
        // show that it is still valid JSON.
        cJSON* parsed = cJSON_Parse(a.text.c_str());
        EXPECT_NE(nullptr, parsed) << a.text;
        cJSON_Delete(parsed);
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        // Null marks the rows that give no code; a std::string must not be compared with it.
        if (c.code != nullptr) {
            EXPECT_EQ(c.code, a.Member("authResult.code"));
        }
    }
    // After a logout the server no longer knows the token.
    m_server.SetScenario(kScenario);
    ASSERT_EQ(0, Call(Request("logout", m_server.Url(), "")).rc);
    // The logout emptied the stored idToken, and an empty one would be turned down before anything
    // is sent. A made-up value gets the request to the server, whose refusal 4001 comes back as
    // rc.
    IdentityAuthentFactory::Instance()->SetIdToken("stale");
    a = Call(Request("getDynamicCode", m_server.Url(), ""));
    EXPECT_EQ(4001, a.rc);
    EXPECT_EQ("idToken无效", a.Member("errMsg"));
}

}  // namespace
}  // namespace idtest

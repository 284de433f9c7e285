// Password change and reset against the fake server, which opens the
// envelope with its own SM2 key (openssl) and SM4, checks the old-password
// proof, and then lets the new password log in.
#include <cJSON.h>

#include <string>
#include <vector>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

// Drives changePwd and resetPwd through Call and compares the answer, the recorded requests and
// what the server accepts afterwards. A test installs a scenario, sends a JSON parameter, then
// takes requests from the server's log with Find or by index and splits their bodies with Members,
// so the order of body members is checked as well as their values. Session data sits in the single
// IdentityAuthentFactory instance, which outlives a call, so cases that need a fresh start reset
// it first. Scenario texts are bare members without outer braces, which lets a test append more
// after a comma.
const char* const kServerKey = R"("session":{"salt1":"s1","salt2":"s2","sid":"sid-1","publicKey":"@server"})";

// Built with cJSON rather than by pasting text, so a password that holds quotes arrives escaped
// and the parameter stays valid JSON.
std::string Change(const std::string& oldPassword, const std::string& newPassword)
{
    cJSON* p = cJSON_CreateObject();
    cJSON_AddItemToObject(p, "account", cJSON_CreateString("alice"));
    cJSON_AddItemToObject(p, "oldpassword", cJSON_CreateString(oldPassword.c_str()));
    cJSON_AddItemToObject(p, "newpassword", cJSON_CreateString(newPassword.c_str()));
    cJSON_AddItemToObject(p, "userType", cJSON_CreateInt(1, 1));
    cJSON_AddItemToObject(p, "serverType", cJSON_CreateInt(0, 1));
    char* text = cJSON_PrintUnformatted(p);
    // The printed text is a heap buffer owned by the caller and separate from the tree, so it is
    // copied before both are released.
    std::string out = text;
    free(text);
    cJSON_Delete(p);
    return out;
}

// The password is pasted in as it stands, so the caller must pass it already escaped for JSON.
std::string Login(const std::string& password)
{
    return R"({"account":"alice","password":")" + password + R"(","userType":1})";
}

// The members of a JSON object body in order, with their text values.
std::vector<std::pair<std::string, std::string>> Members(const std::string& body)
{
    // Only the top level is walked. Text that does not parse gives an empty list, which the size
    // checks in the tests then catch, and a number, boolean or null shows up as the placeholder.
    std::vector<std::pair<std::string, std::string>> out;
    cJSON* root = cJSON_Parse(body.c_str());
    for (cJSON* m = root ? root->child : nullptr; m != nullptr; m = m->next) {
        out.emplace_back(m->string, m->valuestring ? m->valuestring : "<not a text>");
    }
    cJSON_Delete(root);
    return out;
}

// Returns the first request whose path begins with pathStart, so a query string may follow. The
// pointer leads into reqs and holds only while that vector lives and is not reassigned; nullptr
// means no match.
const SRequest* Find(const std::vector<SRequest>& reqs, const std::string& pathStart)
{
    for (const auto& r : reqs) {
        if (r.path.compare(0, pathStart.size(), pathStart) == 0) return &r;
    }
    return nullptr;
}

using PwdChangeTest = CIdAuthTest;

TEST_F(PwdChangeTest, ChangedPasswordLogsInAndTheOldOneNoLonger)
{
    m_server.SetScenario(WithScenario(kServerKey));
    const std::string newPassword = "N3w \"pass\"";
    SAnswer a = Call(Request("changePwd", m_server.Url(), Change("Secret#1", newPassword)));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("密码修改成功", a.Member("errMsg"));
    auto reqs = m_server.Requests();
    const SRequest* change = Find(reqs, "/webauth/modifypwd");
    ASSERT_NE(nullptr, change);
    ASSERT_NE(nullptr, Find(reqs, "/webauth/pwdauth/getSalt?userLoginName=alice"));
    EXPECT_EQ("POST", change->method);
    EXPECT_EQ("application/json", change->Header("Content-Type"));
    EXPECT_EQ("JSESSIONID=salt-cookie; Path=/; HttpOnly", change->Header("Cookie"));
    auto members = Members(change->body);
    ASSERT_EQ(4u, members.size()) << change->body;
    EXPECT_EQ("account", members[0].first);
    EXPECT_EQ("alice", members[0].second);
    EXPECT_EQ("C1", members[1].first);
    EXPECT_EQ("cKey", members[2].first);
    EXPECT_EQ("C2", members[3].first);
    EXPECT_EQ(std::string::npos, change->body.find("N3w"));
    // Kept as copies, because members and reqs are both overwritten when the second change is
    // examined below.
    const std::string firstKey = members[2].second, firstC1 = members[1].second;

    // The JSON text holds a backslash before each inner quote and so parses to the same characters
    // as newPassword. The login passes only if the server got exactly those characters out of the
    // envelope.
    EXPECT_EQ(0, Call(Request("pwdauth", m_server.Url(), Login("N3w \\\"pass\\\""))).rc);
    a = Call(Request("pwdauth", m_server.Url(), Login("Secret#1")));
    EXPECT_EQ(1001, a.rc);
    // A wrong old password: the server's verdict, in the answer.
    m_server.ClearRequests();
    a = Call(Request("changePwd", m_server.Url(), Change("Secret#1", "other")));
    EXPECT_EQ(17, a.Code()) << a.text;
    EXPECT_EQ("旧密码错误", a.Member("errMsg"));
    reqs = m_server.Requests();
    ASSERT_NE(nullptr, Find(reqs, "/webauth/modifypwd"));
    members = Members(Find(reqs, "/webauth/modifypwd")->body);
    ASSERT_EQ(4u, members.size());
    // Both changes name the same account and old password, yet cKey and C1 must differ, so neither
    // may be a fixed function of those inputs.
    EXPECT_NE(firstKey, members[2].second);
    EXPECT_NE(firstC1, members[1].second);
}

TEST_F(PwdChangeTest, EnvelopeLengthsAndRefusedSizes)
{
    // The fixed success reply for modifypwd lets every length run with the same old password, so
    // the loop looks only at the shape of the body.
    m_server.SetScenario(WithScenario(std::string(kServerKey) + R"(,"replies":{"modifypwd":{"code":0,"msg":"ok"}})"));
    // The lengths sit on both sides of the 16-byte block edge. 495 is the longest new password
    // accepted, as the table below expects 496 to be refused, and an empty one is accepted too.
    for (size_t length : {0, 8, 15, 16, 17, 495}) {
        SCOPED_TRACE(length);
        m_server.ClearRequests();
        SAnswer a = Call(Request("changePwd", m_server.Url(), Change("Secret#1", std::string(length, 'p'))));
        ASSERT_EQ(0, a.rc) << a.text;
        auto reqs = m_server.Requests();
        const SRequest* change = Find(reqs, "/webauth/modifypwd");
        ASSERT_NE(nullptr, change);
        auto members = Members(change->body);
        ASSERT_EQ(4u, members.size());
        EXPECT_EQ(160u, members[1].second.size());
        // 226 hex digits are 113 bytes, which is what SM2 gives for a 16-byte SM4 key: a 65-byte
        // uncompressed point that starts with 04, a 32-byte digest and 16 bytes of ciphertext.
        EXPECT_EQ(226u, members[2].second.size());
        EXPECT_EQ(0u, members[2].second.find("04"));
        // Padding always adds 1 to 16 bytes, so a full block grows by another one: 15 gives 32
        // digits, 16 and 17 give 64, and 495 gives 992.
        EXPECT_EQ(32 * (length / 16 + 1), members[3].second.size());
        // Starts at 1 because member 0 is the account, which travels as plain text. Lower-case hex
        // digits would fail here.
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(std::string::npos, members[i].second.find_first_not_of("0123456789ABCDEF")) << members[i].first;
        }
    }
    // An account holding a quote stays one value of the body.
    m_server.ClearRequests();
    std::string quoted = Change("Secret#1", "n");
    // Inserts a JSON-escaped quote, so the parsed account is al"ice. Written back without
    // escaping, it would break the body and the count of four members.
    quoted.replace(quoted.find("alice"), 5, "al\\\"ice");
    ASSERT_EQ(0, Call(Request("changePwd", m_server.Url(), quoted)).rc) << quoted;
    auto reqs = m_server.Requests();
    ASSERT_NE(nullptr, Find(reqs, "/webauth/modifypwd"));
    auto members = Members(Find(reqs, "/webauth/modifypwd")->body);
    ASSERT_EQ(4u, members.size()) << Find(reqs, "/webauth/modifypwd")->body;
    EXPECT_EQ("al\"ice", members[0].second);

    // Rows with rc -1 fail before modifypwd is sent; the -102 and -12 rows fail on the server's
    // reply. errMsg is only the start of the expected text, since the URL error goes on with
    // details.
    struct {
        std::string param;
        std::string scenario;
        int rc;
        const char* errMsg;
    } cases[] = {
        {Change("Secret#1", std::string(496, 'p')), kServerKey, -1, "参数错误：新密码过长"},
        {Change("Secret#1", "n"), R"("session":{"salt1":"s","salt2":"s","sid":"x","publicKey":"04)" +
                                      std::string(520, 'A') + "\"}", -1, "参数错误：服务端公钥过长"},
        {Change("Secret#1", "n"), R"("session":{"salt1":"s","salt2":"s","sid":"x","publicKey":""})", -1,
         "获取服务端salt失败."},
        {Change("Secret#1", "n"), R"("session":{"salt1":"s","salt2":"s","sid":"x","publicKey":"04ab"})", -1,
         "公钥加密失败"},
        {Change(std::string(4000, 'o'), "n"), std::string(kServerKey) +
         R"(,"users":{"alice":{"password":"p","userSalt":")" + std::string(100, 'u') + "\"}}", -1,
         "参数错误：盐和密码过长"},
        {R"({"account":"alice","newpassword":"n","oldpassword":"o"})", kServerKey, -1,
         "参数错误：没有找到用户名serverType"},
        {R"({"oldpassword":"o","newpassword":"n","serverType":1})", kServerKey, -1, "参数错误：没有找到用户名account"},
        {Change("Secret#1", "n"), std::string(kServerKey) + R"(,"replies":{"modifypwd":{"msg":"x"}})", -102,
         "服务器错误：服务器没有返回authState"},
        {Change("Secret#1", "n"), std::string(kServerKey) + R"(,"faults":{"modifypwd":{"mode":"status","status":500}})",
         -12, "服务器错误：URL:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errMsg);
        // The store is shared by all rows, so it is reset to keep a row from running on the
        // session or public key of the row before it.
        IdentityAuthentFactory::Instance()->Reset();
        m_server.SetScenario(WithScenario(c.scenario));
        m_server.ClearRequests();
        SAnswer a = Call(Request("changePwd", m_server.Url(), c.param));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(0u, a.Member("errMsg").find(c.errMsg)) << a.text;
        // A local refusal must come before the change request. Other requests, such as the one for
        // the salt, may already have gone out.
        if (c.rc == -1) {
            EXPECT_EQ(nullptr, Find(m_server.Requests(), "/webauth/modifypwd"));
        }
    }
}

using PwdResetTest = CIdAuthTest;

TEST_F(PwdResetTest, RecoveryInFourCallsSetsThePassword)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    // The phone and smsCode set here must match the values sent by sendCode and smsCodeAuth below.
    m_server.SetScenario(WithScenario(std::string(kServerKey) +
                                      R"(,"users":{"alice":{"password":"Secret#1","phone":"139"}},"smsCode":"357")"));
    const char* const reset = R"({"password":"Brand-new1"})";
    // Before the code was checked the server refuses.
    ASSERT_EQ(0, Call(Request("findPwd", m_server.Url(), R"({"account":"alice","imageCode":"7k3p"})")).rc);
    ASSERT_EQ(0, Call(Request("sendCode", m_server.Url(), R"({"phone":"139"})")).rc);
    EXPECT_EQ(1023, Call(Request("resetPwd", m_server.Url(), reset)).Code());
    ASSERT_EQ(0, Call(Request("smsCodeAuth", m_server.Url(), R"({"userType":1,"phoneCode":"357"})")).Code());
    // Replaces the stored session cookie, so the Cookie check below shows that resetPwd reads it
    // from the store at the time of the call.
    store->SetSessionStr("JSESSIONID=img-2");
    m_server.ClearRequests();
    SAnswer a = Call(Request("resetPwd", m_server.Url(), reset));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("密码重置成功", a.Member("errMsg"));
    auto reqs = m_server.Requests();
    // Exactly one request: by now nothing more has to be fetched to build the envelope.
    ASSERT_EQ(1u, reqs.size());
    // The hyphen of the sid is percent-encoded in the query, while the body carries the same sid
    // as plain reset-1.
    EXPECT_EQ("/webauth/resetPwd?sid=reset%2D1", reqs[0].path);
    EXPECT_EQ("JSESSIONID=img-2", reqs[0].Header("Cookie"));
    EXPECT_EQ("application/json", reqs[0].Header("Content-Type"));
    auto members = Members(reqs[0].body);
    ASSERT_EQ(4u, members.size()) << reqs[0].body;
    EXPECT_EQ((std::vector<std::string>{"sid", "cKey", "isCheck", "C2"}),
              (std::vector<std::string>{members[0].first, members[1].first, members[2].first, members[3].first}));
    EXPECT_EQ("reset-1", members[0].second);
    // isCheck is the text "true"; a JSON boolean would have come back from Members as the
    // placeholder.
    EXPECT_EQ("true", members[2].second);
    EXPECT_EQ(std::string::npos, reqs[0].body.find("Brand"));
    EXPECT_EQ(0, Call(Request("pwdauth", m_server.Url(), Login("Brand-new1"))).rc);
}

TEST_F(PwdResetTest, ReplyRows)
{
    // Here errMsg is compared whole, not as a prefix, so the first row also demands an empty text
    // when a successful reply has no message. errcode counts only in rows whose rc is 0.
    struct {
        const char* scenario;
        int rc;
        long long errcode;
        const char* errMsg;
    } cases[] = {
        {R"("replies":{"resetPwd":{"code":0}})", 0, 0, ""},
        {R"("replies":{"resetPwd":{"code":5}})", 5, -1, "服务器错误：服务器没有返回resultMsg"},
        {R"("replies":{"resetPwd":{"msg":"x"}})", -100, -1, "服务器错误：服务器没有返回code"},
        {R"("faults":{"resetPwd":{"mode":"status","status":403}})", -12, -1, "服务器返回码错误 错误码403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // The set reply or fault decides the outcome, so the rows need none of the recovery calls
        // that the server otherwise insists on with 1023.
        m_server.SetScenario(WithScenario(std::string(kServerKey) + "," + c.scenario));
        SAnswer a = Call(Request("resetPwd", m_server.Url(), R"({"password":"x"})"));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
        if (c.rc == 0) {
            EXPECT_EQ(c.errcode, a.Code());
        }
    }
    // No public key: nothing is sent.
    IdentityAuthentFactory::Instance()->Reset();
    // The reset just before matters: a public key kept from the rows above could still be used,
    // and the request would go out.
    m_server.SetScenario(WithScenario(R"("session":{"salt1":"s","salt2":"s","sid":"x","publicKey":""})"));
    m_server.ClearRequests();
    SAnswer a = Call(Request("resetPwd", m_server.Url(), R"({"password":"x"})"));
    EXPECT_EQ(-1, a.rc);
    EXPECT_EQ("获取公钥失败", a.Member("errMsg"));
    EXPECT_EQ(nullptr, Find(m_server.Requests(), "/webauth/resetPwd"));
}

}  // namespace
}  // namespace idtest

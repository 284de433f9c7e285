// Numbers in the server's replies: only an integer of the 32-bit range is
// read as a code; any other number (a fraction, out of range, past the
// double range) makes the reply malformed, never a success or a truncated
// refusal.
#include <string>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

const char* const kAlice = R"({"account":"alice","password":"Secret#1","userType":1})";
const char* const kBadNumber = "服务器错误：服务器返回的数值不是整数";

// One reply of the server whose number member is put in place of "{n}".
struct SOperation {
    const char* authType;
    const char* param;  // empty: no authParam; "{token}" stands for the idToken of a login
    const char* route;
    const char* reply;
    bool afterLogin = false;
};

const SOperation kOperations[] = {
    {"pwdauth", kAlice, "getSalt",
     R"({"code":{n},"msg":"m","data":{"salt1":"s1","salt2":"s2","sid":"sid-1","publicKey":"04ab"}})"},
    {"pwdauth", kAlice, "getSalt?user", R"({"code":{n},"msg":"m","data":{"userSalt":"u","salt1":"a","salt2":"b"}})"},
    {"pwdauth", kAlice, "uaslogin", R"({"code":{n},"msg":"m","data":{}})"},
    {"getAuthMethods", "", "authMethods", R"({"errCode":{n},"suportAuthMethods":[]})"},
    {"smsauth", R"({"phone":"1"})", "sendmsg", R"({"code":{n},"msg":"m","data":{"sid":"s"}})"},
    {"smsCodeAuth", R"({"userType":1,"phoneCode":"357"})", "smsverify", R"({"code":{n},"msg":"m"})"},
    {"findPwd", R"({"account":"alice","imageCode":"7k3p"})", "findPwd", R"({"code":{n},"msg":"m","data":{}})"},
    {"refreshToken", R"({"idToken":"t"})", "refreshToken", R"({"result":{"code":{n},"message":"m"}})"},
    {"refreshJwtToken", R"({"idToken":"t"})", "exchangeToken", R"({"code":{n},"msg":"m","data":"j"})"},
    {"getDynamicCode", "", "generPhoneDnmToken", R"({"result":{"code":{n},"message":"m","phoneDnmCode":"1"}})", true},
    {"queryIdCertification", "", "registerStatus", R"({"code":{n},"msg":"m","shouldCertification":"false"})"},
    {"getUserInfo", R"({"IdToken":"{token}"})", "getUserInfo", R"({"resultMsg":"r","errCode":{n},"userAccount":"alice"})",
     true},
    {"PwdWithSms", kAlice, "comBinaGetSmsCode", R"({"code":{n},"msg":"m"})"},
    {"faceRealNameAuth", R"({"username":"a","identityNo":"b","image":"c"})", "register", R"({"code":{n},"msg":"m"})"},
};

// text with its first `mark` replaced.
std::string Put(const char* text, const std::string& mark, const std::string& value)
{
    std::string out = text;
    size_t at = out.find(mark);
    return at == std::string::npos ? out : out.replace(at, mark.size(), value);
}

std::string RawReply(const char* route, const std::string& body)
{
    cJSON* members = cJSON_CreateObject();
    cJSON_AddItemToObject(members, route, cJSON_CreateString(body.c_str()));
    char* text = cJSON_PrintUnformatted(members);
    std::string out = std::string("\"rawReplies\":") + text;
    free(text);
    cJSON_Delete(members);
    return out;
}

using ServerNumberTest = CIdAuthTest;

TEST_F(ServerNumberTest, ANumberThatIsNoIntegerOfTheRangeIsAMalformedReply)
{
    const char* const numbers[] = {"0.5", "-0.25", "1e400", "-1e400", "4294967296", "2147483648", "-2147483649",
                                   "18446744073709551616", "3e9"};
    for (const auto& op : kOperations) {
        for (const char* number : numbers) {
            SCOPED_TRACE(std::string(op.authType) + " " + op.route + " " + number);
            IdentityAuthentFactory::Instance()->Reset();
            std::string idToken;
            if (op.afterLogin) {
                m_server.SetScenario(kScenario);
                SAnswer login = Call(Request("pwdauth", m_server.Url(), kAlice));
                ASSERT_EQ(0, login.rc) << login.text;
                idToken = login.Member("authResult.identifyToken");
            }
            m_server.SetScenario(WithScenario(RawReply(op.route, Put(op.reply, "{n}", number))));
            SAnswer a = Call(Request(op.authType, m_server.Url(), Put(op.param, "{token}", idToken)));
            EXPECT_EQ(-12, a.rc) << a.text;
            EXPECT_EQ(kBadNumber, a.Member("errMsg")) << a.text;
        }
    }
}

// Integral numbers in range are codes, however they are written.
TEST_F(ServerNumberTest, IntegralNumbersInAnyNotationAreCodes)
{
    struct {
        const char* number;
        int code;
    } cases[] = {{"1e2", 100}, {"100.0", 100}, {"-7E0", -7}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        IdentityAuthentFactory::Instance()->Reset();
        const std::string reply = Put(R"({"code":{n},"msg":"refused"})", "{n}", c.number);
        m_server.SetScenario(WithScenario(RawReply("uaslogin", reply)));
        SAnswer a = Call(Request("pwdauth", m_server.Url(), kAlice));
        EXPECT_EQ(c.code, a.rc) << a.text;
        EXPECT_EQ("refused", a.Member("errMsg"));
    }
    // A zero written as a fraction is still a success.
    IdentityAuthentFactory::Instance()->Reset();
    m_server.SetScenario(WithScenario(RawReply("authMethods", R"({"errCode":0.0,"suportAuthMethods":[{"type":"a"}]})")));
    SAnswer a = Call(Request("getAuthMethods", m_server.Url(), ""));
    EXPECT_EQ(0, a.rc) << a.text;
    EXPECT_EQ(0, a.Code()) << a.text;
}

}  // namespace
}  // namespace idtest

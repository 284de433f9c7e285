// The SMS login (two calls) and the password recovery (findPwd, sendCode,
// smsCodeAuth) against the fake server, which keeps each sequence's sid,
// phone and code and refuses a call out of order.
#include <qg_testing/LogCapture.h>

#include <string>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

// Scenario members that WithScenario splices in. Alice's phone is what findPwd must report, and
// 357 is the code that both the SMS login and smsCodeAuth have to send. The SMS login asks for its
// message at phone 123, not alice's, and still expects alice's uuid.
const char* const kUsers = R"("users":{"alice":{"password":"Secret#1","phone":"13900000000"}},"smsCode":"357")";

using SmsLoginTest = CIdAuthTest;

// The parameters pick the step: a phone alone asks for a message, a code alone logs in. The two
// calls are tied together only by the store, where the first leaves the phone and the server's SMS
// sid for the second to read.
TEST_F(SmsLoginTest, SendThenLogInWithTheServersSmsSid)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    m_server.SetScenario(WithScenario(kUsers));
    SAnswer a = Call(Request("smsauth", m_server.Url(), R"({"phone":"123"})"));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("短信已发送", a.Member("errMsg"));
    EXPECT_EQ("123", store->getPhoneNum());
    EXPECT_EQ("sms-1", store->getSmsSid());
    auto reqs = m_server.Requests();
    // The first call of a new session also fetches the salt, so the send request is the second
    // entry, reqs[1]. Later calls in the same session send one request each.
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/webauth/smsauth/sendmsg", reqs[1].path);
    EXPECT_EQ("&phoneNum=123&authType=sms", reqs[1].body);
    EXPECT_EQ("application/x-www-form-urlencoded", reqs[1].Header("Content-Type"));

    m_server.ClearRequests();
    // No phone is passed here: the 123 in the login body below can only come from the send call
    // before it.
    a = Call(Request("smsauth", m_server.Url(), R"({"code":"357","userType":2})"));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("uuid-alice", a.Member("authResult.uuid"));
    EXPECT_EQ("10.0.0.9", a.Member("authResult.lastLoginIp"));
    EXPECT_EQ("Bearer jwt-1", store->getJwtToken());
    EXPECT_EQ(a.Member("authResult.identifyToken"), store->GetIdToken());
    EXPECT_EQ("2027-01-01 08:00:00", store->getTokenExpireTime());
    reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("/webauth/uaslogin", reqs[0].path);
    // The sid is the SMS sequence's sms-1, not the session's own. The encoder escapes the hyphen
    // too, hence sms%2D1.
    EXPECT_EQ("phoneNum=123&type=sms&smsRnd=357&sid=sms%2D1", reqs[0].body);
    EXPECT_EQ("app", reqs[0].Header("authEntityType"));
    EXPECT_FALSE(reqs[0].HasHeader("Cookie"));

    // The code logs in once; phone and code together run the login step
    // with the new phone, its values encoded.
    a = Call(Request("smsauth", m_server.Url(), R"({"code":"357"})"));
    EXPECT_EQ(1001, a.rc);
    m_server.ClearRequests();
    // These values hold characters that would break a form body if sent raw: "&" would start a new
    // field and "+" would be read as a space. "+86 1&2" must therefore arrive as %2B86%201%262 and
    // "3=5" as 3%3D5.
    a = Call(Request("smsauth", m_server.Url(), R"({"phone":"+86 1&2","code":"3=5"})"));
    EXPECT_EQ(1001, a.rc);
    ASSERT_EQ(1u, m_server.Requests().size());
    // The server refuses the login, but the request did go out, so its body can still be checked.
    // The sid stays sms-1 because no new message was asked for in between.
    EXPECT_EQ("phoneNum=%2B86%201%262&type=sms&smsRnd=3%3D5&sid=sms%2D1", m_server.Requests()[0].body);
}

TEST_F(SmsLoginTest, ParameterAndReplyRows)
{
    // The letter "a" needs no escaping, so the encoded length equals the plain one. 1024
    // characters are refused as too long, while the 1023 sent at the end of this test pass, which
    // fixes the limit from both sides.
    const std::string longPhone(1024, 'a');
    // A null scenario means the stock kScenario. errMsg holds only the start of the expected
    // message.
    struct {
        std::string param;
        const char* scenario;
        int rc;
        const char* errMsg;
    } cases[] = {
        {R"({"phone":""})", nullptr, -1, "参数错误：没有找到手机号或短信验证码"},
        {R"({"phone":5,"code":7})", nullptr, -1, "参数错误：没有找到手机号或短信验证码"},
        // The encoded phone must fit the area it was built in.
        {"{\"phone\":\"" + longPhone + "\"}", nullptr, -1, "参数错误：手机号过长"},
        {R"({"phone":"1"})", R"("replies":{"sendmsg":{"code":0,"msg":"ok"}})", -100, "服务器错误：服务器没有返回data"},
        {R"({"phone":"1"})", R"("replies":{"sendmsg":{"code":0,"msg":"ok","data":{}}})", -100,
         "服务器错误：服务器没有返回sid"},
        {R"({"phone":"1"})", R"("replies":{"sendmsg":{"msg":"ok","data":{"sid":"s"}}})", -100,
         "服务器错误：服务器没有返回errCode"},
        {R"({"phone":"1"})", R"("replies":{"sendmsg":{"code":0,"data":{"sid":"s"}}})", -100,
         "服务器错误：服务器没有返回msg"},
        {R"({"phone":"1"})", R"("replies":{"sendmsg":{"code":4,"msg":"发送太频繁"}})", 4, "发送太频繁"},
        {R"({"phone":"1"})", R"("faults":{"sendmsg":{"mode":"status","status":502}})", -12, "服务器错误：URL:"},
        {R"({"code":"1"})", R"("faults":{"uaslogin":{"mode":"status","status":502}})", -12,
         "服务器返回码错误 错误码502"},
        {R"({"code":"1"})", R"("replies":{"uaslogin":{"msg":"m","data":{}}})", -102, "服务器错误：服务器没有返回errCode"},
        {R"({"code":"1"})", R"("replies":{"uaslogin":{"code":0,"msg":"m"}})", -102, "服务器错误：服务器没有返回data"},
    };
    for (const auto& c : cases) {
        // The cut to 40 characters keeps the 1024-character phone out of the trace.
        SCOPED_TRACE(c.param.substr(0, 40) + (c.scenario ? c.scenario : ""));
        m_server.SetScenario(c.scenario ? WithScenario(c.scenario) : kScenario);
        m_server.ClearRequests();
        SAnswer a = Call(Request("smsauth", m_server.Url(), c.param));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        // A find result of 0 means that the message starts with the expected text. A full
        // comparison would not do for the "URL:" row, whose message goes on after that prefix.
        EXPECT_EQ(0u, a.Member("errMsg").find(c.errMsg)) << a.text;
        // A call refused for its parameters must not reach the SMS or login paths. The salt
        // exchange is tolerated because a new session may run it first; an empty request list
        // passes as well.
        if (c.rc == -1) {
            for (const auto& r : m_server.Requests()) EXPECT_EQ("/webauth/pwdauth/getSalt", r.path);
        }
    }
    // A phone just inside the area is sent.
    m_server.SetScenario(kScenario);
    EXPECT_EQ(0, Call(Request("smsauth", m_server.Url(), "{\"phone\":\"" + longPhone.substr(1) + "\"}")).rc);
}

using RecoveryTest = CIdAuthTest;

// Follows the sid through the sequence: findPwd and sendCode go out under the session's sid-1, the
// reply to sendCode replaces it with reset-1, and smsCodeAuth must use that one. Each step relies
// on the one before.
TEST_F(RecoveryTest, FindSendAndCheckUnderTheHandedOverSid)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    // Set up ahead of the first call, because the checks at the end search the log lines of the
    // whole sequence.
    qg_testing::CLogCapture log;
    m_server.SetScenario(WithScenario(kUsers));
    // Out of order: no code is sent before the account was found.
    SAnswer a = Call(Request("sendCode", m_server.Url(), R"({"phone":"13900000000"})"));
    EXPECT_EQ(1014, a.rc) << a.text;
    // The refused call has still opened a session, and its sid-1 is the one findPwd continues
    // with.
    EXPECT_EQ("sid-1", store->getSid());

    m_server.ClearRequests();
    a = Call(Request("findPwd", m_server.Url(), R"({"account":"alice","imageCode":"7k3p"})"));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("13900000000", a.Member("authResult.phone"));
    EXPECT_EQ("查询成功", a.Member("errMsg"));
    auto reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("GET", reqs[0].method);
    // All values travel in the query, encoded, so sid-1 shows up as sid%2D1. userType=intranet is
    // sent although the parameters name no user type.
    EXPECT_EQ("/webauth/findPwd?account=alice&code=7k3p&userType=intranet&sid=sid%2D1", reqs[0].path);
    EXPECT_EQ("application/json", reqs[0].Header("Content-Type"));

    // Put into the store by hand so that the next request can be seen to carry it as its Cookie
    // header.
    store->SetSessionStr("JSESSIONID=img-1");
    m_server.ClearRequests();
    a = Call(Request("sendCode", m_server.Url(), R"({"phone":"13900000000"})"));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("验证码已发送", a.Member("errMsg"));
    // The store already holds the new sid, while the request checked below was still sent under
    // the old one. The order matters: the sid changes only after the reply.
    EXPECT_EQ("reset-1", store->getSid());
    reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST", reqs[0].method);
    EXPECT_EQ("/webauth/smsauth/sendrestpwdmsg?sid=sid%2D1&phoneNum=13900000000", reqs[0].path);
    EXPECT_EQ("JSESSIONID=img-1", reqs[0].Header("Cookie"));

    // The check's negative verdict is an answer, not a failed call.
    a = Call(Request("smsCodeAuth", m_server.Url(), R"({"userType":1,"phoneCode":"000"})"));
    // Code() reads the code inside the answer, which is separate from the call's return value rc.
    EXPECT_EQ(-1, a.Code()) << a.text;
    EXPECT_EQ("短信验证码验证失败", a.Member("errMsg"));
    m_server.ClearRequests();
    // userType only has to be present, so the string "x" serves as well as a number. The phone is
    // not passed: the request takes it from the sendCode step. The wrong code before has not used
    // up the sequence.
    a = Call(Request("smsCodeAuth", m_server.Url(), R"({"userType":"x","phoneCode":"357"})"));
    EXPECT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("短信验证码验证成功", a.Member("errMsg"));
    reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("/webauth/smsauth/verify?phoneNum=13900000000&authType=resetpwd&smsRnd=357&sid=reset%2D1", reqs[0].path);
    EXPECT_EQ("", reqs[0].body);

    // The log names the paths, never the query values.
    const std::string url = m_server.Url();
    // Each label is followed by the server's URL and the start of the path, which shows that the
    // calls really were logged and that the search for secrets below does not pass on an empty
    // log.
    for (const char* line : {"URL TAC_UAS_FIND_PWD ", "URL TAC_UAS_SEND_CODE ", "URL TAC_UAS_SMS_CODE_AUTH "}) {
        EXPECT_TRUE(log.Contains(line + url + "/webauth/")) << line;
    }
    for (const auto& l : log.Lines()) {
        // The server's address is left out of the search: its random port
        // may hold the digits of the short code.
        std::string text = l.second;
        for (size_t at; (at = text.find(url)) != std::string::npos;) text.erase(at, url.size());
        // The image code, the SMS code, both sids and the phone, each as it was used above.
        for (const char* secret : {"7k3p", "357", "reset-1", "sid-1", "13900000000"}) {
            EXPECT_EQ(std::string::npos, text.find(secret)) << l.second;
        }
    }
}

TEST_F(RecoveryTest, ParameterAndReplyRows)
{
    // Valid parameters shared by the rows with a canned reply, so that the reply alone decides the
    // result.
    const char* const find = R"({"account":"alice","imageCode":"7k3p"})";
    const char* const send = R"({"phone":"13900000000"})";
    // Unlike the SMS rows, errMsg is compared as a whole. The row with account "a&b c" brings its
    // own user: the lookup succeeds only if the account is encoded, since a raw "&" would cut it
    // short in the query.
    struct {
        const char* authType;
        const char* param;
        const char* scenario;
        int rc;
        const char* errMsg;
    } cases[] = {
        {"findPwd", R"({"imageCode":"7k3p"})", nullptr, -1, "参数错误：没有找到account"},
        {"findPwd", R"({"account":"alice","imageCode":7})", nullptr, -1, "参数错误：没有找到code"},
        {"sendCode", R"({"phone":1})", nullptr, -1, "参数错误：没有找到idtoken"},
        {"smsCodeAuth", R"({"phoneCode":"1"})", nullptr, -1, "参数错误：没有找到account"},
        {"smsCodeAuth", R"({"userType":1})", nullptr, -1, "参数错误：没有找到code"},
        {"findPwd", R"({"account":"alice","imageCode":"bad"})", nullptr, 1012, "图形验证码错误"},
        {"findPwd", R"({"account":"a&b c","imageCode":"7k3p"})", R"("users":{"a&b c":{"phone":"1"}})", 0, "查询成功"},
        {"findPwd", find, R"("replies":{"findPwd":{"code":0,"msg":"ok"}})", -100, "服务器错误：服务器没有返回code"},
        {"findPwd", find, R"("replies":{"findPwd":{"msg":"ok"}})", -100, "服务器错误：服务器没有返回authCode"},
        {"findPwd", find, R"("replies":{"findPwd":{"code":0,"data":{"phone":"1"}}})", -100,
         "服务器错误：服务器没有返回authMsg"},
        {"sendCode", send, R"("replies":{"sendrestpwdmsg":{"code":3,"msg":"太频繁"}})", 3, "太频繁"},
        {"sendCode", send, R"("replies":{"sendrestpwdmsg":{"code":0}})", -100, "服务器错误：服务器没有返回 msg"},
        {"sendCode", send, R"("replies":{"sendrestpwdmsg":{"msg":"ok"}})", -100, "服务器错误：服务器没有返回code"},
        {"smsCodeAuth", R"({"userType":1,"phoneCode":"1"})", R"("replies":{"smsverify":{"msg":"ok"}})", -100,
         "服务器错误：服务器没有返回errCode"},
        {"smsCodeAuth", R"({"userType":1,"phoneCode":"1"})", R"("faults":{"smsverify":{"mode":"html"}})", -12,
         "服务器错误：解析服务器返回JSON失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.authType) + " " + c.param + (c.scenario ? c.scenario : ""));
        // Rows without a scenario need kUsers, because their calls may look up alice.
        m_server.SetScenario(c.scenario ? WithScenario(c.scenario) : WithScenario(kUsers));
        SAnswer a = Call(Request(c.authType, m_server.Url(), c.param));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
    }
    // A reply without a sid leaves the session's.
    m_server.SetScenario(WithScenario(R"("replies":{"sendrestpwdmsg":{"code":0,"msg":"ok"}})"));
    // The canned reply succeeds even under this made-up sid and carries no data, so a changed
    // value afterwards could only come from the client overwriting it.
    IdentityAuthentFactory::Instance()->setSid("kept");
    EXPECT_EQ(0, Call(Request("sendCode", m_server.Url(), send)).rc);
    EXPECT_EQ("kept", IdentityAuthentFactory::Instance()->getSid());
}

}  // namespace
}  // namespace idtest

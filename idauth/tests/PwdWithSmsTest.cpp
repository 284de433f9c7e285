// The password-plus-SMS login in its two calls against the fake server,
// which holds the first call's SMS sid, cipher, client salt and code.
#include <string>
#include <vector>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

// Runs PwdWithSms as two separate calls and checks what passes from the first to the second. The
// parameter picks the step: without a "code" member the call fetches a salt and asks for an SMS,
// with one it logs in. The sid, signdata and clientSalt of the first call have to reappear
// unchanged in the second, so the calls must come in that order, and tokens reach the
// IdentityAuthentFactory store only after the second. The last test replaces single replies to pin
// the error code and text for each step.
const char* const kStep1 = R"({"account":"alice","password":"Secret#1","userType":1})";

// Leaves out "userType", since the presence of "code" alone selects the second step, even when its
// value is empty.
std::string Step2(const std::string& code)
{
    return R"({"account":"alice","password":"Secret#1","code":")" + code + "\"}";
}

using PwdWithSmsTest = CIdAuthTest;

TEST_F(PwdWithSmsTest, TwoCallsLogInWithTheFirstCallsValues)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    SAnswer a = Call(Request("PwdWithSms", m_server.Url(), kStep1));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("短信已发送", a.Member("errMsg"));
    // Sending the SMS is not yet a login, so no token or user id may be in the store at this
    // point.
    for (const std::string& v : {store->getJwtToken(), store->GetIdToken(), store->GetUuid()}) EXPECT_EQ("", v);
    auto reqs = m_server.Requests();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("/webauth/pwdauth/getSalt?userLoginName=alice", reqs[1].path);
    const SRequest& send = reqs[2];
    EXPECT_EQ("POST", send.method);
    std::vector<std::string> first;
    // Captures the {hex64} and {enc} parts in order: first[0] is signdata and first[1] is
    // clientSalt. It has to be an ASSERT, because both are indexed further down.
    ASSERT_TRUE(MatchesShape(send.path,
                             "/appAuth/uias/comBinaGetSmsCode?sid=login%2Dsid&authType=pwdsms&userAccount=alice&"
                             "signdata={hex64}&clientSalt={enc}",
                             &first))
        << send.path;
    EXPECT_EQ("", send.body);
    EXPECT_EQ("application/json", send.Header("Content-Type"));
    EXPECT_EQ("JSESSIONID=salt-cookie; Path=/; HttpOnly", send.Header("Cookie"));
    EXPECT_FALSE(send.HasHeader("authEntityType"));

    // Clears the log so that the count below covers the second call alone: one request, with no
    // new session or salt fetched.
    m_server.ClearRequests();
    a = Call(Request("PwdWithSms", m_server.Url(), Step2("246810")));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("登录成功", a.Member("errMsg"));
    EXPECT_EQ("Bearer jwt-1", store->getJwtToken());
    EXPECT_EQ("uuid-alice", store->GetUuid());
    EXPECT_EQ(a.Member("authResult.identifyToken"), store->GetIdToken());
    EXPECT_EQ("", store->getOnlineCertUrl());
    reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    const SRequest& login = reqs[0];
    // signdata and clientSalt must be the very strings captured above. Values computed anew from
    // the password would not match what the server holds from the first call.
    EXPECT_EQ("/appAuth/uias/comBinaAuthBySmsAndPwd?sid=login%2Dsid&authType=pwdsms&userAccount=alice&signdata=" +
                  first[0] + "&clientSalt=" + first[1] + "&smsRnd=246810",
              login.path);
    EXPECT_EQ("application/json", login.Header("Content-Type"));
    EXPECT_EQ("app", login.Header("authEntityType"));
    // The headers swap between the steps: the SMS request has a Cookie and no authEntityType, the
    // login has authEntityType and no Cookie.
    EXPECT_FALSE(login.HasHeader("Cookie"));
    for (const auto& r : m_server.Requests()) EXPECT_EQ(std::string::npos, r.path.find("Secret")) << r.path;

    // The code is good once; a new first call is needed for another login.
    a = Call(Request("PwdWithSms", m_server.Url(), Step2("246810")));
    EXPECT_EQ(1004, a.rc);
    EXPECT_EQ("请先获取短信验证码", a.Member("errMsg"));
}

TEST_F(PwdWithSmsTest, StepChoiceAndOutOfOrderCalls)
{
    // Without a first call the store's empty values travel and the server refuses.
    SAnswer a = Call(Request("PwdWithSms", m_server.Url(), Step2("")));
    EXPECT_EQ(1004, a.rc) << a.text;
    auto reqs = m_server.Requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/appAuth/uias/comBinaAuthBySmsAndPwd?sid=&authType=pwdsms&userAccount=alice&signdata=&clientSalt=&smsRnd=",
              reqs[1].path);
    // "code" with "userType" runs the second step; a wrong code is refused.
    ASSERT_EQ(0, Call(Request("PwdWithSms", m_server.Url(), kStep1)).rc);
    m_server.ClearRequests();
    a = Call(Request("PwdWithSms", m_server.Url(),
                     R"({"account":"alice","password":"Secret#1","userType":1,"code":"000000"})"));
    EXPECT_EQ(1005, a.rc);
    EXPECT_EQ("短信验证码错误", a.Member("errMsg"));
    ASSERT_EQ(1u, m_server.Requests().size());
    EXPECT_EQ(0u, m_server.Requests()[0].path.find("/appAuth/uias/comBinaAuthBySmsAndPwd?"));
    // A wrong password stops at the first step.
    a = Call(Request("PwdWithSms", m_server.Url(), R"({"account":"alice","password":"nope","userType":1})"));
    EXPECT_EQ(1003, a.rc);
    EXPECT_EQ("口令错误", a.Member("errMsg"));
}

TEST_F(PwdWithSmsTest, ReplyRowsOfBothSteps)
{
    // The route decides which step a row runs. 4294967296 is 2 to the power 32: cut to 32 bits it
    // would become 0 and pass for success, so it must be reported as an error. Where a failing
    // reply has no msg, rc is still the server's code and only the text changes.
    struct {
        const char* route;
        const char* fault;  // "replies" value or "faults" value
        bool isReply;
        int rc;
        const char* errMsg;  // prefix of the error text
    } cases[] = {
        {"comBinaGetSmsCode", R"({"msg":"sent"})", true, -102, "服务器错误：服务器没有返回code"},
        {"comBinaGetSmsCode", R"({"code":9,"msg":"busy"})", true, 9, "busy"},
        {"comBinaGetSmsCode", R"({"code":9})", true, 9, "服务器错误：服务器没有返回msg"},
        {"comBinaGetSmsCode", R"({"code":4294967296,"msg":"wide"})", true, -12, "服务器错误：服务器返回的数值不是整数"},
        {"comBinaGetSmsCode", R"({"mode":"status","status":500})", false, -12, "服务器错误：URL:"},
        {"comBinaGetSmsCode", R"({"mode":"html"})", false, -12, "服务器错误：解析服务器返回JSON失败"},
        {"comBinaAuthBySmsAndPwd", R"({"code":0,"msg":"ok"})", true, -102, "服务器错误：服务器没有返回data"},
        {"comBinaAuthBySmsAndPwd", R"({"msg":"ok","data":{}})", true, -102, "服务器错误：服务器没有返回errCode"},
        {"comBinaAuthBySmsAndPwd", R"({"code":0,"msg":"ok","data":{}})", true, -102,
         "服务器错误：服务器没有返回idToken"},
        {"comBinaAuthBySmsAndPwd", R"({"code":7})", true, 7, "服务器错误：服务器没有返回msg"},
        {"comBinaAuthBySmsAndPwd", R"({"mode":"refuse"})", false, -10, "服务器错误：连接服务器失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.fault);
        // Builds, for example, "replies":{"comBinaGetSmsCode":{"code":9}}, or the same under
        // "faults" when isReply is false.
        m_server.SetScenario(WithScenario(std::string(c.isReply ? "\"replies\"" : "\"faults\"") + ":{\"" + c.route +
                                          "\":" + c.fault + "}"));
        // Second-step rows run without a first call, because the set reply or fault answers in
        // place of the server's own check.
        const bool second = std::string(c.route) == "comBinaAuthBySmsAndPwd";
        SAnswer a = Call(Request("PwdWithSms", m_server.Url(), second ? Step2("246810") : kStep1));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        EXPECT_EQ(0u, a.Member("errMsg").find(c.errMsg)) << a.text;
    }
    // A second step whose reply has no "msg" still logs in.
    m_server.SetScenario(kScenario);
    ASSERT_EQ(0, Call(Request("PwdWithSms", m_server.Url(), kStep1)).rc);
    // Only "msg" is taken out of the server's own reply, so the login is still checked against the
    // first call's values. A missing msg is thus an error only when the code is not 0, as in the
    // code 7 row above.
    m_server.SetScenario(WithScenario(R"("drop":{"comBinaAuthBySmsAndPwd":["msg"]})"));
    SAnswer a = Call(Request("PwdWithSms", m_server.Url(), Step2("246810")));
    EXPECT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("uuid-alice", IdentityAuthentFactory::Instance()->GetUuid());
}

}  // namespace
}  // namespace idtest

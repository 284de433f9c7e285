// The activation-code login against the fake server, which lets each
// (phone, code) pair of its scenario log in once.
#include <string>

#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"

namespace idtest {
namespace {

// The space, the & and the = are there to be percent-encoded. kParam must name the same pair, or
// the server refuses the login.
const char* const kActivation = R"("activation":{"138 0000&1":"A1=b"})";
const char* const kParam = R"({"phone":"138 0000&1","activeCode":"A1=b"})";

using ActiveCodeTest = CIdAuthTest;

TEST_F(ActiveCodeTest, LogsInOnceWithTheFieldsEncoded)
{
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    m_server.SetScenario(WithScenario(kActivation));
    // A sid without salts: the login needs neither salts nor a salt exchange.
    store->setSid("sid-kept");
    // RunOperation fetches salts only while the store has no sid, so the sid set above keeps the
    // request count at one.
    SAnswer a = Call(Request("activeCodeAuth", m_server.Url(), kParam));
    ASSERT_EQ(0, a.rc) << a.text;
    EXPECT_EQ("登录成功", a.Member("errMsg"));
    EXPECT_EQ("uuid-alice", a.Member("authResult.uuid"));
    EXPECT_EQ("2027-01-01 08:00:00", a.Member("authResult.idTokenExpireTime"));
    EXPECT_EQ("Bearer jwt-1", store->getJwtToken());
    EXPECT_EQ(a.Member("authResult.identifyToken"), store->GetIdToken());
    EXPECT_EQ("uuid-alice", store->GetUuid());
    EXPECT_EQ("2027-01-01 08:00:00", store->getTokenExpireTime());
    EXPECT_EQ(m_server.Url(), store->getOnlineCertUrl());
    auto reqs = m_server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("/webauth/uaslogin", reqs[0].path);
    // The space becomes %20, the & becomes %26 and the = becomes %3D. Sent raw, the & would end
    // phoneNum after "138 0000" and start another field.
    EXPECT_EQ("type=activation&phoneNum=138%200000%261&smsRnd=A1%3Db", reqs[0].body);
    EXPECT_EQ("application/x-www-form-urlencoded", reqs[0].Header("Content-Type"));
    for (const char* h : {"Cookie", "user-agent", "authToken", "authEntityType", "Authorization"}) {
        EXPECT_FALSE(reqs[0].HasHeader(h)) << h;
    }
    // The same pair again: its code is spent, and the server's refusal comes back as both rc and
    // errMsg.
    a = Call(Request("activeCodeAuth", m_server.Url(), kParam));
    EXPECT_EQ(1001, a.rc);
    EXPECT_EQ("用户名或密码错误", a.Member("errMsg"));
}

TEST_F(ActiveCodeTest, ParameterAndReplyRows)
{
    // A null scenario stands for kActivation. The first three rows fail on a missing or non-text
    // parameter. The two token rows differ in exp: as a number it fails the expiry, as text it
    // gets past that and fails for want of sub.
    struct {
        const char* param;
        const char* scenario;
        int rc;
        const char* errMsg;
    } cases[] = {
        {R"({"activeCode":"A1=b"})", nullptr, -1, "参数错误：没有找到手机号phone"},
        {R"({"phone":138,"activeCode":"A1=b"})", nullptr, -1, "参数错误：没有找到手机号phone"},
        {R"({"phone":"138 0000&1"})", nullptr, -1, "参数错误：没有找到激活码activeCode"},
        {kParam, R"("replies":{"uaslogin":{"code":3,"msg":"激活码已过期"}})", 3, "激活码已过期"},
        {kParam, R"("replies":{"uaslogin":{"code":3}})", -102, "服务器错误：服务器没有返回msg"},
        {kParam, R"("replies":{"uaslogin":{"msg":"ok","data":{}}})", -102, "服务器错误：服务器没有返回errCode"},
        {kParam, R"("replies":{"uaslogin":{"code":0,"msg":"ok"}})", -102, "服务器错误：服务器没有返回data"},
        {kParam, R"("replies":{"uaslogin":{"code":0,"msg":"ok","data":{}}})", -102, "服务器错误：服务器没有返回idToken"},
        {kParam, R"("activation":{"138 0000&1":"A1=b"},"token":{"sub":"u","exp":1798761600})", -12,
         "token 解析获取过期时间失败."},
        // Each code logs in once: a row that reaches the tokens needs its own.
        {R"({"phone":"139","activeCode":"c2"})", R"("activation":{"139":"c2"},"token":{"exp":"2027-01-01 08:00:00"})", -12,
         "token 解析获取 uuid 失败."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.param) + (c.scenario ? c.scenario : ""));
        m_server.SetScenario(WithScenario(c.scenario ? c.scenario : kActivation));
        SAnswer a = Call(Request("activeCodeAuth", m_server.Url(), c.param));
        EXPECT_EQ(c.rc, a.rc) << a.text;
        // -102 stands for four different gaps in the reply, so only the text tells which check
        // refused it.
        EXPECT_EQ(c.errMsg, a.Member("errMsg"));
    }
}

}  // namespace
}  // namespace idtest

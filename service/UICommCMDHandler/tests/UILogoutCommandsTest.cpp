// The logout action over scripted gateway sessions: one gateway by id (a
// numeric id names that gateway), every gateway without one, and the
// failures the desktop program is told about.
#include "AuthTestKit.h"
#include "HandlerRun.h"
#include "v4_error.h"

#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <sys/stat.h>

#include <string>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace {

// Each row starts from two new gateways, both marked as logged in, sends one request and compares
// the reply code, the status, the exact JSON body and the number of logouts on either gateway. The
// svrid 7 in the second row is a JSON number: it must reach the gateway whose id is the text "7"
// and come back in the reply as a string.
TEST(LogoutCommandTest, LogsOutTheNamedGatewayOrAll)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The result is not looked at, since mkdir merely fails when the directory is already there.
    mkdir("/opt/velmar/etc", 0755);
    struct Case {
        const char* body;
        int status;
        std::string reply;
        int logoutsA, logouts7;
        const char* notice;  // null: none
    } cases[] = {
        {R"({"action":"TAC_UI_LOGOUT","SvrId":"a"})", 0, R"({"Action":"TAC_UI_LOGOUT","SvrId":"a","errCode":0})", 1, 0,
         nullptr},
        {R"({"action":"TAC_UI_LOGOUT","svrid":7})", 0, R"({"Action":"TAC_UI_LOGOUT","SvrId":"7","errCode":0})", 0, 1,
         nullptr},
        {R"({"action":"TAC_UI_LOGOUT"})", 0, R"({"Action":"TAC_UI_LOGOUT","SvrId":"","errCode":0})", 1, 1, nullptr},
        {R"({"action":"TAC_UI_LOGOUT","SvrId":"zz"})", V4_E_FIND_SERVER_FAILED,
         R"({"Action":"TAC_UI_LOGOUT","SvrId":"zz","errInfo":"退出失败，不存在ID为[zz]的认证服务器","errCode":-101})", 0, 0,
         "退出失败，不存在ID为[zz]的认证服务器"},
        {nullptr, V4_E_INNER_DATA_ERROR, R"({"Action":"TAC_UI_LOGOUT","SvrId":"","errInfo":"登录请求数据无效!","errCode":-104})",
         0, 0, "登录请求数据无效!"},
    };
    for (const Case& c : cases) {
        authtest::FakeSessions fakes;
        authtest::PushReceiver pushes;
        authtest::AddGateway("a", 1, {"127.0.0.1:1"});
        authtest::AddGateway("7", 1, {"127.0.0.1:1"});
        CAuthClientService* svc = CAuthClientService::Instance();
        // The casts are unchecked: they rely on the service handing back FakeSession objects,
        // whose logout counters are read below.
        auto* a = static_cast<authtest::FakeSession*>(svc->GetAuthServerByID("a"));
        auto* seven = static_cast<authtest::FakeSession*>(svc->GetAuthServerByID("7"));
        ASSERT_TRUE(a != nullptr && seven != nullptr);
        // A logout of every gateway passes over those nobody logged in to.
        for (authtest::FakeSession* s : {a, seven}) s->m_AuthStatus = E_SVR_AS_AUTHED;
        Answer r = Ask(99, "TAC_UI_LOGOUT", c.body);
        const char* what = c.body ? c.body : "(none)";
        ASSERT_TRUE(r.replied) << what;
        EXPECT_EQ(99, r.frame.code);
        EXPECT_EQ(c.status, r.frame.status) << what;
        EXPECT_EQ(c.reply, r.frame.body) << what;
        EXPECT_EQ(c.logoutsA, a->m_nLogouts.load()) << what;
        EXPECT_EQ(c.logouts7, seven->m_nLogouts.load()) << what;
        // The pushed text is the same as the errInfo of the reply.
        if (c.notice != nullptr) {
            EXPECT_TRUE(pushes.WaitFor(53, c.notice)) << what;
        }
        // The service is a singleton that outlives the row, so without this the next row would add
        // "a" and "7" on top of the old ones.
        authtest::ResetGateways();
    }
}

}  // namespace

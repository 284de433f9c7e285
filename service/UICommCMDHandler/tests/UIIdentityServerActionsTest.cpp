// The identity-server actions through the real identity library to the fake
// identity server: the fake checks the form of each request (the password's
// proof, the session of each recovery step), and a refusal, a reply that is
// not the server's JSON, a connection closed without an answer and a server
// that falls silent and then hangs up each come back as one error reply.
#include "AuthTestKit.h"
#include "HandlerRun.h"
#include "IdServer.h"
#include "ServerLibraries.h"

#include <CJsonObject.hpp>
#include <TvnUasSdk.h>
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <string>
#include <vector>

namespace uasactionstest {
namespace {

using uicmdtest::Answer;
using uicmdtest::Ask;

const char* const kUasPassword = "Act#fake-3391";
const char* const kUasPhone = "13700002222";
const char* const kUasSmsCode = "771204";

// The fake server's user and codes; extra: further scenario members.
std::string UasScenario(const std::string& extra)
{
    return std::string(R"({"session":{"salt1":"s1","salt2":"s2","sid":"sid-1","publicKey":"@server"},)") +
           R"("users":{"alice":{"password":")" + kUasPassword +
           R"(","userSalt":"us-alice","salt1":"a1","salt2":"a2","sid":"login-sid","phone":")" + kUasPhone + R"("}},)" +
           R"("methods":["pwdauth","certauth"],"imageText":"7k3p","smsCode":")" + kUasSmsCode + "\"" +
           (extra.empty() ? "" : "," + extra) + "}";
}

class IdentityServerActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        static bool inited = (TvnUasSdkInit(), true);
        (void)inited;
        SetUasLibrary(nullptr);
        authtest::ResetGateways();
        ASSERT_EQ(0, m_server.Start(UasScenario("")));
        authtest::AddGateway("uas-fake", SVC_UAS, {"127.0.0.1:" + std::to_string(m_server.Port())});
    }
    void TearDown() override { authtest::ResetGateways(); }

    // The paths the fake server was asked for, without their queries; the
    // salts the library fetches whenever it holds none are left out.
    std::vector<std::string> Paths() const
    {
        std::vector<std::string> out;
        for (const idtest::SRequest& r : m_server.Requests()) {
            std::string path = r.path.substr(0, r.path.find('?'));
            if (path != "/webauth/pwdauth/getSalt") out.push_back(path);
        }
        return out;
    }

    idtest::CIdServer m_server;
};

struct SUasActionRow {
    const char* what;
    const char* action;
    std::string members;   // of the request, besides "SvrId"
    std::string scenario;  // extra scenario members for this row
    int status;
    std::string errInfo;   // of a failure
    std::string reply;     // of a success
    std::vector<std::string> paths;
};

TEST_F(IdentityServerActionsTest, EachActionIsCheckedByTheServerAndEveryFailureAnswers)
{
    qg_testing::CLogCapture log;
    const std::string smsStart = "/appAuth/uias/comBinaGetSmsCode";
    const std::string methods = "/webauth/authMethods";
    const std::vector<std::string> smsPaths = {smsStart};
    const std::string pwd = std::string(R"("UserName":"alice","PassWord":")") + kUasPassword + "\"";
    const SUasActionRow rows[] = {
        // The SMS code of a password-and-SMS login: the server checks the
        // password's proof against the session's salts.
        {"SMS code sent", "TAC_UAS_GET_SMS_CODE", pwd, "", 0, "",
         R"({"lastLoginTime":"","lastLoginIp":"","lastLoginDevice":"","identifyToken":"","idTokenExpireTime":"",)"
         R"("Action":"TAC_UAS_GET_SMS_CODE"})",
         smsPaths},
        {"SMS code, wrong password", "TAC_UAS_GET_SMS_CODE", R"("UserName":"alice","PassWord":"wrong-act-pw")", "",
         -251, "口令错误", "", smsPaths},
        // The server's own codes reach the reply through the error table.
        {"SMS code, server's 1011", "TAC_UAS_GET_SMS_CODE", pwd,
         R"("replies":{"comBinaGetSmsCode":{"code":1011,"msg":"账号已锁定"}})", -505, "账号已锁定", "",
         smsPaths},
        // The library's list (the default method first) copied as it is.
        {"sign-in methods", "TAC_UAS_GET_AUTH_METHODS", "", "", 0, "",
         R"({"suportAuthMethods":["pwdauth","pwdauth","certauth"],"Action":"TAC_UAS_GET_AUTH_METHODS"})",
         {methods}},
        // A server refusing, answering what is not its JSON, hanging up.
        {"server error status", "TAC_UAS_GET_AUTH_METHODS", "", R"("faults":{"authMethods":{"mode":"status"}})",
         -251, "", "", {methods}},
        {"web page instead of JSON", "TAC_UAS_GET_AUTH_METHODS", "", R"("faults":{"authMethods":{"mode":"html"}})",
         -251, "", "", {methods}},
        {"JSON array", "TAC_UAS_GET_AUTH_METHODS", "", R"("faults":{"authMethods":{"mode":"json-array"}})", -251,
         "", "", {methods}},
        {"closed without answer", "TAC_UAS_GET_SMS_CODE", pwd, R"("faults":{"comBinaGetSmsCode":{"mode":"refuse"}})",
         -251, "", "", smsPaths},
        {"reply cut short", "TAC_UAS_FIND_PWD", R"("UserName":"alice","ImageCode":"7k3p")",
         R"("faults":{"findPwd":{"mode":"close-mid-body"}})", -251, "", "", {"/webauth/findPwd"}},
        {"silent, then hangs up", "TAC_UAS_SEND_CODE", std::string(R"("Phone":")") + kUasPhone + "\"",
         R"("faults":{"sendrestpwdmsg":{"mode":"stall","seconds":2}})", -251, "", "",
         {"/webauth/smsauth/sendrestpwdmsg"}},
    };
    for (const SUasActionRow& row : rows) {
        SCOPED_TRACE(row.what);
        m_server.SetScenario(UasScenario(row.scenario));
        m_server.ClearRequests();
        std::string body = R"({"SvrId":"uas-fake")" + (row.members.empty() ? "" : "," + row.members) + "}";
        Answer a = Ask(99, row.action, body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(99, a.frame.code);
        EXPECT_EQ(row.status, a.frame.status) << a.frame.body;
        if (row.status == 0) {
            EXPECT_EQ(row.reply, a.frame.body);
        } else {
            neb::CJsonObject reply;
            ASSERT_TRUE(reply.Parse(a.frame.body)) << a.frame.body;
            int errCode = 0;
            std::string action, errInfo;
            reply.Get("errCode", errCode);
            reply.Get("Action", action);
            reply.Get("errInfo", errInfo);
            EXPECT_EQ(row.status, errCode);
            EXPECT_EQ(row.action, action);
            if (row.errInfo.empty()) {
                EXPECT_FALSE(errInfo.empty()) << a.frame.body;
            } else {
                EXPECT_EQ(row.errInfo, errInfo);
            }
        }
        EXPECT_EQ(row.paths, Paths());
    }
    EXPECT_FALSE(log.Contains(kUasPassword));
}

}  // namespace
}  // namespace uasactionstest

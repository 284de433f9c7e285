// The library against the installed service, in stages that the end-to-end
// script (testing/e2e/tac_e2e.py) runs around its own steps: nobody logged
// in, a certificate login and the queries of a logged-in user, the logout.
// Skipped unless the script names the stage.
#include "ActiveCommClient.h"
#include "AppToken.h"
#include "tauthctrl.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

namespace tacreal {
namespace {

class TacRealService : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* stage = getenv("QG_TAC_REAL_STAGE");
        if (stage == nullptr) GTEST_SKIP() << "run by testing/e2e/tac_e2e.py";
        m_token = TacReadAppToken(TAC_APP_TOKEN_FILE);
        ASSERT_EQ(36u, m_token.size()) << "the installed token file";
        // The service under a sanitizer on a loaded machine answers slower
        // than the product's query limit allows for.
        CActiveCommClient::SetTimeouts(60000, 180000);
    }
    void TearDown() override { CActiveCommClient::SetTimeouts(10000, 90000); }
    static std::string Env(const char* name)
    {
        const char* v = getenv(name);
        return v != nullptr ? v : "";
    }
    static std::string ErrText()
    {
        char text[TAC_ERROR_TEXT_SIZE];
        EXPECT_EQ(0, GetErrInfo(text, sizeof(text)));
        return text;
    }
    std::string m_token;
};

TEST_F(TacRealService, NobodyLoggedIn)
{
    EXPECT_EQ(0, IsLogined());
    TAC_UserInfo info;
    EXPECT_EQ(-109, GetUserInfo(&info));
    EXPECT_EQ("当前未认证成功!", ErrText());
    TAC_QuillgateStatus status = {5};
    EXPECT_EQ(0, QueryQuillGateStatus(m_token.c_str(), &status));
    EXPECT_EQ(-1, status.nAuthEvent);
    std::list<_st_TAC_GateWayIP> ips;
    EXPECT_EQ(-109, GetWebServiceAddr(&ips));
    EXPECT_EQ(0, HeartBeat(m_token.c_str()));
    // A login the service refuses: its status and text.
    TAC_LoginInfo login;
    memset(&login, 0, sizeof(login));
    login.nAuthType = CERT_TYPE;
    strcpy(login.szUid, "no-such-gateway");
    strcpy(login.szToken, m_token.c_str());
    EXPECT_EQ(-101, Login(&login));
    EXPECT_NE(std::string::npos, ErrText().find("no-such-gateway"));
    static char reply[TAC_REPLY_BUFFER_SIZE];
    memset(reply, 0, sizeof(reply));
    EXPECT_EQ(0, JsonActionDeal(R"({"action":"TAC_UI_QUERY_STATUS"})", reply));
    EXPECT_NE(nullptr, strstr(reply, "g_authevent")) << reply;
}

TEST_F(TacRealService, CertificateLoginAndQueries)
{
    TAC_LoginInfo login;
    memset(&login, 0, sizeof(login));
    login.nAuthType = CERT_TYPE;
    login.nSvcType = SVC_SSL;
    snprintf(login.szUid, sizeof(login.szUid), "%s", Env("QG_TAC_GATEWAY").c_str());
    snprintf(login.szPassword, sizeof(login.szPassword), "%s", Env("QG_TAC_PIN").c_str());
    snprintf(login.szToken, sizeof(login.szToken), "%s", m_token.c_str());
    ASSERT_EQ(0, Login(&login)) << ErrText();
    EXPECT_EQ("", ErrText());
    EXPECT_EQ(1, IsLogined());

    TAC_UserInfo info;
    ASSERT_EQ(0, GetUserInfo(&info)) << ErrText();
    EXPECT_EQ(1, info.nAuthResult);
    EXPECT_STRNE("", info.szCertUserName);

    TAC_UserCertInfo cert;
    ASSERT_EQ(0, GetUserCertInfo(&cert)) << ErrText();
    EXPECT_STRNE("", cert.szDNStringAll);
    EXPECT_STRNE("", cert.szIssuerDisName);
    EXPECT_STRNE("", cert.szBeginTime);

    static TAC_SignValAndToken sign;
    ASSERT_EQ(0, GetSignAndToken("e2e-challenge", &sign)) << ErrText();
    EXPECT_STRNE("", sign.szSignValAndToken);

    TAC_QuillgateStatus status = {-7};
    ASSERT_EQ(0, QueryQuillGateStatus(m_token.c_str(), &status)) << ErrText();
    EXPECT_EQ(0, status.nAuthEvent);
    EXPECT_EQ(0, HeartBeat(m_token.c_str()));

    std::list<_st_TAC_GateWayIP> ips(1);
    EXPECT_EQ(0, GetWebServiceAddr(&ips)) << ErrText();

    static char reply[TAC_REPLY_BUFFER_SIZE];
    memset(reply, 0, sizeof(reply));
    EXPECT_EQ(0, JsonActionDeal(R"({"action":"UIGetUserInfo"})", reply)) << ErrText();
    EXPECT_NE(nullptr, strstr(reply, "\"authresult\":1")) << reply;
    // A second login of the same gateway is no failure.
    EXPECT_EQ(0, Login(&login)) << ErrText();
}

TEST_F(TacRealService, LogoutOfEveryGateway)
{
    std::string lower = m_token;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(98, Logout(lower.c_str()));
    ASSERT_EQ(0, Logout(m_token.c_str())) << ErrText();
    EXPECT_EQ(0, IsLogined());
}

}  // namespace
}  // namespace tacreal

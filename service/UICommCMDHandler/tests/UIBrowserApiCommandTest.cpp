// The browser and plug-in commands that need no key: the request and reply
// conventions, the version, reachability and heartbeat commands, the
// session queries and control, and their refusals while no gateway is
// logged in.
#include "AuthTestKit.h"
#include "HandlerRun.h"
#include "ServerConfigStorage.h"
#include "UasAuthServer.h"
#include "SessionTimeoutTrigger.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <ClientVersion.h>
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace browsercmdtest {

// Nobody logged in: the service's event is idle (-1).
const char kIdleStatus[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuthTerminalActive><AuthEvent>-1</AuthEvent></AuthTerminalActive>\n";

// Wraps inner as it stands, so callers pass finished child elements and must escape their text
// themselves.
std::string Active(const std::string& inner)
{
    return "<?xml version=\"1.0\"?><AuthTerminalActive>" + inner + "</AuthTerminalActive>";
}

class BrowserCommandTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The service is shared by the whole process. Without this a test that logged in would
        // make the refusal tests see a logged-in service.
        CAuthClientService::Instance()->m_bAuthed = false;
        authtest::ResetGateways();
    }
};

// Commands 215 and 217 stay silent when they get a body, while 216 answers with status -1 and an
// empty body.
TEST_F(BrowserCommandTest, WatchCommandsAnswerOnlyWithoutABody)
{
    struct Case {
        int code;
        const char* body;
        bool replied;
        int status;
        std::string reply;  // the whole body
    } cases[] = {
        {215, nullptr, true, 0,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuthTerminalActive><IsGWV4>1</IsGWV4><ClientVer>" +
             std::string(QG_CLIENT_VERSION) + "</ClientVer></AuthTerminalActive>\n"},
        {215, "x", false, 0, ""},
        {216, nullptr, true, 0, kIdleStatus},
        {216, "x", true, -1, ""},
        {217, "x", false, 0, ""},
        {217, nullptr, true, 0, ""},
    };
    // The stamp starts at 0, so a recent time at the end must have been written while the cases
    // ran.
    CSessionTimeoutTrigger::Instance()->SetHeartBeatTime(0);
    qg_testing::CLogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.body ? " body" : ""));
        // Silence can only be shown by waiting, so the silent cases wait 100 ms and the others
        // allow up to 2000 ms.
        Answer a = Ask(c.code, "", c.body, c.replied ? 2000 : 100);
        ASSERT_EQ(c.replied, a.replied);
        if (!c.replied) continue;
        EXPECT_EQ(c.code, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status);
        EXPECT_EQ(c.reply, a.frame.body);
        // The frame is 12 bytes longer than its body, so an empty reply takes 12 bytes on the
        // wire.
        EXPECT_EQ(12 + c.reply.size(), a.frame.wireSize);
    }
    EXPECT_TRUE(log.Contains("CActiveHeartBeatCMDHandler::DealUIRequest pData error"));
    // The minute of slack only has to tell a fresh stamp from the 0 set above.
    EXPECT_GE(CSessionTimeoutTrigger::Instance()->m_nHeartBeatTime.load(), time(nullptr) - 60);
}

// A malformed document is refused as bad data even though nobody is logged in, so the body is
// checked before the login state. The address 100.100.100.100.1 has 17 characters, two more than
// the longest dotted IPv4 address.
TEST_F(BrowserCommandTest, SessionCommandsRefuseWhileNotLoggedIn)
{
    struct Case {
        int code;
        std::string action;
        std::string body;
        // This is the frame's status. A request by action on code 99 keeps it at 0 and carries its
        // error as errCode in the JSON, as the UIGetUserInfo case shows with -109.
        int status;
        std::string text;  // in the reply body
    } cases[] = {
        {201, "", "", V4_E_NOT_AUTH_SUCCESS, "<ErrorInfo>当前未认证成功!</ErrorInfo>"},
        {99, "UIGetUserInfo", "{}", 0, R"({"action":"UIGetUserInfo","errCode":-109,"errInfo":"当前未认证成功!"})"},
        {202, "", Active("<Sign>1</Sign>"), V4_E_NOT_AUTH_SUCCESS, "<ErrorInfo>当前未认证成功!</ErrorInfo>"},
        {202, "", "<AuthTerminalUI><a>1</a></AuthTerminalUI>", V4_E_INNER_DATA_ERROR, "<ErrorInfo>"},
        {204, "", Active("<SSOInfo><IP>10.0.0.1</IP><Port>80</Port><Url>/a</Url></SSOInfo>"),
         V4_E_NOT_AUTH_SUCCESS, "<ErrorInfo>"},
        {204, "", Active("<Other><IP>10.0.0.1</IP></Other>"), V4_E_INNER_DATA_ERROR, "<ErrorInfo>"},
        {204, "", Active("<SSOInfo><IP>100.100.100.100.1</IP></SSOInfo>"), V4_E_INNER_DATA_ERROR, "<ErrorInfo>"},
        {205, "", "", V4_E_NOT_AUTH_SUCCESS, "<ErrorInfo>身份认证状态为失败</ErrorInfo>"},
        {210, "", Active("<RandomNum>QUJD</RandomNum>"), V4_E_NOT_AUTH_SUCCESS, "<ErrorInfo>"},
        {211, "", Active("<Data>abc</Data>"), V4_E_NOT_AUTH_SUCCESS, "<ErrorInfo>"},
        {219, "", "", V4_E_SERVER_EMPTY, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.action + " " + c.body);
        // An empty body in the table is sent as null, meaning no body at all.
        Answer a = Ask(c.code, c.action, c.body.empty() ? nullptr : c.body.c_str());
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        // An empty text needs its own branch, because searching for an empty string succeeds in
        // every body.
        if (c.text.empty()) {
            EXPECT_EQ("", a.frame.body);
        } else {
            EXPECT_NE(a.frame.body.find(c.text), std::string::npos) << a.frame.body;
        }
    }
}

TEST_F(BrowserCommandTest, LoggedInQueriesAndControl)
{
    AuthServerInfo* gw = authtest::AddGateway("ssl1", 1, {"127.0.0.1:4431", "127.0.0.2:4432"});
    // Command 205 lists the addresses of the gateway set here, each followed by a semicolon, the
    // last one included.
    CServerConfigStorage::Instance()->SetCurLocalVPNServer(gw);
    CAuthClientService::Instance()->m_bAuthed = true;
    Answer list = Ask(205, "", nullptr);
    EXPECT_EQ(0, list.frame.status);
    EXPECT_NE(list.frame.body.find("<GateWayList>127.0.0.1:4431;127.0.0.2:4432;</GateWayList>"), std::string::npos)
        << list.frame.body;
    // The service keeps no application accounts to hand out.
    Answer sso = Ask(204, "", Active("<SSOInfo><IP>10.0.0.1</IP><Port>80</Port><Url>/a</Url></SSOInfo>").c_str());
    EXPECT_EQ(V4_E_NOT_SUPPORT, sso.frame.status);
    // The refusal must not carry even an empty password element.
    EXPECT_EQ(std::string::npos, sso.frame.body.find("UserPWD"));
    // No session with that id, and a body that is not JSON.
    EXPECT_EQ(V4_E_FIND_SERVER_FAILED, Ask(201, "", R"({"SvrId":"unknown"})").frame.status);
    EXPECT_EQ(V4_E_FIND_SERVER_FAILED, Ask(201, "", Active("<a>1</a>").c_str()).frame.status);

    // The command that stops the service comes last, so the refused ones run while it is still
    // logged in. The field ends tells whether the stop must show in the log.
    struct Ctrl {
        std::string body;
        int status;
        bool ends;
    } ctrl[] = {
        {Active("<CtrlCommand>3</CtrlCommand>"), V4_E_NOT_SUPPORT, false},
        {Active("<CtrlCommand></CtrlCommand>"), V4_E_NOT_SUPPORT, false},
        {"<AuthTerminalUI><CtrlCommand>1</CtrlCommand></AuthTerminalUI>", V4_E_INNER_DATA_ERROR, false},
        {Active("<CtrlCommand>1</CtrlCommand>"), 0, true},
    };
    for (const Ctrl& c : ctrl) {
        SCOPED_TRACE(c.body);
        // A new capture for each case keeps a line logged by one case from counting for the next.
        qg_testing::CLogCapture log;
        Answer a = Ask(208, "", c.body.c_str());
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        EXPECT_EQ(c.ends, log.Contains("QuillGateService stop begin!"));
    }
    // Without a body command 208 gives no reply, so a short wait is enough.
    EXPECT_FALSE(Ask(208, "", nullptr, 100).replied);
}

TEST_F(BrowserCommandTest, UserInformationOfThePasswordSession)
{
    AuthServerInfo* info = authtest::AddGateway("ssl1", 1, {"127.0.0.1:1"});
    // This session is built by hand and added to the service, so the test can set its user name
    // and id directly.
    authtest::FakeSession* ps = new authtest::FakeSession(info);
    ps->setUserName("alice");
    ps->setUserUUID("uuid-42");
    CAuthClientService* service = CAuthClientService::Instance();
    service->AddAuthServer(ps);
    service->SetDefaultServer(ps);
    // The types differ in where the certificate names come from: with 2 they repeat the session's.
    // TearDown does not restore the type, so the test sets it back to 1 at its end.
    service->SetAuthType(2);
    service->m_bAuthed = true;
    // Not logged in yet: the result alone.
    Answer idle = Ask(99, "UIGetUserInfo", "{}");
    // The service's flag is already true here, so the authresult of 0 comes from the session's own
    // state.
    EXPECT_EQ(R"({"action":"UIGetUserInfo","errCode":0,"data":{"authresult":0}})", idle.frame.body);
    Answer idleXml = Ask(201, "", nullptr);
    EXPECT_NE(idleXml.frame.body.find("<UserInfo><ServerUid>ssl1</ServerUid><AuthResult>0</AuthResult></UserInfo>"),
              std::string::npos)
        << idleXml.frame.body;
    ps->setAuthed(true);
    // A password login: the certificate names repeat the session's.
    Answer xml = Ask(201, "", R"({"svrid":"ssl1"})");
    EXPECT_EQ(0, xml.frame.status);
    EXPECT_NE(xml.frame.body.find("<AuthResult>1</AuthResult><UserID>uuid-42</UserID><UserName>alice</UserName>"
                                  "<CertUserID>uuid-42</CertUserID><CertUserName>alice</CertUserName>"),
              std::string::npos)
        << xml.frame.body;
    Answer json = Ask(99, "UIGetUserInfo", "{}");
    // The whole text is compared, which also fixes the order of the members and rules out extra
    // ones.
    EXPECT_EQ(R"({"action":"UIGetUserInfo","errCode":0,"data":{"authresult":1,"userid":"uuid-42","username":"alice",)"
              R"("certuserid":"uuid-42","certusername":"alice"}})",
              json.frame.body);
    service->SetAuthType(1);
}

// An identity-server session whose token and expiry are known.
class TokenUasSession : public UasAuthServer {
public:
    using UasAuthServer::UasAuthServer;
    // On entry len and expireLen are the buffer sizes. On return len is the token's length, 10
    // here, and the same number is the return value; expireLen is left alone.
    int GetToken(char* token, int& len, char* expire, int& expireLen) override
    {
        // The markup characters in the token make the test notice a reply that inserts it
        // unescaped.
        snprintf(token, static_cast<size_t>(len), "%s", "uas<tok>&1");
        snprintf(expire, static_cast<size_t>(expireLen), "%s", "2031-02-03 04:05:06");
        len = static_cast<int>(strlen(token));
        return len;
    }
};

TEST_F(BrowserCommandTest, IdentityServerTokenOnlyFromAnAuthenticatedSession)
{
    AuthServerInfo* info = authtest::AddGateway("uas1", SVC_UAS, {"127.0.0.1:1"});
    TokenUasSession* ps = new TokenUasSession(info);
    CAuthClientService* service = CAuthClientService::Instance();
    service->AddAuthServer(ps);
    service->SetDefaultServer(ps);
    // The command works on the default identity server, so the test first makes sure that the
    // service recognises this session as one.
    ASSERT_EQ(ps, service->GetDefaultUasServer());
    qg_testing::CLogCapture log;
    // Both cases use the same session and differ only in its login state.
    struct Case {
        bool authed;
        int status;
        std::string body;
    } cases[] = {
        {false, V4_E_NOT_AUTH_SUCCESS, ""},
        {true, 0,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuthTerminalActive><UASToken><Token>uas&lt;tok&gt;&amp;1</Token>"
         "<ExpireDate>2031-02-03 04:05:06</ExpireDate></UASToken></AuthTerminalActive>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authed);
        ps->setAuthed(c.authed);
        // The body is never read.
        Answer a = Ask(219, "", "not a document");
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(219, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status);
        // The body is compared whole: the refusal has none, and the success shows the token with
        // its markup characters escaped.
        EXPECT_EQ(c.body, a.frame.body);
    }
    EXPECT_TRUE(log.Contains("uas server is not auth success"));
    // The token as issued must not reach the log, neither from the refusal nor from the successful
    // answer.
    EXPECT_FALSE(log.Contains("uas<tok>"));
    ps->setAuthed(false);
}

}  // namespace browsercmdtest

// The client library's session commands: login from its document (4),
// logout of every gateway (5), the default gateway's web-service addresses
// (218) and the status event (216), each answered on its own code with an
// ErrorInfo document on failure.
#include "AuthTestKit.h"
#include "GateWayProxyList.h"
#include "HandlerRun.h"
#include "v4_error.h"

#include <gtest/gtest.h>

#include <string>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace activesessiontest {

// Builds the request body for command 4 around a fixed user name and service type. The values go
// in unescaped, so uid and secret must not hold XML markup characters. The cases pass authType 2
// for a password and 1 for a key PIN.
std::string LoginDoc(const std::string& uid, int authType, const std::string& secret)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AuthTerminalActive><AuthType>" + std::to_string(authType) +
           "</AuthType><UserName>u</UserName><Password>" + secret + "</Password><ServerUid>" + uid +
           "</ServerUid><SvcType>1</SvcType></AuthTerminalActive>";
}

class ActiveSessionCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        authtest::AddGateway("a", 1, {"127.0.0.1:1"});
        authtest::AddGateway("b", 1, {"127.0.0.1:1"});
        // The casts are unchecked: they hold only while the service keeps FakeSession objects for
        // these ids. m_fakes is a member, so it is already constructed when SetUp runs.
        m_a = static_cast<authtest::FakeSession*>(CAuthClientService::Instance()->GetAuthServerByID("a"));
        m_b = static_cast<authtest::FakeSession*>(CAuthClientService::Instance()->GetAuthServerByID("b"));
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use m_a and
        // m_b without checking them again.
        ASSERT_TRUE(m_a != nullptr && m_b != nullptr);
    }
    void TearDown() override
    {
        // The service and the proxy list are process-wide singletons, so whatever a test set on
        // them would reach the next test. The proxy list is emptied before the gateways its entry
        // was registered for are reset.
        CAuthClientService::Instance()->m_bAuthed = false;
        CGateWayProxyList::Instance()->ClearGatewayProxyList();
        authtest::ResetGateways();
    }

    authtest::FakeSessions m_fakes;
    authtest::PushReceiver m_pushes;
    // Borrowed from the service in SetUp; the fixture never deletes them.
    authtest::FakeSession* m_a = nullptr;
    authtest::FakeSession* m_b = nullptr;
};

TEST_F(ActiveSessionCommandTest, LoginFromTheLibrarysDocument)
{
    // The cases run in order on the same two sessions. The last one depends on the password login
    // before it, and authed is the state of gateway a after the case.
    struct Case {
        const char* what;
        std::string body;
        int result;  // the fake gateway's login result
        int status;
        const char* text;  // in the ErrorInfo document; null: no body
        bool authed;
    } cases[] = {
        {"not XML", "{\"action\":\"TAC_UI_LOGIN\"}", 0, V4_E_INNER_DATA_ERROR, "<ErrorInfo>登录请求数据无效!</ErrorInfo>", false},
        {"other root", "<AuthTerminalUI><ServerUid>a</ServerUid></AuthTerminalUI>", 0, V4_E_INNER_DATA_ERROR,
         "登录请求数据无效!", false},
        {"unknown gateway", LoginDoc("zz", 2, "pw"), 0, V4_E_FIND_SERVER_FAILED, "不存在ID为[zz]的认证服务器", false},
        {"refused by the gateway", LoginDoc("a", 2, "pw"), V4_E_GATEWAY_PWD_ERROR, V4_E_GATEWAY_PWD_ERROR, "<ErrorInfo>",
         false},
        // A PIN cut to its field would only fail, at the cost of a try of the key.
        {"PIN of 64 bytes", LoginDoc("a", 1, std::string(64, '7')), 0, V4_E_KEY_PIN_LEN_ERROR, "PIN码长度超过63字节",
         false},
        {"PIN longer than the element's buffer", LoginDoc("a", 1, std::string(300, '7')), 0, V4_E_KEY_PIN_LEN_ERROR,
         "PIN码长度超过63字节", false},
        {"password login", LoginDoc("a", 2, "pw"), 0, 0, nullptr, true},
        {"already logged in", LoginDoc("a", 2, "pw"), 0, 0, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each case, so the refusal of one does not carry over. The 64-byte PIN runs with
        // result 0 and still expects an error, which therefore cannot come from the fake gateway's
        // login.
        m_a->m_nLoginResult = c.result;
        Answer r = Ask(4, "", c.body.c_str());
        ASSERT_TRUE(r.replied);
        EXPECT_EQ(4, r.frame.code);
        EXPECT_EQ(c.status, r.frame.status) << r.frame.body;
        if (c.text == nullptr) {
            EXPECT_EQ("", r.frame.body);
        } else {
            // The ErrorInfo element must be the first child of the root, whatever its text says.
            EXPECT_NE(std::string::npos, r.frame.body.find("<AuthTerminalActive><ErrorInfo>")) << r.frame.body;
            EXPECT_NE(std::string::npos, r.frame.body.find(c.text)) << r.frame.body;
        }
        EXPECT_EQ(c.authed, m_a->IsAuthed());
    }
    // No case names gateway b, so a login must not have touched it.
    EXPECT_FALSE(m_b->IsAuthed());
}

TEST_F(ActiveSessionCommandTest, LogoutEndsEverySession)
{
    ASSERT_EQ(0, Ask(4, "", LoginDoc("a", 2, "pw").c_str()).frame.status);
    ASSERT_EQ(0, Ask(4, "", LoginDoc("b", 1, "pin").c_str()).frame.status);
    // Command 5 takes no body. With one it must fail before any logout, which the count of 0 on
    // gateway a confirms while both sessions are still open.
    Answer body = Ask(5, "", "x");
    EXPECT_EQ(V4_E_INNER_DATA_ERROR, body.frame.status);
    EXPECT_EQ(0, m_a->m_nLogouts.load());
    Answer r = Ask(5, "", nullptr);
    EXPECT_EQ(5, r.frame.code);
    EXPECT_EQ(0, r.frame.status);
    EXPECT_EQ("", r.frame.body);
    // The counts must be exactly 1: each session is logged out once, and the refused request added
    // nothing.
    EXPECT_EQ(1, m_a->m_nLogouts.load());
    EXPECT_EQ(1, m_b->m_nLogouts.load());
}

TEST_F(ActiveSessionCommandTest, WebServiceAddressesAndStatusOfTheDefaultSession)
{
    // Asked before any login, so there is no logged-in session to report on.
    Answer none = Ask(218, "", nullptr);
    EXPECT_EQ(218, none.frame.code);
    EXPECT_EQ(V4_E_NOT_AUTH_SUCCESS, none.frame.status);
    EXPECT_NE(std::string::npos, none.frame.body.find("<ErrorInfo>")) << none.frame.body;

    ASSERT_EQ(0, Ask(4, "", LoginDoc("a", 2, "pw").c_str()).frame.status);
    CAuthClientService* service = CAuthClientService::Instance();
    // The test sets the default session and the service's flag itself, so the check does not
    // depend on the login command having done so.
    service->SetDefaultServer(m_a);
    service->m_bAuthed = true;
    GateWayProxy* proxy = new GateWayProxy;
    for (const char* ip : {"10.1.0.1", "10.1.0.2"}) {
        GateWayIP entry;
        snprintf(entry.szIp, sizeof(entry.szIp), "%s", ip);
        proxy->m_listWebServiceIP.push_back(entry);
    }
    GateWayIP gw;
    snprintf(gw.szIp, sizeof(gw.szIp), "%s", "10.9.9.9");
    proxy->m_listGateWayIP.push_back(gw);
    ASSERT_EQ(0, CGateWayProxyList::Instance()->UpdateGatewayProxy(m_a, proxy));
    Answer web = Ask(218, "", nullptr);
    EXPECT_EQ(0, web.frame.status);
    EXPECT_NE(std::string::npos,
              web.frame.body.find("<AuthTerminalActive><WebServiceList><IP>10.1.0.1</IP><IP>10.1.0.2</IP></WebServiceList>"))
        << web.frame.body;

    // With a session logged in the event is 0, where an idle service reports -1.
    Answer status = Ask(216, "", nullptr);
    EXPECT_NE(std::string::npos, status.frame.body.find("<AuthEvent>0</AuthEvent>")) << status.frame.body;
}

}  // namespace activesessiontest

// The browser commands over a gateway session that the login command opened
// against the simulated gateway: the identity token that the policy download
// fetched from the gateway, and the control heartbeat that keeps the session
// alive under the control time-out until it stops or the control command
// ends the session.
#include "AuthTestKit.h"
#include "HandlerRun.h"
#include "SSLSessionFixture.h"
#include "SessionTimeoutTrigger.h"
#include "TerminalCfgNodes.h"
#include "v4_error.h"

#include <Base64.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using uicmdtest::Answer;
using uicmdtest::Ask;

namespace browsergwtest {

const int kLoginWaitMs = 20000;
// The control time-out thread checks every 3 seconds.
const int kPollMs = 3000;
const char kLogin[] =
    R"({"action":"TAC_UI_LOGIN","SvrId":"ssl1","AuthType":2,"UserName":"alice","PassWord":"s3cret"})";

// The text of the reply's first element of that name, unescaped by libxml2.
std::string ReplyText(const std::string& xml, const char* name)
{
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (doc == nullptr) return std::string();
    std::string text;
    for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
        if (xmlStrcmp(n->name, BAD_CAST name) != 0) continue;
        xmlChar* content = xmlNodeGetContent(n);
        if (content != nullptr) text = reinterpret_cast<const char*>(content);
        xmlFree(content);
        break;
    }
    xmlFreeDoc(doc);
    return text;
}

std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    size_t at = text.find(open);
    if (at == std::string::npos) return std::string();
    at += open.size();
    return text.substr(at, text.find(close, at) - at);
}

class BrowserGatewayTest : public ssltest::SSLAuthServerTest {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        SSLAuthServerTest::SetUp();
    }
    void TearDown() override
    {
        m_trigger->StopSessionTimeout(0);
        EXPECT_TRUE(authtest::WaitUntil([&] { return !m_trigger->IsStarted(); }, 2 * kPollMs));
        m_trigger->EnableCtrlTimeout(false);
        m_policy->m_enable = 0;
        m_policy->m_nTime = 1800;
        CAuthClientService::Instance()->Stop();
        SSLAuthServerTest::TearDown();
    }
    CAuthServerRef Session() { return CAuthClientService::Instance()->GetAuthServerRefByID("ssl1"); }
    void LoginByCommand()
    {
        TrustCa();
        Answer a = Ask(99, "TAC_UI_LOGIN", kLogin, kLoginWaitMs);
        ASSERT_TRUE(a.replied);
        ASSERT_EQ(0, a.frame.status) << a.frame.body;
        ASSERT_TRUE(Session()->IsAuthed());
    }

    CSessionTimeoutTrigger* m_trigger = CSessionTimeoutTrigger::Instance();
    CSessionTimeout* m_policy = CSessionTimeout::Instance();
};

TEST_F(BrowserGatewayTest, TokenIsTheOneTheGatewayIssued)
{
    Start(R"({"1": {"password": "s3cret"},
              "32": {"user": {"uuid": "uuid-3141", "account": "alice", "name": "Alice A"}}})");
    qg_testing::CLogCapture log;
    LoginByCommand();
    // The token comes with the policies after the login's answer.
    const std::string body = "<?xml version=\"1.0\"?><AuthTerminalActive><Sign>1</Sign></AuthTerminalActive>";
    Answer token;
    ASSERT_TRUE(authtest::WaitUntil([&] {
        token = Ask(202, "", body.c_str());
        return token.frame.status == 0;
    }, kLoginWaitMs))
        << token.frame.status << " " << token.frame.body;
    EXPECT_NE(Records().find("\"kind\": \"token_request\""), std::string::npos);

    // The gateway's ticket as issued: its base64 inner document names the user.
    std::string ticket = ReplyText(token.frame.body, "Token");
    std::string inner64 = Between(ticket, "<ticketinfo>", "</ticketinfo>");
    ASSERT_FALSE(inner64.empty()) << ticket;
    std::vector<char> inner(inner64.size() + 1, 0);
    int innerLen = 0;
    ASSERT_EQ(1, DecodeBase64(inner64.data(), static_cast<int>(inner64.size()), inner.data(),
                              static_cast<int>(inner.size()), &innerLen));
    std::string doc(inner.data(), static_cast<size_t>(innerLen));
    EXPECT_EQ("uuid-3141", Between(doc, "<uuid>", "</uuid>"));
    EXPECT_EQ("alice", Between(doc, "<account>", "</account>"));
    EXPECT_FALSE(log.Contains(inner64));

    // After the logout no session gives it out.
    Answer out = Ask(99, "TAC_UI_LOGOUT", R"({"action":"TAC_UI_LOGOUT"})", kLoginWaitMs);
    EXPECT_EQ(0, out.frame.status);
    EXPECT_EQ(V4_E_NOT_AUTH_SUCCESS, Ask(202, "", body.c_str()).frame.status);
}

TEST_F(BrowserGatewayTest, HeartbeatKeepsTheSessionUnderTheControlTimeout)
{
    Start(R"({"1": {"password": "s3cret"}})");
    // Whole seconds: a heartbeat stamped just before a second turns must not
    // look a whole limit old.
    m_policy->m_enable = 1;
    m_policy->m_nTime = 2;
    m_trigger->EnableCtrlTimeout(true);
    struct Case {
        const char* what;
        bool beating;
        bool ends;
    } cases[] = {
        {"heartbeats every half second", true, false},
        {"no heartbeat", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoginByCommand();
        std::atomic<bool> beat{c.beating};
        std::atomic<int> answered{0};
        std::thread beater([&] {
            while (beat) {
                Answer a = Ask(217, "", nullptr);
                if (a.replied && a.frame.status == 0 && a.frame.body.empty()) answered++;
                usleep(500 * 1000);
            }
        });
        qg_testing::CLogCapture log;
        const unsigned polls = m_trigger->Polls();
        m_trigger->StartupSessionTimeout();
        if (c.ends) {
            EXPECT_TRUE(authtest::WaitUntil([&] { return !m_trigger->IsStarted(); }, 2 * (2000 + kPollMs)))
                << "the session outlived its control time-out";
            EXPECT_TRUE(log.Contains("ctrl heart beat timeout,stop ssl vpn service!"));
            EXPECT_FALSE(Session()->IsAuthed());
        } else {
            // Three polls take the watch to twice the limit and more: the
            // session stays.
            ASSERT_TRUE(authtest::WaitUntil([&] { return m_trigger->Polls() >= polls + 3; }, 4 * kPollMs));
            EXPECT_TRUE(m_trigger->IsStarted());
            EXPECT_TRUE(Session()->IsAuthed());
            EXPECT_GT(answered.load(), 0);
        }
        beat = false;
        beater.join();
        if (!c.ends) {
            // Then the control command ends the session and the watch at once.
            Answer stop = Ask(208, "", "<AuthTerminalActive><CtrlCommand>2</CtrlCommand></AuthTerminalActive>",
                              kLoginWaitMs);
            EXPECT_EQ(0, stop.frame.status);
            EXPECT_FALSE(Session()->IsAuthed());
            EXPECT_TRUE(authtest::WaitUntil([&] { return !m_trigger->IsStarted(); }, 2 * kPollMs));
        }
    }
}

}  // namespace browsergwtest

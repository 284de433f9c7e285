// SSL gateway session against the simulated gateway: password and
// certificate records, the further-factor chain, the login's error numbers,
// the terminal report, logout, re-authentication and cancel, over standard
// TLS and over TLCP through the terminator.
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "SSLSessionFixture.h"

namespace {

using ssltest::RecordingHandler;
using ssltest::SSLAuthServerTest;

TEST_F(SSLAuthServerTest, PasswordLoginReportsThenLogsOut)
{
    Start(R"({"1": {"password": "s3cret"}})");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_TRUE(m_session->IsAuthed());
    EXPECT_EQ(m_session->GetCurAuthEvent(), AS_LOGIN_SUCCESS);
    EXPECT_FALSE(m_session->GetAuthChannel());
    EXPECT_EQ(m_session->GetLocalIP(), "127.0.0.1");
    std::string rec = Records();
    EXPECT_NE(rec.find("\"proof_ok\": true"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"user\": \"alice\""), std::string::npos);
    EXPECT_EQ(rec.find("s3cret"), std::string::npos) << "the password never travels";
    EXPECT_EQ(Count(rec, "\"domain_name\": \"terminal_report\""), 1);

    // A second login of an authenticated session is refused and touches nothing.
    EXPECT_EQ(m_session->DoReAuth(), V4_E_QUILLGATE_HAS_LOGINED);
    EXPECT_NE(ErrorText().find("已认证成功"), std::string::npos);

    // Another gateway's session id and TLS session, which this logout must keep.
    const char other[] = "192.0.2.9";
    const std::string otherId(32, 'o');
    CSessionMgr::Instance()->SetSession(other, otherId.data(), 32);
    SSL_SESSION_T* tls = CSSLSessionMg::Instance()->GetSession(m_gw.Host().c_str());
    ASSERT_NE(tls, nullptr);
    CSSLSessionMg::Instance()->SetSession(other, tls);
    tls->Release();

    EXPECT_EQ(m_session->Logout(false), 0);
    EXPECT_FALSE(m_session->IsAuthed());
    EXPECT_TRUE(authtest::WaitUntil([&] { return Records().find("\"domain_name\": \"logout\"") != std::string::npos; }));
    char id[36];
    EXPECT_NE(CSessionMgr::Instance()->GetSession(m_gw.Host().c_str(), id, 36), 0);
    EXPECT_EQ(CSSLSessionMg::Instance()->GetSession(m_gw.Host().c_str()), nullptr);
    EXPECT_EQ(CSessionMgr::Instance()->GetSession(other, id, 36), 0);
    EXPECT_TRUE(CSSLSessionMg::Instance()->IsCached(other, tls));
    CSessionMgr::Instance()->DeleteSession(other);
    CSSLSessionMg::Instance()->DeleteSession(other);
    // A logout of a session that is not logged in sends nothing.
    EXPECT_EQ(m_session->DoLogout(false), 0);
    EXPECT_EQ(Count(Records(), "\"domain_name\": \"logout\""), 1);
}

// A gateway may hand out any 32 bytes as its session id: ids with zero bytes
// come back whole in the terminal report and the logout.
TEST_F(SSLAuthServerTest, BinarySessionIdIsPresentedByteForByte)
{
    const std::string ids[] = {
        std::string("\0\x11\x22", 3) + std::string(29, '\x7f'),
        std::string(8, '\xa5') + std::string(4, '\0') + std::string(20, '\x5a'),
        std::string(31, '\xee') + '\0',
        std::string(32, 'T'),  // a text id, as before
    };
    auto hex = [](const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (unsigned char c : bytes) h += std::string{digits[c >> 4], digits[c & 15]};
        return h;
    };
    std::string logins = "[";
    for (const std::string& id : ids) {
        logins += std::string(logins.size() > 1 ? "," : "") + R"({"password": "s3cret", "handshake": {"session": ")" +
                  hex(id) + R"("}})";
    }
    Start(R"({"1": )" + logins + "]}");
    auto connections = [&] {
        int n = 0;
        while (!m_gw.RecordJson(n).empty()) n++;
        return n;
    };
    int logouts = 0;
    for (const std::string& id : ids) {
        const int login = connections();
        ASSERT_EQ(Login(Password()), 0) << hex(id) << " " << ErrorText();
        EXPECT_EQ(m_session->GetSession(), id) << hex(id);
        EXPECT_EQ(m_session->Logout(false), 0);
        logouts++;
        ASSERT_TRUE(authtest::WaitUntil([&] { return Count(Records(), "\"domain_name\": \"logout\"") == logouts; }));
        int presented = 0;
        for (int n = login; n < connections(); n++) {
            std::string rec = m_gw.RecordJson(n);
            if (rec.find("\"domain_name\": \"terminal_report\"") == std::string::npos &&
                rec.find("\"domain_name\": \"logout\"") == std::string::npos)
                continue;
            EXPECT_NE(rec.find("\"session_id\": \"" + hex(id) + "\""), std::string::npos) << rec;
            presented++;
        }
        EXPECT_EQ(presented, 2) << hex(id);
    }
}

TEST_F(SSLAuthServerTest, GatewayErrorNumbersOfTheLoginReply)
{
    struct Case {
        const char* errnum;
        int expected;
    } cases[] = {
        {"0xFFDDEEFC", -505}, {"0xFFDDEEFB", -504}, {"0xFFDDEEF7", -562}, {"0xFFDDEC01", -562},
        {"0xFFFFFFFF", -554}, {"0xEEDDCCBB", -571}, {"0xEEDDCCB9", -581}, {"0xDDEEFFFF", -561},
        {"0xFFDDEEFF", -507}, {"0x00FF00FF", -564}, {"0x12345678", V4_E_GATEWAY_USERPWD_AUTH_FAILED},
    };
    std::string steps = "[";
    for (const Case& c : cases) {
        steps += std::string(steps.size() > 1 ? "," : "") + R"({"steps": [{"errno": ")" + c.errnum +
                 R"(", "text": "refused )" + c.errnum + R"("}]})";
    }
    steps += R"(, {"steps": [{"errno": "0xFFDDEEFC", "text": {"repeat": 3000, "char": "长"}}]}])";
    Start(R"({"1": )" + steps + "}");
    for (const Case& c : cases) {
        EXPECT_EQ(Login(Password()), c.expected) << c.errnum;
        EXPECT_EQ(ErrorText(), std::string("refused ") + c.errnum);
        EXPECT_FALSE(m_session->IsAuthed());
    }
    // A text far longer than the error buffer is read whole and cut at a character.
    EXPECT_EQ(Login(Password()), -505);
    std::string text = ErrorText();
    EXPECT_LE(text.size(), 255u);
    EXPECT_EQ(text.size() % 3, 0u);
    EXPECT_EQ(text.substr(0, 3), "长");
}

TEST_F(SSLAuthServerTest, ChallengeRefusalsAndWrongPassword)
{
    Start(R"({"1": [{"challenge": {"errno": "0xFFDDEEF8", "text": "no account"}},
                    {"challenge": {"errno": "0x12345678", "text": "odd"}},
                    {"password": "other"},
                    {"password": "s3cret", "challenge": {"r2_len": 16}}]})");
    EXPECT_EQ(Login(Password()), -503);
    EXPECT_EQ(ErrorText(), "no account");
    EXPECT_EQ(Login(Password()), V4_E_RECV_RANDOM_FAILED);
    EXPECT_EQ(Login(Password()), -505);
    // A challenge of another length asks for the enhanced proof.
    EXPECT_EQ(Login(Password()), 0) << ErrorText();
    // An empty password is refused before any connection.
    m_session->Logout(false);
    EXPECT_EQ(Login(Password("alice", "")), V4_E_PARAMETER_INVALID);
}

// The desktop program's last word on a failed login is the failure and its
// text, not "logging in".
TEST_F(SSLAuthServerTest, FailedLoginPushesTheFailureWithItsText)
{
    authtest::PushReceiver pushes;
    Start(R"({"1": [{"challenge": {"errno": "0xFFDDEEF8", "text": "no account"}},
                    {"password": "other"},
                    {"steps": [{"errno": "0xFFDDEEFB", "text": "locked"}]}]})");
    for (const char* text : std::initializer_list<const char*>{"no account", nullptr, "locked"}) {
        EXPECT_NE(Login(Password()), 0);
        const std::string expected = text ? text : ErrorText();
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(m_session->GetCurAuthEvent(), AS_AUTH_FAIL) << expected;
        EXPECT_FALSE(m_session->IsAuthing()) << expected;
        std::vector<std::string> seen;
        ASSERT_TRUE(pushes.WaitFor(TAC_UI_UPDATE_STATUS, "\"authevent\":\"" + std::to_string(AS_AUTH_FAIL) + "\"", &seen))
            << expected;
        EXPECT_NE(seen.back().find("\"info\":\"" + expected + "\""), std::string::npos) << seen.back();
    }
}

TEST_F(SSLAuthServerTest, SmsFactorCompletesWhenItsCodeArrives)
{
    Start(R"({"1": [{"password": "s3cret", "steps": [{"next": 16}, {}]},
                    {"password": "s3cret", "steps": [{"next": 16}, {"errno": "0x12345678", "text": "wrong code"}]},
                    {"password": "s3cret", "steps": [{"next": 16}, {"next": 16}]}]})");
    struct Case {
        int result;
        const char* answer;
        std::string code;
    } cases[] = {
        // The longest code taken, then the six digits the gateways send.
        {0, "0 ", std::string(99, '7')},
        {V4_E_RECV_DATA_FAILED, "-704 wrong code", "123456"},
        {V4_E_INNER_DATA_ERROR, "-104 认证服务器出错，不需重复短信认证", "123456"},
    };
    // No login waits for a code yet.
    EXPECT_EQ(m_session->SubmitMessageCode("123456", 6), V4_E_INNER_DATA_ERROR);
    std::map<std::string, int> submitted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto handler = std::make_shared<RecordingHandler>();
        IAuthMethodPTR m = Password();
        m->m_pReply = handler;
        ASSERT_EQ(Login(m), V4_E_WOULD_BOLCK);
        EXPECT_TRUE(m_session->IsAuthing());
        EXPECT_TRUE(m_session->IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN));
        // A code of a bad length keeps the login waiting.
        EXPECT_EQ(m_session->SubmitMessageCode("", 0), V4_E_PARAMETER_INVALID);
        EXPECT_EQ(m_session->SubmitMessageCode(std::string(100, '1').c_str(), 100), V4_E_PARAMETER_INVALID);
        EXPECT_TRUE(m_session->GetAuthChannel());

        EXPECT_EQ(m_session->SubmitMessageCode(c.code.c_str(), (int)c.code.size()), c.result);
        EXPECT_EQ(m_session->IsAuthed(), c.result == 0);
        EXPECT_FALSE(m_session->GetAuthChannel());
        EXPECT_FALSE(m_session->IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN));
        ASSERT_EQ(handler->answers.size(), 2u);
        EXPECT_EQ(handler->answers[0], "-563 短信验证");
        EXPECT_EQ(handler->answers[1].rfind(c.answer, 0), 0u) << handler->answers[1];
        // Type 16, the length, request 2, the code with its zero byte.
        const size_t field = c.code.size() + 1;
        char head[32];
        snprintf(head, sizeof(head), "0110%08zx02%04zx", field + 3, field);
        std::string record = head;
        for (unsigned char ch : c.code) {
            snprintf(head, sizeof(head), "%02x", ch);
            record += head;
        }
        EXPECT_EQ(Count(Records(), record + "00"), ++submitted[c.code]) << record;
        EXPECT_EQ(m_session->SubmitMessageCode("123456", 6), V4_E_INNER_DATA_ERROR);
        if (m_session->IsAuthed()) m_session->Logout(false);
    }
}

// The gateway's refusal of a code request: its text is read up to the
// longest the gateway may send, and a longer one is not read at all.
TEST_F(SSLAuthServerTest, SmsCodeRequestRefusalTextIsBounded)
{
    const std::string longest(1024, 'x');
    struct Case {
        const char* name;
        std::string refusal;  // the sms_interval scenario
        int result;
        std::string text;
    } cases[] = {
        {"the longest text", R"({"errno": "0x12345678", "text": ")" + longest + R"("})", V4_E_INNER_DATA_ERROR,
         longest.substr(0, 255)},
        {"one byte more", R"({"errno": "0x12345678", "text": "refused", "length": 1025})", V4_E_RECV_DATA_FAILED,
         "服务器数据错误"},
        {"no text", R"({"errno": "0x12345678", "text": "", "length": 0})", V4_E_RECV_DATA_FAILED, "服务器数据错误"},
        {"a wait", R"({"interval": 75})", 75, ""},
    };
    std::string scenario = "[";
    for (const Case& c : cases) {
        scenario += std::string(scenario.size() > 1 ? "," : "") +
                    R"({"password": "s3cret", "steps": [{"next": 16}, {}], "sms_interval": )" + c.refusal + "}";
    }
    Start(R"({"1": )" + scenario + "]}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Login(Password()), V4_E_WOULD_BOLCK);
        char text[2048];
        memset(text, 0, sizeof(text));
        EXPECT_EQ(m_session->RequestMessageCode(text, sizeof(text)), c.result);
        EXPECT_EQ(std::string(text), c.text);
        // The login still waits for its code until the user gives up.
        EXPECT_TRUE(m_session->IsAuthing());
        m_session->AbandonMessageCode(V4_E_LOGIN_CANCELLED, "");
        EXPECT_FALSE(m_session->IsAuthing());
    }
}

TEST_F(SSLAuthServerTest, TerminalReportThatEndsTheSessionFailsTheLogin)
{
    Start(R"({"1": {"password": "s3cret"}, "41": [{"status": "0x12345678"}, {"status": "0xEEDDCCBB"}]})");
    // Any other refusal of the report does not stop the login.
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    m_session->Logout(false);
    // Crowded out: the login is not reported finished.
    EXPECT_EQ(Login(Password()), V4_E_GATEWAY_CROWDING_OUT);
    EXPECT_FALSE(m_session->IsAuthed());
    EXPECT_NE(m_session->GetCurAuthEvent(), AS_LOGIN_SUCCESS);
}

TEST_F(SSLAuthServerTest, ReAuthenticationAfterDropAndGatewayTimeout)
{
    Start(R"({"1": [{"password": "s3cret"}, {"password": "s3cret", "handshake": {"status": "0xEEDDCCB9", "text": "expired"}},
                    {"password": "s3cret"}]})");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    // The connection dropped: the session is logged out for a retry and logs in again with its method.
    m_session->Logout(true);
    EXPECT_EQ(m_session->GetCurAuthEvent(), AS_AUTO_REAUTH);
    TrustCa();
    EXPECT_EQ(m_session->ReAuth(), V4_E_GATEWAY_SESSION_TIMEOUT);
    EXPECT_FALSE(m_session->IsAuthed());
    char id[36];
    EXPECT_NE(CSessionMgr::Instance()->GetSession(m_gw.Host().c_str(), id, 36), 0);
    TrustCa();
    EXPECT_EQ(m_session->ReAuth(), 0) << ErrorText();
    EXPECT_TRUE(m_session->IsAuthed());
}

TEST_F(SSLAuthServerTest, CancelBeforeTheExchangeAndMidLogin)
{
    Start(R"({"1": {"password": "s3cret"}})", "tls", R"({"stall_at": "reply"})");
    CAuthServiceState::Instance()->SetCancel(true);
    EXPECT_EQ(Login(Password()), V4_E_SEND_TIMEOUT);
    EXPECT_NE(ErrorText().find("auth canceled"), std::string::npos);
    CAuthServiceState::Instance()->SetCancel(false);
    // Cancel of a session that is not logging in only logs.
    EXPECT_EQ(m_session->Cancel(), 0);

    int result = 1;
    std::thread login([&] { result = Login(Password()); });
    ASSERT_TRUE(authtest::WaitUntil([&] { return Count(Records(), "\"domain_reply\"") == 2; }));
    m_session->Cancel();
    login.join();
    EXPECT_NE(result, 0);
    EXPECT_FALSE(m_session->IsAuthed());
    EXPECT_FALSE(m_session->GetAuthChannel());
}

// A cancel may come at any point of a login: before, during and after the
// exchange, and between two logins. Run under ThreadSanitizer, this shows a
// channel handle touched outside its lock.
TEST_F(SSLAuthServerTest, CancelRacingRepeatedLogins)
{
    const int kLogins = 24;
    // Logins alternately accepted and refused at once.
    std::string answers = "[";
    for (int i = 0; i < kLogins; i++) {
        answers += i == 0 ? "" : ",";
        answers += i % 2 == 0 ? R"({"password": "s3cret"})"
                              : R"({"password": "s3cret", "steps": [{"errno": "0xFFDDEEFC", "text": "refused"}]})";
    }
    // The login after the race is accepted.
    Start(R"({"1": )" + answers + R"(, {"password": "s3cret"}]})");
    std::atomic<bool> done{false};
    // Cancels at uneven moments, so that they meet every phase of a login
    // and some logins get through.
    std::thread canceller([&] {
        std::minstd_rand pace(7);
        while (!done) {
            m_session->Cancel();
            usleep(pace() % 150000);
        }
    });
    int successes = 0;
    for (int i = 0; i < kLogins; i++) {
        SCOPED_TRACE(i);
        const int ret = Login(Password());
        EXPECT_EQ(m_session->IsAuthed(), ret == 0) << ret;
        EXPECT_FALSE(m_session->GetAuthChannel()) << "a login left its channel behind";
        if (ret != 0) {
            EXPECT_NE(ErrorText(), "");
            continue;
        }
        successes++;
        EXPECT_EQ(m_session->Logout(false), 0);
    }
    done = true;
    canceller.join();
    // A cancel during the handshake ends it before the login domain is asked
    // for: not every login reaches the gateway.
    const std::string records = Records();
    const int reached = Count(records, "\"domain_name\": \"terminal_auth\"");
    // Only the gateway's accepting answers (every other one) can end in success.
    EXPECT_LE(successes, (reached + 1) / 2);
    // Once the cancels stop, a login goes through again.
    m_session->Release();
    m_session = nullptr;
    authtest::ResetGateways();
    Start(R"({"1": {"password": "s3cret"}})");
    EXPECT_EQ(Login(Password()), 0) << ErrorText();
}

TEST_F(SSLAuthServerTest, PasswordLoginOverNationalTls)
{
    if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
    m_transportCa = "sm2_ca";
    Start(R"({"1": {"password": "s3cret"}})", "tlcp");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_NE(Records().find("\"proof_ok\": true"), std::string::npos);
    EXPECT_EQ(m_session->Logout(false), 0);
}

}  // namespace

// The login action, SMS code and login cancel commands against the
// simulated gateway: password logins and each result the desktop program
// tells apart, a certificate login on the software device over TLCP, and
// the SMS hand-over between the login's connection and command 104.
#include "CertLoginFixture.h"
#include "GetPolicy.h"
#include "HandlerRun.h"
#include "SSLSessionFixture.h"
#include "UISmsCodeWait.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ChannelBase.h"

using uicmdtest::Answer;
using uicmdtest::Ask;
using uicmdtest::Frame;
using uicmdtest::NextFrame;

namespace {

// Upper bound in milliseconds for answers that must come, not a pause: a test goes on as soon as
// the frame arrives. The SMS tests derive their wait limit from it, so raising it raises that
// limit too.
const int kWaitMs = 20000;

// A command connection: the service's end and the desktop program's.
struct Conn {
    // A gtest ASSERT cannot return out of a constructor, so a failed socketpair is only recorded
    // and the test runs on with both descriptors at -1.
    Conn() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~Conn()
    {
        // Both ends close with the object, so a Conn has to live until the login or SMS command
        // started on it has answered.
        close(fd[0]);
        close(fd[1]);
    }
    // fd[0] is handed to the command handler; the tests read the replies from fd[1].
    int fd[2] = {-1, -1};
};

// Builds the JSON by pasting: id and extra go in unescaped, and extra must bring its own leading
// comma. LoginBody("ssl1", 9) gives {"action":"TAC_UI_LOGIN","SvrId":"ssl1","AuthType":9}.
std::string LoginBody(const std::string& id, int authType, const std::string& extra = "")
{
    return R"({"action":"TAC_UI_LOGIN","SvrId":")" + id + R"(","AuthType":)" + std::to_string(authType) + extra + "}";
}

// AuthType 2 with the fixed user alice. The default password is the one the gateway scripts
// accept, so a test passes pwd only to send a wrong one.
std::string PasswordLogin(const std::string& id, const std::string& pwd = "s3cret")
{
    return LoginBody(id, 2, R"(,"UserName":"alice","PassWord":")" + pwd + R"(")");
}

// Runs a login on conn; a login that answers later keeps its handler.
int StartLogin(Conn& conn, const std::string& body)
{
    std::unique_ptr<CUICommandBaseHandler> h(
        CUICMDHandlerFactory::Instance()->MakeCommandHandlerByAction("TAC_UI_LOGIN", conn.fd[0]));
    // The size is passed without the terminating zero, and body belongs to the caller, who keeps
    // it alive for the length of this call.
    int rc = h->DealUIRequest(reinterpret_cast<const unsigned char*>(body.c_str()), static_cast<int>(body.size()));
    // On this result the login is still under way and its handler is needed after the return, so
    // ownership is given up here. With any other result the unique_ptr deletes the handler at the
    // end of the function.
    if (rc == V4_E_WOULD_BOLCK) h.release();
    return rc;
}

// Sends command 104 on the connection's service end. Unlike StartLogin() it deletes the handler on
// every path, so the waiting login cannot depend on this object; whatever answer follows is read
// from conn.fd[1].
int SmsCommand(Conn& conn, const std::string& xml)
{
    std::unique_ptr<CUICommandBaseHandler> h(CUICMDHandlerFactory::Instance()->MakeCommandHandler(104, conn.fd[0]));
    return h->DealUIRequest(reinterpret_cast<const unsigned char*>(xml.c_str()), static_cast<int>(xml.size()));
}

// As the cases below use it, cmd 0 cancels the waiting login, 1 hands over the code and 2 asks the
// gateway to send one. MessageCode is written even when empty, and code is not escaped.
std::string SmsXml(int cmd, const std::string& code = "")
{
    return "<?xml version=\"1.0\"?><AuthTerminalUI><Cmd>" + std::to_string(cmd) + "</Cmd><MessageCode>" + code +
           "</MessageCode></AuthTerminalUI>";
}

// Builds the expected body with the handler's own MakeResponseData(), so comparing with it checks
// id, code and text but not the JSON layout itself. For code 0 the text is dropped and info has no
// effect.
std::string Reply(const std::string& id, int code, const std::string& info)
{
    return CUICommandBaseHandler::MakeResponseData("TAC_UI_LOGIN", id.c_str(), code, code ? info.c_str() : nullptr);
}

// Looks the session up by id on each call rather than keeping a reference, so checks made after a
// gateway was registered again see the current one. An unknown id can give an empty reference,
// which callers must test for where that may happen.
CAuthServerRef Gateway(const std::string& id) { return CAuthClientService::Instance()->GetAuthServerRefByID(id); }

// Shared base of the login tests: it runs them in the mount sandbox and, after each one, resets
// the wait limit and stops the client service, both of which are process-wide singletons.
class LoginCommandTest : public ssltest::SSLAuthServerTest {
protected:
    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        SSLAuthServerTest::SetUp();
    }
    void TearDown() override
    {
        // The SMS tests shorten or lengthen this limit on a singleton, so it is set back here or
        // the next test would start with, for instance, 300 ms. The service is then stopped before
        // the base fixture takes down what it set up.
        CUISmsCodeWait::Instance()->SetWaitLimit(std::chrono::seconds(180));
        CAuthClientService::Instance()->Stop();
        SSLAuthServerTest::TearDown();
    }
    // Registers a further id at the address of the running simulator, so it is called after
    // Start(). Logins under that id land in the same records and use the same script.
    void AddGateway(const std::string& id)
    {
        authtest::AddGateway(id, 1, {m_gw.Host() + ":" + std::to_string(m_gw.Port())});
    }
    // Counts by asking for record 0, 1, 2 and so on until one is empty, so with records 0 and 1
    // present it returns 2. This relies on the numbering having no gaps.
    int Connections()
    {
        int n = 0;
        while (!m_gw.RecordJson(n).empty()) n++;
        return n;
    }
};

// The cases run in order on one session and one script. The five script entries match the five
// logins meant to reach the gateway: the first, the wrong password, the expired one, the keys in
// another case and the long name. Adding or moving a case that connects shifts the entries of
// those after it.
TEST_F(LoginCommandTest, PasswordLoginAnswersEveryResult)
{
    Start(R"({"1": [{"password": "s3cret"},
                    {"steps": [{"errno": "0xFFDDEEFC", "text": "bad password"}]},
                    {"steps": [{"errno": "0xFFDDEEFD", "text": "too old"}]},
                    {"password": "s3cret"}, {"password": "s3cret"}]})");
    // Port 1 on the loopback address stands for a gateway that refuses the connection; nothing is
    // expected to listen there.
    authtest::AddGateway("down", 1, {"127.0.0.1:1"});
    // 70 characters against a field that keeps 63, so the cut shows in the gateway's records,
    // which are checked after the loop.
    const std::string longName(70, 'u');
    authtest::PushReceiver pushes;
    qg_testing::CLogCapture log;
    struct Case {
        std::string body;  // empty: no body
        int status;
        std::string errInfo;  // the start of the text; the whole reply when status is 0
        bool authed;
    } cases[] = {
        {PasswordLogin("ssl1"), 0, "", true},
        // Logged in already: success without asking the gateway.
        {PasswordLogin("ssl1"), 0, "", true},
        {"logout", 0, "", false},
        {PasswordLogin("ssl1", "wrong"), V4_E_GATEWAY_PWD_ERROR, "gw-ssl1:bad password", false},
        {PasswordLogin("ssl1"), V4_E_GATEWAY_PWD_EXPIRED, "gw-ssl1:too old", false},
        // Keys in another case.
        {R"({"ACTION":"TAC_UI_LOGIN","svrid":"ssl1","authtype":2,"USERNAME":"alice","password":"s3cret"})", 0, "",
         true},
        {"logout", 0, "", false},
        // A name longer than its field reaches the gateway cut to the field.
        {LoginBody("ssl1", 2, R"(,"UserName":")" + longName + R"(","PassWord":"s3cret")"), 0, "", true},
        {"logout", 0, "", false},
        {PasswordLogin("down"), V4_E_CONNECT_GATEWAY_FAIL, "gw-down:", false},
        {LoginBody("ssl1", 9), V4_E_PARAMETER_INVALID, "", false},
        {PasswordLogin("nope"), V4_E_FIND_SERVER_FAILED, "认证失败，不存在ID为[nope]的认证服务器", false},
        // A number is no gateway id.
        {R"({"action":"TAC_UI_LOGIN","SvrId":7,"AuthType":2})", V4_E_FIND_SERVER_FAILED, "认证失败，不存在ID为[]", false},
        {"", V4_E_INNER_DATA_ERROR, "登录请求数据无效!", false},
    };
    // The connection count after the previous login case, against which a repeated login is
    // compared. The logout branch leaves it untouched, which has no effect since the case after a
    // logout is never a repeated one.
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TrustCa();
        if (c.body == "logout") {
            Answer a = Ask(99, "TAC_UI_LOGOUT", R"({"action":"TAC_UI_LOGOUT","SvrId":"ssl1"})");
            EXPECT_EQ(0, a.frame.status);
            EXPECT_FALSE(Gateway("ssl1")->IsAuthed());
            continue;
        }
        // Taken before the command is sent, because after it every successful login would look
        // logged in already. It is false for the first case and true for the second, which finds
        // the session the first one left.
        const bool again = c.status == 0 && Gateway("ssl1")->IsAuthed();
        Answer a = Ask(99, "TAC_UI_LOGIN", c.body.empty() ? nullptr : c.body.c_str(), kWaitMs);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(99, a.frame.code);
        EXPECT_EQ(c.status, a.frame.status);
        neb::CJsonObject reply;
        ASSERT_TRUE(reply.Parse(a.frame.body)) << a.frame.body;
        // Starts at a value other than success, so a reply without errCode cannot pass for one
        // with errCode 0.
        int errCode = 1;
        EXPECT_TRUE(reply.Get("errCode", errCode));
        EXPECT_EQ(c.status, errCode);
        std::string info;
        if (c.status == 0) {
            EXPECT_EQ(Reply("ssl1", 0, ""), a.frame.body);
        } else {
            reply.Get("errInfo", info);
            // rfind() from position 0 is a prefix test: it returns 0 only if info starts with the
            // expected text. For the gateway "down" just "gw-down:" is fixed and the rest may
            // vary. An empty expectation matches any text, so the invalid parameter case gets its
            // own exact check below.
            EXPECT_EQ(0u, info.rfind(c.errInfo, 0)) << info;
        }
        if (c.status == V4_E_PARAMETER_INVALID) {
            EXPECT_EQ("", info);
        }
        // The check is on ssl1 even when the case names another gateway: a login to "down" or
        // "nope" must not turn ssl1 into a logged in session.
        if (CAuthServerRef ps = Gateway("ssl1")) {
            EXPECT_EQ(c.authed, ps->IsAuthed());
        }
        if (again) {
            EXPECT_EQ(connections, Connections()) << "the gateway was asked again";
            EXPECT_TRUE(pushes.WaitFor(TAC_UI_UPDATE_STATUS, "认证服务器已登录"));
        }
        if (c.status == V4_E_GATEWAY_PWD_ERROR) {
            EXPECT_TRUE(pushes.WaitFor(TAC_UI_UPDATE_STATUS, "\"authevent\":\"" + std::to_string(AS_AUTH_FAIL) + "\""));
        }
        connections = Connections();
    }
    EXPECT_FALSE(log.Contains("s3cret"));
    // Together the two searches pin the cut: the 63 characters followed by the closing quote must
    // be there, and a run of 64 must not be.
    EXPECT_NE(Records().find("\"user\": \"" + longName.substr(0, 63) + "\""), std::string::npos);
    EXPECT_EQ(Records().find(longName.substr(0, 64)), std::string::npos);
}

// The gateway stops answering heartbeats: the keepalive waits on its own
// thread, so the command service keeps answering queries meanwhile, and the
// logout ends the stalled exchange (whose own time limit is far off) rather
// than waiting behind it.
// The keepalive timer's loop outlives the session's stop in TearDown.
class LoginKeepaliveTest : public LoginCommandTest {
protected:
    void SetUp() override
    {
        LoginCommandTest::SetUp();
        // Saved after the base set-up and raised to 600000 ms, ten minutes, so that the stalled
        // heartbeat cannot end by its own time limit while the test runs. An answered command then
        // shows that nothing waited for it.
        m_savedLimit = CGetPolicy::GetExchangeTimeLimitMs();
        CGetPolicy::SetExchangeTimeLimitMs(600000);
    }
    void TearDown() override
    {
        // The base tear-down comes first, so the sessions are stopped while the long limit still
        // holds; only then does the process-wide value go back.
        LoginCommandTest::TearDown();
        CGetPolicy::SetExchangeTimeLimitMs(m_savedLimit);
    }
    ssltest::WorkerLoop m_loop;
    int m_savedLimit = 0;
};

// The script stalls the heartbeat's exchange, and the policy sets a HeartBeatCfg with CheckTime 1
// so that a heartbeat comes soon after the login. The login itself has to succeed first, hence the
// assertions before any query.
TEST_F(LoginKeepaliveTest, StalledHeartbeatLeavesTheCommandsAnswered)
{
    Start(R"({"1": [{"password": "s3cret"}], "2": {"policies": {"1": {"stall": true},
        "3": {"terminal": {"terminal_cfgs": [[{"name": "HeartBeatCfg", "attrs": {"CheckTime": 1}}]]}}}}})");
    TrustCa();
    Answer in = Ask(99, "TAC_UI_LOGIN", PasswordLogin("ssl1").c_str(), kWaitMs);
    ASSERT_TRUE(in.replied);
    ASSERT_EQ(0, in.frame.status) << in.frame.body;
    // The queries prove something only once the exchange is stalled, so the test waits until the
    // gateway has recorded a heartbeat.
    ASSERT_TRUE(authtest::WaitUntil([&] { return Records().find("\"name\": \"heartbeat\"") != std::string::npos; },
                                    kWaitMs))
        << "no heartbeat reached the gateway";
    struct Query {
        int code;
        const char* action;
        const char* body;
    } queries[] = {{21, "", nullptr},
                   {17, "", R"({"action":"TAC_UI_QUERY_VPN_STATUS"})"},
                   {99, "TAC_UI_QUERY_STATUS", R"({"action":"TAC_UI_QUERY_STATUS"})"}};
    // Several rounds, because one quick answer could come before the stall takes hold. The 5000 ms
    // allowed per command are far below the ten minutes the heartbeat could block.
    for (int round = 0; round < 3; round++) {
        for (const Query& q : queries) {
            SCOPED_TRACE(std::to_string(q.code) + " " + q.action);
            Answer a = Ask(q.code, q.action, q.body, 5000);
            EXPECT_TRUE(a.replied) << "a command waited behind the stalled heartbeat";
        }
    }
    // The stall alone must not have ended the session; otherwise the logout below would have
    // nothing left to interrupt.
    EXPECT_TRUE(Gateway("ssl1")->IsAuthed());
    Answer out = Ask(99, "TAC_UI_LOGOUT", R"({"action":"TAC_UI_LOGOUT","SvrId":"ssl1"})", kWaitMs);
    ASSERT_TRUE(out.replied);
    EXPECT_EQ(0, out.frame.status);
    EXPECT_FALSE(Gateway("ssl1")->IsAuthed());
}

// A gateway that goes quiet, drips or holds a record once the TLS (or plain
// TCP) connection is up: the login ends at its exchange's deadline with a
// time-out of its own, answers its command and pushes the failure, and a
// status query is answered while the login is held.
class LoginDeadlineTest : public LoginCommandTest {
protected:
    void SetUp() override
    {
        LoginCommandTest::SetUp();
        // The limit belongs to the channel class and not to an object, so it is saved here and put
        // back in TearDown() for the tests that follow.
        m_savedLimit = CChannelBase::ExchangeLimitMs();
        CChannelBase::SetExchangeLimitMs(kLimitMs);
    }
    void TearDown() override
    {
        CChannelBase::SetExchangeLimitMs(m_savedLimit);
        LoginCommandTest::TearDown();
    }
    // A fresh gateway with the fault, the session made again.
    void Restart(const std::string& transport, const std::string& fault)
    {
        // The old session is let go and the registered gateways are dropped before Start() makes
        // new ones. A saved communication type of 0 or more is written back to the shared
        // configuration and then marked as none with -1, so that a "tls" case does not leave its
        // setting to a "plain" one.
        if (m_session) m_session->Release();
        m_session = nullptr;
        authtest::ResetGateways();
        if (m_savedCommType >= 0) CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCommType = m_savedCommType;
        m_savedCommType = -1;
        Start(R"({"1": {"password": "s3cret"}})", transport, fault);
    }
    // Long enough for two bytes of the dripping gateway, which sends one every 1500 ms. A limit
    // that began anew with each byte would never run out there; one for the whole exchange does.
    static const int kLimitMs = 3000;
    int m_savedLimit = 0;
};

// The fault decides which phase runs out of time: silence or slowness during the domain exchange
// gives the domain negotiation time-out, silence after the domain reply the SSL connection one,
// over plain TCP as well as TLS.
TEST_F(LoginDeadlineTest, HostileGatewayEndsTheLoginWithATimeOut)
{
    struct Case {
        const char* what;
        const char* transport;
        const char* fault;
        int status;
    } cases[] = {
        {"silent after the handshake", "tls", R"({"stall_at": "domain"})", V4_E_DOMAIN_NEGOTIATION_TIMEOUT},
        {"silent after the domain reply", "tls", R"({"stall_at": "reply"})", V4_E_SSL_CONNECTION_TIMEOUT},
        {"a byte every 1.5 s", "tls", R"({"split": true, "split_delay_ms": 1500})", V4_E_DOMAIN_NEGOTIATION_TIMEOUT},
        {"a record held mid-way", "tls", R"({"tls_stall_after": 3})", V4_E_DOMAIN_NEGOTIATION_TIMEOUT},
        {"plain TCP silent at the domain", "plain", R"({"stall_at": "domain"})", V4_E_DOMAIN_NEGOTIATION_TIMEOUT},
        {"plain TCP silent after the domain reply", "plain", R"({"stall_at": "reply"})", V4_E_SSL_CONNECTION_TIMEOUT},
    };
    authtest::PushReceiver pushes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart(c.transport, c.fault);
        Conn conn;
        // The login blocks its caller until it is answered or times out, so it gets a thread of
        // its own and leaves this one free to send the status query meanwhile.
        std::thread login([&] { StartLogin(conn, PasswordLogin("ssl1")); });
        // Waits until the gateway has seen the connection, so that the query below really meets a
        // login in progress.
        ASSERT_TRUE(authtest::WaitUntil([&] { return Connections() > 0; }, kWaitMs));
        Answer status = Ask(99, "TAC_UI_QUERY_STATUS", R"({"action":"TAC_UI_QUERY_STATUS"})", kWaitMs);
        EXPECT_TRUE(status.replied) << "the status query waited behind the held login";
        Frame f;
        const bool replied = NextFrame(conn.fd[1], kLimitMs + kWaitMs, &f);
        // A login left hanging is ended by closing its gateway.
        if (!replied) m_gw.Stop();
        // Joined before the result is asserted: a failed ASSERT returns from the test, and
        // destroying a std::thread that is still joinable terminates the program.
        login.join();
        ASSERT_TRUE(replied) << "no reply to the login";
        EXPECT_EQ(99, f.code);
        EXPECT_EQ(c.status, f.status) << f.body;
        EXPECT_NE(f.body.find(v4_err_desp(c.status)), std::string::npos) << f.body;
        EXPECT_TRUE(pushes.WaitFor(TAC_UI_UPDATE_STATUS, "\"authevent\":\"" + std::to_string(AS_AUTH_FAIL) + "\""));
        // Neither state may be left over from the failure: a session still marked as logging in
        // would not be back where it was before the attempt.
        EXPECT_FALSE(Gateway("ssl1")->IsAuthing());
        EXPECT_FALSE(Gateway("ssl1")->IsAuthed());
    }
}

// A PIN or fingerprint feature longer than its field is refused before
// anything is sent or tried; one that fits goes out whole.
TEST_F(LoginCommandTest, OverLongInputsAreRefusedBeforeTheGatewayIsAsked)
{
    Start(R"({"1": {}})");
    // The longest feature that fits. Its partner case is one byte longer, so the two sit on either
    // side of the limit, as the 64 byte PIN sits just past its 63.
    const std::string feature2047(2047, 'f');
    struct Case {
        const char* what;
        std::string body;
        int status;  // 1: any, the gateway asked
        const char* errInfo;
    } cases[] = {
        {"PIN of 64 bytes", LoginBody("ssl1", 1, R"(,"PinCode":")" + std::string(64, '7') + "\""),
         V4_E_KEY_PIN_LEN_ERROR, "PIN码长度超过63字节"},
        {"PIN of 200 bytes", LoginBody("ssl1", 1, R"(,"PinCode":")" + std::string(200, '7') + "\""),
         V4_E_KEY_PIN_LEN_ERROR, "PIN码长度超过63字节"},
        {"feature of 2048 bytes",
         LoginBody("ssl1", 6, R"(,"SystemUserName":"bob","FingerprintFeature":")" + std::string(2048, 'f') + "\""),
         V4_E_PARAMETER_INVALID, "指纹特征数据超过2047字节"},
        {"feature of 2047 bytes",
         LoginBody("ssl1", 6, R"(,"SystemUserName":"bob","FingerprintFeature":")" + feature2047 + "\""), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrustCa();
        const int before = Connections();
        Answer a = Ask(99, "TAC_UI_LOGIN", c.body.c_str(), kWaitMs);
        ASSERT_TRUE(a.replied);
        // For the feature that fits, only contact with the gateway counts; whether the login
        // succeeds is left open, so the status is not compared.
        if (c.status == 1) {
            EXPECT_GT(Connections(), before);
            continue;
        }
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        EXPECT_NE(a.frame.body.find(c.errInfo), std::string::npos) << a.frame.body;
        EXPECT_EQ(before, Connections()) << "the gateway was asked";
        EXPECT_FALSE(Gateway("ssl1")->IsAuthing());
    }
    // The quotes around the feature make this an exact match: a cut value would not be found.
    EXPECT_NE(Records().find("\"fingerprint\": \"" + feature2047 + "\""), std::string::npos)
        << "the feature did not reach the gateway whole";
}

// The fake session returns the already logged in result that a real gateway would not produce on
// demand. The command has to turn it into success, with the same reply as a fresh login, and must
// not mark the session as failed.
TEST(LoginCommandFakeTest, AlreadyLoggedInAtTheClientServiceLeavesTheGatewayAsItWas)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    mkdir("/opt/velmar/etc", 0755);
    authtest::FakeSessions fakes;
    authtest::AddGateway("a", 1, {"127.0.0.1:1"});
    // The cast holds only because fakes was set up before AddGateway(), so that the registered
    // session is a FakeSession. The gateways are dropped at the end of the test while fakes is
    // still in scope.
    auto* a = static_cast<authtest::FakeSession*>(CAuthClientService::Instance()->GetAuthServerByID("a"));
    ASSERT_NE(a, nullptr);
    a->m_nLoginResult = V4_E_QUILLGATE_HAS_LOGINED;
    Answer r = Ask(99, "TAC_UI_LOGIN", PasswordLogin("a").c_str());
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(0, r.frame.status);
    EXPECT_EQ(Reply("a", 0, ""), r.frame.body);
    EXPECT_NE(AS_AUTH_FAIL, a->GetCurAuthEvent());
    authtest::ResetGateways();
}

// Each case starts a login that stops at the SMS prompt, then ends it in another way: by code, by
// cancel or by letting the wait run out. One script entry serves all three logins.
TEST_F(LoginCommandTest, SmsCodeReachesTheWaitingLoginOnItsOwnConnection)
{
    Start(R"({"1": [{"password": "s3cret", "steps": [{"next": 16}, {}]}]})");
    AddGateway("ssl2");
    struct Case {
        const char* what;
        int cmd;  // -1: none, the wait runs out
        int status;
        std::string errInfo;
    } cases[] = {
        {"code", 1, 0, ""},
        {"cancel", 0, V4_E_LOGIN_CANCELLED, "认证取消"},
        {"no code in time", -1, V4_E_NO_OPER_LONG_TIME, "由于长时间未操作, 自动退出登录认证流程"},
    };
    const auto shortWait = std::chrono::milliseconds(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrustCa();
        // Set before the login starts to wait. With a code or cancel to send the limit is 60 s,
        // three times what the test waits for a frame, so a run-out cannot pass for the expected
        // answer.
        CUISmsCodeWait::Instance()->SetWaitLimit(c.cmd < 0 ? shortWait : std::chrono::milliseconds(kWaitMs * 3));
        Conn login, sms;
        // This result means that the login is pending and its handler has been kept; the prompt
        // then arrives as a frame on the login's connection.
        ASSERT_EQ(V4_E_WOULD_BOLCK, StartLogin(login, PasswordLogin("ssl2")));
        Frame prompt;
        ASSERT_TRUE(NextFrame(login.fd[1], kWaitMs, &prompt));
        EXPECT_EQ(99, prompt.code);
        EXPECT_EQ(V4_E_GATEWAY_NEED_MOBILE_MESSAGE_AUTH, prompt.status);
        EXPECT_EQ(Reply("ssl2", prompt.status, "短信验证"), prompt.body);
        EXPECT_TRUE(Gateway("ssl2")->IsAuthing());

        Frame last;
        // Where the final login reply is read. After a code or cancel it comes on the connection
        // that sent command 104, though it still carries code 99; when the wait runs out there is
        // no such connection and it comes on the login's own.
        int where = login.fd[1];
        if (c.cmd >= 0) {
            EXPECT_EQ(0, SmsCommand(sms, SmsXml(c.cmd, "123456")));
            where = sms.fd[1];
        }
        auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(NextFrame(where, kWaitMs, &last)) << "the login did not answer";
        if (c.cmd < 0) {
            // The clock starts after the prompt was read, when part of the 300 ms may be gone
            // already, so only half of it, 150 ms, is required.
            EXPECT_GE(std::chrono::steady_clock::now() - begin, shortWait / 2);
        }
        EXPECT_EQ(99, last.code);
        EXPECT_EQ(c.status, last.status);
        EXPECT_EQ(Reply("ssl2", c.status, c.errInfo), last.body);
        EXPECT_EQ(c.status == 0, Gateway("ssl2")->IsAuthed());
        EXPECT_FALSE(Gateway("ssl2")->IsAuthing());
        // The message length 0a is 10: one byte for the request, two for the code's length and
        // seven for the code. 0007 counts the six digits of 123456 and the zero byte. The logout
        // then lets the next case log in afresh instead of being answered as logged in already.
        if (c.status == 0) {
            // Type 16, request 2, the code with its zero byte.
            EXPECT_NE(Records().find("0110" "0000000a" "02" "0007" "31323334353600"), std::string::npos);
            Gateway("ssl2")->Logout(false);
        }
        // Nothing waits any more.
        EXPECT_EQ(0, SmsCommand(sms, SmsXml(1, "654321")));
    }
}

// The 104 reply and the login's final status are separate results. An interval is answered with
// its number and leaves the login waiting; an error or a closed connection answers both, and the
// two codes can differ, as the third case shows with -601 for the login.
TEST_F(LoginCommandTest, CodeRequestAnswersTheGatewaysInterval)
{
    struct Case {
        const char* interval;  // the gateway's answer to the code request
        int status;            // of the 104 reply
        std::string reply;
        int login;  // the login's final status after the request (then code 1 when it still waits)
        std::string loginInfo;
    } cases[] = {
        {R"({"interval": 90})", 0, "90", 0, ""},
        {R"({"errno": "0x12345678", "text": "too often"})", V4_E_INNER_DATA_ERROR, "too often", V4_E_INNER_DATA_ERROR,
         "too often"},
        {R"({"errno": "0xDDEEFFFE", "text": "inner"})", V4_E_INNER_DATA_ERROR, "inner", -601, "inner"},
        {R"({"raw": "0000", "close": true})", V4_E_INNER_DATA_ERROR, "服务器断开", V4_E_RECV_DATA_FAILED, "服务器断开"},
    };
    std::string scenario = "[";
    for (const Case& c : cases) {
        // One script entry per case in the same order, so the two lists stay in step. The string
        // starts as "[" with size 1, which is why the first entry gets no comma.
        scenario += std::string(scenario.size() > 1 ? "," : "") +
                    R"({"password": "s3cret", "steps": [{"next": 16}, {}], "sms_interval": )" + c.interval + "}";
    }
    Start(R"({"1": )" + scenario + "]}");
    AddGateway("ssl2");
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        TrustCa();
        Conn login, request, sms;
        ASSERT_EQ(V4_E_WOULD_BOLCK, StartLogin(login, PasswordLogin("ssl2")));
        Frame f;
        ASSERT_TRUE(NextFrame(login.fd[1], kWaitMs, &f));
        EXPECT_EQ(V4_E_GATEWAY_NEED_MOBILE_MESSAGE_AUTH, f.status);

        SmsCommand(request, SmsXml(2));
        ASSERT_TRUE(NextFrame(request.fd[1], kWaitMs, &f)) << "no answer to the code request";
        EXPECT_EQ(104, f.code);
        EXPECT_EQ(c.status, f.status);
        EXPECT_EQ(c.reply, f.body);
        // Only what was recorded since the previous case is searched. The code request has the
        // same bytes in each case, so without the offset the first one would satisfy all later
        // checks.
        const std::string rec = Records().substr(seen);
        seen += rec.size();
        // Type 16, length 1, request 1.
        EXPECT_NE(rec.find("\"hex\": \"01100000000101\""), std::string::npos) << rec;

        int where = login.fd[1];
        // Only a granted request leaves the login pending; it is then finished with a code and
        // answers on that command's connection. After a failed request the login has ended by
        // itself and answers on its own.
        if (c.status == 0) {
            EXPECT_TRUE(Gateway("ssl2")->IsAuthing()) << "the login still waits for its code";
            EXPECT_EQ(0, SmsCommand(sms, SmsXml(1, "123456")));
            where = sms.fd[1];
        }
        ASSERT_TRUE(NextFrame(where, kWaitMs, &f)) << "the login did not answer";
        EXPECT_EQ(99, f.code);
        EXPECT_EQ(c.login, f.status);
        EXPECT_EQ(Reply("ssl2", c.login, c.loginInfo), f.body);
        EXPECT_EQ(c.login == 0, Gateway("ssl2")->IsAuthed());
        EXPECT_FALSE(Gateway("ssl2")->IsAuthing());
        if (c.login == 0) Gateway("ssl2")->Logout(false);
    }
}

// There is one place for a login that waits for a code. The second login reaches its own prompt,
// finds the place taken and is cancelled, while the first must stay untouched.
TEST_F(LoginCommandTest, OneLoginWaitsForACodeAtATime)
{
    Start(R"({"1": [{"password": "s3cret", "steps": [{"next": 16}, {}]}]})");
    AddGateway("ssl2");
    Conn first, second, sms;
    TrustCa();
    ASSERT_EQ(V4_E_WOULD_BOLCK, StartLogin(first, PasswordLogin("ssl1")));
    Frame f;
    ASSERT_TRUE(NextFrame(first.fd[1], kWaitMs, &f));
    EXPECT_EQ(V4_E_GATEWAY_NEED_MOBILE_MESSAGE_AUTH, f.status);

    TrustCa();
    // The refused login answers at once, so its handler is freed in StartLogin() and not kept for
    // a code.
    EXPECT_NE(V4_E_WOULD_BOLCK, StartLogin(second, PasswordLogin("ssl2")));
    ASSERT_TRUE(NextFrame(second.fd[1], kWaitMs, &f));
    EXPECT_EQ(V4_E_LOGIN_CANCELLED, f.status);
    EXPECT_NE(f.body.find("另一个登录正在等待短信验证码"), std::string::npos) << f.body;
    EXPECT_FALSE(Gateway("ssl2")->IsAuthing());
    // The cancelled login must give up its channel too, or its connection to the gateway would
    // stay behind without an owner.
    EXPECT_FALSE(Gateway("ssl2")->GetAuthChannel());

    // The first still gets its code.
    EXPECT_EQ(0, SmsCommand(sms, SmsXml(1, "123456")));
    ASSERT_TRUE(NextFrame(sms.fd[1], kWaitMs, &f));
    EXPECT_EQ(0, f.status);
    EXPECT_TRUE(Gateway("ssl1")->IsAuthed());
}

// Runs without a gateway or session. A code request is answered with interval 0, a code or cancel
// is dropped without a reply, and input that cannot be used gets an error. Cmd 258, which is 256 +
// 2, is answered just as 2 is.
TEST(SmsCommandTest, AnswersWithoutAWaitingLogin)
{
    struct Case {
        std::string body;  // empty: none
        bool replied;
        int status;
        std::string reply;
    } cases[] = {
        {SmsXml(2), true, 0, "0"},
        {"<AuthTerminalUI><Cmd>258</Cmd></AuthTerminalUI>", true, 0, "0"},
        {SmsXml(3, "1"), true, V4_E_INNER_DATA_ERROR, "数据解析失败"},
        {"<Other><Cmd>1</Cmd></Other>", true, V4_E_INNER_DATA_ERROR, "数据解析失败"},
        {"<AuthTerminalUI/>", true, V4_E_INNER_DATA_ERROR, "数据解析失败"},
        {"not xml", true, V4_E_INNER_DATA_ERROR, "数据解析失败"},
        {"", true, V4_E_INNER_DATA_ERROR, "登录请求数据无效!"},
        {SmsXml(1, "123456"), false, 0, ""},
        {SmsXml(0), false, 0, ""},
    };
    for (const Case& c : cases) {
        // For the commands that stay silent the 300 ms are the time in which no reply may come;
        // the others have to answer within them.
        Answer a = Ask(104, "", c.body.empty() ? nullptr : c.body.c_str(), 300);
        EXPECT_EQ(c.replied, a.replied) << c.body;
        if (!c.replied) {
            EXPECT_EQ(0, a.rc) << c.body;
            continue;
        }
        EXPECT_EQ(104, a.frame.code) << c.body;
        EXPECT_EQ(c.status, a.frame.status) << c.body;
        EXPECT_EQ(c.reply, a.frame.body) << c.body;
    }
    // The cancel command only logs.
    qg_testing::CLogCapture log;
    // Command 20 takes no body and sends nothing back, so its log line is the only trace to check.
    // The capture is opened after the loop and holds nothing of the cases above.
    Answer cancel = Ask(20, "", nullptr, 300);
    EXPECT_FALSE(cancel.replied);
    EXPECT_TRUE(log.Contains("Login  cancel cmd !current state is -1"));
}

// Adds nothing to the base fixture; it gives the test here a suite name of its own.
class CertCommandLoginTest : public certlogin::CertLoginTest {};

TEST_F(CertCommandLoginTest, PinOpensTheKeyForTheCertificateLoginOverTlcp)
{
    if (qg_testing::CGatewaySim::TlcpArgs().empty()) GTEST_SKIP() << "TLCP peer not built";
    // Has to be chosen before Start(), which brings up the gateway with it. The user, the trusted
    // root and the device's keys follow before the first login, since the certificate login needs
    // them all.
    m_transportCa = "sm2_ca";
    Start(R"({"1": {}})", "tlcp");
    PutGatewaySm2User();
    TrustGatewayCaAsKeyRoot();
    ASSERT_EQ(0, devengine::LoadSm2());
    qg_testing::CLogCapture log;
    struct Case {
        const char* pin;
        int status;
    } cases[] = {{"87654321", V4_E_KEY_PIN_ERROR}, {certlogin::kPin, 0}};
    // The wrong PIN comes first and the right one follows on the same session, so the test also
    // shows that a refused PIN does not block the next attempt. Neither PIN may turn up in the
    // log.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        std::string body = LoginBody("ssl1", 1, std::string(R"(,"PinCode":")") + c.pin + "\"");
        Answer a = Ask(99, "TAC_UI_LOGIN", body.c_str(), kWaitMs);
        ASSERT_TRUE(a.replied);
        EXPECT_EQ(c.status, a.frame.status) << a.frame.body;
        EXPECT_EQ(c.status == 0, Gateway("ssl1")->IsAuthed());
        EXPECT_FALSE(log.Contains(c.pin));
    }
    EXPECT_NE(Records().find("\"auth_type\": 1"), std::string::npos);
    // Logout of every gateway.
    Answer out = Ask(99, "TAC_UI_LOGOUT", R"({"action":"TAC_UI_LOGOUT"})");
    EXPECT_EQ(0, out.frame.status);
    EXPECT_FALSE(Gateway("ssl1")->IsAuthed());
}

}  // namespace

namespace {

// Lower case, two digits per byte, as the gateway's records are written: "1" becomes "31". The
// loop takes the bytes as unsigned, since a negative char would give an index outside the digits
// table.
std::string HexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// A code fills its field of 63 characters: one of 63 reaches the gateway
// whole, a longer one as its first 63.
TEST_F(LoginCommandTest, SmsCodeOfItsFieldsWidthAndLonger)
{
    Start(R"({"1": [{"password": "s3cret", "steps": [{"next": 16}, {}]},
                    {"password": "s3cret", "steps": [{"next": 16}, {}]}]})");
    AddGateway("ssl2");
    std::string digits;
    // Seven times ten digits make 70, seven more than the field holds.
    for (int i = 0; i < 7; i++) digits += "1234567890";
    struct Case {
        std::string sent;
        std::string taken;
    } cases[] = {{digits.substr(0, 63), digits.substr(0, 63)}, {digits, digits.substr(0, 63)}};
    // Offset into the records up to which earlier cases were read. Both cases expect the same
    // bytes, so without it the second would be satisfied by the message of the first.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.size());
        TrustCa();
        Conn login, sms;
        ASSERT_EQ(V4_E_WOULD_BOLCK, StartLogin(login, PasswordLogin("ssl2")));
        Frame f;
        ASSERT_TRUE(NextFrame(login.fd[1], kWaitMs, &f));
        EXPECT_EQ(V4_E_GATEWAY_NEED_MOBILE_MESSAGE_AUTH, f.status);
        EXPECT_EQ(0, SmsCommand(sms, SmsXml(1, c.sent)));
        ASSERT_TRUE(NextFrame(sms.fd[1], kWaitMs, &f)) << "the login did not answer";
        EXPECT_EQ(0, f.status);
        const std::string rec = Records().substr(seen);
        seen += rec.size();
        // Type 16, length 67, request 2, the code's length with its zero byte.
        EXPECT_NE(rec.find("0110"
                           "00000043"
                           "02"
                           "0040" +
                           HexOf(c.taken) + "00"),
                  std::string::npos)
            << rec;
        // Ends the session so that the next login asks for a code again instead of being answered
        // as logged in already.
        Gateway("ssl2")->Logout(false);
    }
}

}  // namespace

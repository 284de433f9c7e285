// The client service: registry and factories, state pushes, the service's
// reactions to events, errors that end a session, notices and start/stop.
#include <gtest/gtest.h>

#include <CJsonObject.hpp>

#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "SSLConfigStorage.h"
#include "ServerConfigStorage.h"
#include "AutoAuthTrigger.h"
#include "CertAuthMethod.h"
#include "CertManagerAuthServer.h"
#include "IkeMgr.h"
#include "NetCapApi.h"
#include "NetCapRuleMgr.h"
#include "v4_error.h"
#include "Runtime/SessionWiring.h"

using namespace authtest;

namespace {

// Exercises the client service singleton with fake sessions in place of real gateways and a
// receiver that collects the UI pushes. Tests describe a gateway with AddGateway, obtain its
// session by id, which creates it on first request, then act on the session or the service and
// compare return values, registry contents and the exact JSON pushed. Pushes stay queued until
// read, so tests drain them to keep earlier events out of later checks. Service, re-authentication
// trigger and configuration stores are shared by the whole process, which is why several tests put
// changed settings back before they end.
class ClientServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_NORMAL);
        svc->m_bEnableEventLoop = false;
        svc->nAuthType = AUTH_CERTIFICATE;
    }

    // Logs the session in and forgets the pushes it caused.
    void LogIn(IAuthServer* ps)
    {
        IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
        // A failing ASSERT leaves LogIn only; the test that called it goes on.
        ASSERT_EQ(0, ps->Login(m));
        pushes.Drain(TAC_UI_UPDATE_STATUS);
    }

    CAuthClientService* svc = CAuthClientService::Instance();
    PushReceiver pushes;
    FakeSessions fakes;
};

std::string Member(const std::string& json, const std::string& key)
{
    neb::CJsonObject o;
    std::string s;
    if (o.Parse(json) && o.Get(key, s)) return s;
    int32 n = 0;
    if (o.Get(key, n)) return std::to_string(n);
    return "<none>";
}

TEST_F(ClientServiceTest, RegistryCreatesListsAndRefusesDuplicates)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    EXPECT_EQ(nullptr, svc->GetAuthServerByID("unknown"));
    IAuthServer* a = svc->GetAuthServerByID("a");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, svc->GetAuthServerByID("a"));
    EXPECT_TRUE(svc->IsExistAuthServer("a"));

    // The twin is built from a's own server info and so has the same id. A refused session is not
    // taken over by the service, so the test releases it itself.
    auto* twin = new FakeSession(a->GetServerInfo());
    EXPECT_FALSE(svc->AddAuthServer(twin));
    twin->Release();
    std::list<IAuthServer*> all;
    svc->GetAllServerList(all);
    EXPECT_EQ(1u, all.size());
}

TEST_F(ClientServiceTest, DeletingAServerReleasesIt)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    AddGateway("b", SVC_SSL, {"127.0.0.1:1"});
    // Counted after AddGateway but before the lookups, which create the sessions. So before + 1
    // below means that one of the two is left, and before means that both are gone.
    int before = FakeSession::s_alive;
    IAuthServer* a = svc->GetAuthServerByID("a");
    IAuthServer* b = svc->GetAuthServerByID("b");
    LogIn(a);
    // This counted reference is what keeps b alive through its deletion; a has no such holder and
    // goes at once.
    CAuthServerRef held(b);
    svc->DeleteServerByID("a");
    svc->DeleteAuthServer("b");
    EXPECT_FALSE(svc->IsExistAuthServer("a"));
    EXPECT_FALSE(svc->IsExistAuthServer("b"));
    // a is gone; b lives while this test still uses it, logged out for retry.
    EXPECT_EQ(before + 1, FakeSession::s_alive.load());
    EXPECT_EQ(E_SVR_AS_AUTHING, held->GetAuthStatus());
    EXPECT_EQ(1, static_cast<FakeSession*>(held.get())->m_nLogouts.load());
    // Assigning an empty reference gives up the last hold on b, and the count falls back to its
    // starting value.
    held = CAuthServerRef();
    EXPECT_EQ(before, FakeSession::s_alive.load());
    pushes.Drain(TAC_UI_UPDATE_STATUS);
}

TEST_F(ClientServiceTest, FactoriesByProtocolAndCredential)
{
    // Registers the real session and login kinds over the fakes, so that the cast below can find a
    // real CertManagerAuthServer.
    InstallSessionKinds();
    AuthServerInfo info;
    EXPECT_EQ(nullptr, svc->MakeAuthServer(nullptr));
    // These values lie outside the range from SVC_SSL up to, but not including, SVC_END, which the
    // next loop shows to be buildable throughout.
    for (int proto : {0, 5, 9}) {
        info.nProtocol = proto;
        EXPECT_EQ(nullptr, svc->MakeAuthServer(&info)) << proto;
    }
    for (int proto = SVC_SSL; proto < SVC_END; ++proto) {
        info.nProtocol = proto;
        IAuthServer* ps = svc->MakeAuthServer(&info);
        ASSERT_NE(nullptr, ps) << proto;
        EXPECT_EQ(proto, ps->GetProtocolType());
        EXPECT_EQ(proto == SVC_CERT_MANAGER, dynamic_cast<CertManagerAuthServer*>(ps) != nullptr);
        ps->Release();
    }

    // The protocol can override the credential's own type: protocol 3 gives method 19 for types 16
    // and 1 alike, and protocol 2 gives method 1 for type 2. Under protocol 1 the type decides, so
    // 1/2 gives 2 and 1/5 gives 5, while 1/16 and 1/0 give no method.
    struct Row {
        int svc;
        int auth;
        int methodType;  // -1: none
    } rows[] = {{3, 16, 19}, {3, 1, 19}, {2, 2, 1}, {1, 1, 1}, {1, 2, 2}, {0, 3, 3},
                {1, 4, 4},   {1, 5, 5},  {1, 6, 6}, {1, 16, -1}, {1, 0, -1}};
    EXPECT_FALSE(svc->MakeAuthMethod(nullptr));
    for (const Row& r : rows) {
        _st_UserCredential cred;
        cred.nSvcType = r.svc;
        cred.nAuthType = r.auth;
        IAuthMethodPTR m = svc->MakeAuthMethod(&cred);
        EXPECT_EQ(r.methodType >= 0, static_cast<bool>(m)) << r.svc << "/" << r.auth;
        if (m) {
            EXPECT_EQ(r.methodType, m->m_authType) << r.svc << "/" << r.auth;
        }
    }
    // The service builds only the kinds registered with it.
    svc->SetAuthServerMaker(SVC_SSL, nullptr);
    info.nProtocol = SVC_SSL;
    EXPECT_EQ(nullptr, svc->MakeAuthServer(&info));
    _st_UserCredential pwd;
    pwd.nSvcType = SVC_SSL;
    pwd.nAuthType = AUTH_PASSWORD;
    // A null maker removes the login kind, and a password credential then yields an empty pointer
    // instead of a method.
    svc->SetLoginMethodMaker(AUTH_PASSWORD, nullptr);
    EXPECT_FALSE(svc->MakeAuthMethod(&pwd));
    // The password maker is still removed here, so the method can only come from the protocol's
    // maker. It returns a certificate method although the credential asks for a password.
    svc->SetProtocolMethodMaker(SVC_SSL, [](_st_UserCredential* c) { return std::make_shared<CCertAuthMethod>(c); });
    IAuthMethodPTR byProtocol = svc->MakeAuthMethod(&pwd);
    ASSERT_TRUE(byProtocol);
    EXPECT_EQ(AUTH_CERTIFICATE, byProtocol->m_authType);
    svc->SetProtocolMethodMaker(SVC_SSL, nullptr);
    // Both steps are needed, in this order: InstallSessionKinds brings back the login makers but
    // also the real sessions, so the fake sessions have to be registered after it for the tests
    // that follow.
    InstallSessionKinds();
    for (int p = SVC_SSL; p < SVC_END; ++p) {
        svc->SetAuthServerMaker(p, [](AuthServerInfo* i) { return new FakeSession(i); });
    }
}

TEST_F(ClientServiceTest, StopLogsOutNewestFirstAndMasterLast)
{
    AddGateway("A", SVC_SSL, {"127.0.0.1:1"});
    AddGateway("B", SVC_SSL, {"127.0.0.1:1"});
    AddGateway("C", SVC_SSL, {"127.0.0.1:1"});
    AddGateway("idle", SVC_SSL, {"127.0.0.1:1"});
    IAuthServer* a = svc->GetAuthServerByID("A");
    IAuthServer* b = svc->GetAuthServerByID("B");
    IAuthServer* c = svc->GetAuthServerByID("C");
    // Called for its effect: the lookup creates the session, which is then never logged in.
    svc->GetAuthServerByID("idle");
    for (IAuthServer* ps : {a, b, c}) LogIn(ps);
    // Login times 300 and 200 put C before B; A carries the master flag and has to come after
    // both.
    a->SetFlag(AUTHSERVER_FLAG_MASTER);
    a->SetLoginTime(100);
    b->SetLoginTime(200);
    c->SetLoginTime(300);
    svc->Stop();
    std::vector<std::string> order;
    for (const std::string& t : pushes.Drain(TAC_UI_UPDATE_STATUS)) {
        // Keeps the logout events (16) and, in addition, whatever is pushed for idle, so that an
        // unwanted logout of idle would show up in the compared order.
        if (Member(t, "authevent") == "16" || Member(t, "svrid") == "idle") order.push_back(Member(t, "svrid"));
    }
    // The gateway nobody logged in to is passed over.
    EXPECT_EQ((std::vector<std::string>{"C", "B", "A"}), order);
    EXPECT_FALSE(svc->m_bAuthed.load());
    // Stopping ends the logins but leaves the sessions registered, idle included, hence four.
    EXPECT_EQ(4u, [&] {
        std::list<IAuthServer*> l;
        svc->GetAllServerList(l);
        return l.size();
    }());
}

TEST_F(ClientServiceTest, LookupsByAddressVirtualIpAndCounts)
{
    AddGateway("ssl", SVC_SSL, {"127.0.0.9:1"});
    AddGateway("ike", SVC_IPSEC, {"127.0.0.9:500"});
    IAuthServer* ssl = svc->GetAuthServerByID("ssl");
    IAuthServer* ike = svc->GetAuthServerByID("ike");
    EXPECT_EQ(nullptr, svc->GetAuthServerRefByAddr("").get());
    // The SSL gateway never matches by address, even with an address in use.
    ServerAddrPTR cur = ssl->GetServerInfo()->listServerAddr_Intranet.front();
    cur->GetIp();
    ssl->GetServerInfo()->SetCurServer(cur);
    ike->GetServerInfo()->listServerAddr_Intranet.front()->GetIp();
    EXPECT_EQ(ike, svc->GetAuthServerRefByAddr("127.0.0.9").get());
    EXPECT_EQ(ike, svc->GetIpsecAuthServer());
    EXPECT_EQ(nullptr, svc->FindAuthServerByVIP(nullptr));
    EXPECT_EQ(nullptr, svc->FindAuthServerByVIP(""));  // ssl has no virtual address
    static_cast<FakeSession*>(ike)->SetVip("10.8.0.2");
    EXPECT_EQ(ike, svc->FindAuthServerByVIP("10.8.0.2"));
    VNICINFO vnic;
    // On success the caller's structure is filled in, with the session's virtual address in Ip.
    EXPECT_TRUE(svc->FindVnicConfByVIP("10.8.0.2", &vnic));
    EXPECT_STREQ("10.8.0.2", vnic.Ip);
    EXPECT_FALSE(svc->FindVnicConfByVIP("10.8.0.3", &vnic));

    // The status is set directly, without a login. SVC_END as the argument counts across protocols
    // and gives 2; SVC_IPSEC narrows the count to ike.
    ssl->m_AuthStatus = E_SVR_AS_AUTHING;
    ike->m_AuthStatus = E_SVR_AS_AUTHED;
    EXPECT_EQ(2, svc->GetAuthServerCount(SVC_END));
    EXPECT_EQ(1, svc->GetAuthServerCount(SVC_IPSEC));
    EXPECT_TRUE(svc->CheckServiceAuthed());
    EXPECT_TRUE(svc->IsServiceAuthing());
    // Put back by hand, since no logout will do it and the sessions would otherwise still look
    // busy or logged in during cleanup.
    ssl->m_AuthStatus = E_SVR_AS_UNAUTHED;
    ike->m_AuthStatus = E_SVR_AS_UNAUTHED;
}

TEST_F(ClientServiceTest, LoginSuccessPushAndFirstLoginActions)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    IAuthServer* a = svc->GetAuthServerByID("a");
    ServerAddrPTR cur = a->GetServerInfo()->listServerAddr_Intranet.front();
    cur->GetIp();
    // With a current server set, the success push has an address to report as svr_ip.
    a->GetServerInfo()->SetCurServer(cur);
    IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
    ASSERT_EQ(0, a->Login(m));
    std::vector<std::string> texts = pushes.Drain(TAC_UI_UPDATE_STATUS);
    // The first login causes two pushes, and the session's own is the second. The text is compared
    // whole, so member order counts, as does authevent being a string while svr_status is a
    // number.
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("{\"svrid\":\"a\",\"authevent\":\"0\",\"svr_status\":1,\"info\":\"认证成功\",\"svr_ip\":\"127.0.0.1\"}",
              texts[1]);
    EXPECT_TRUE(svc->m_bAuthed.load());
    EXPECT_EQ(a, svc->GetDefaultSSLServer());

    // The last logout: session 16, service text, then 25 and -1.
    a->Logout(false);
    texts = pushes.Drain(TAC_UI_UPDATE_STATUS);
    ASSERT_EQ(4u, texts.size());
    EXPECT_EQ("16", Member(texts[0], "authevent"));
    EXPECT_EQ("{\"g_authevent\":-1,\"g_authstatus\":0}", texts[1]);
    EXPECT_EQ("25", Member(texts[2], "authevent"));
    EXPECT_EQ("-1", Member(texts[3], "authevent"));
    // The default SSL gateway follows the login: it was a while a was logged in, and there is none
    // after the last logout.
    EXPECT_EQ(nullptr, svc->GetDefaultSSLServer());
}

TEST_F(ClientServiceTest, FirstLoginOpensThePortalPage)
{
    CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nIsOpenMainPage = true;
    CSSLConfigStorage::Instance()->SetAppUrl("https://portal.example/");
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    AddGateway("b", SVC_SSL, {"127.0.0.1:1"});
    IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
    ASSERT_EQ(0, svc->GetAuthServerByID("a")->Login(m));
    ASSERT_EQ(0, svc->GetAuthServerByID("b")->Login(m));
    // Skips other pushes until the action arrives. The loop also stops when no push is left, and
    // the text comparison below then fails.
    Push p;
    while (pushes.Next(p) && p.code != TAC_SERV_UI_DO_ACTIONS) {
    }
    EXPECT_EQ("{\"action\":\"open_url\",\"url\":\"https://portal.example/\"}", p.text);
    // Both logins are already done at this point, so a second page opened for b would be waiting
    // here.
    EXPECT_TRUE(pushes.Drain(TAC_SERV_UI_DO_ACTIONS).empty()) << "only the first login opens it";
    // The address lives in a process-wide store and would otherwise open a page in later tests.
    CSSLConfigStorage::Instance()->SetAppUrl("");
}

TEST_F(ClientServiceTest, ServiceRestartEndsTheProcessWithoutAPush)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    IAuthServer* a = svc->GetAuthServerByID("a");
    // EXPECT_EXIT runs the call in a child process, so the exit with code 0 does not end the test
    // program.
    EXPECT_EXIT(svc->NotifyStateChange(a, AS_SERVICE_RESTART, ""), ::testing::ExitedWithCode(0), "");
    // The child logged the sessions out; the restart itself is never pushed.
    for (const std::string& t : pushes.Drain(TAC_UI_UPDATE_STATUS)) EXPECT_NE("6", Member(t, "authevent"));
}

TEST_F(ClientServiceTest, FullStateTexts)
{
    CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_NORMAL);
    EXPECT_EQ("{\"workMode\":0,\"g_authevent\":-1,\"g_authstatus\":0,\"svrlist\":[]}", svc->QueryServerStatus(nullptr));
    int len = 0;
    // Without an output buffer the call fails with an error code rather than writing.
    EXPECT_EQ(V4_E_INNER_DATA_ERROR, svc->ConstructStateJsonData(nullptr, nullptr, &len));

    AddGateway("a", SVC_SSL, {"gw.example:443"});
    IAuthServer* a = svc->GetAuthServerByID("a");
    a->m_AuthStatus = E_SVR_AS_AUTHING;
    a->m_nAuthEvent = AS_AUTHING;
    // One session being authenticated moves the overall pair from -1/0 to 0/1, while the session
    // itself reports event 5 and status 2. Asked with a session instead of null, the query leaves
    // out the overall pair, the list and the address.
    EXPECT_EQ("{\"workMode\":0,\"g_authevent\":0,\"g_authstatus\":1,\"svrlist\":[{\"svrid\":\"a\",\"authevent\":\"5\","
              "\"svr_status\":2,\"svr_addr\":\"[gw.example:443]\",\"info\":\"\"}]}",
              svc->QueryServerStatus(nullptr));
    EXPECT_EQ("{\"workMode\":0,\"svrid\":\"a\",\"authevent\":\"5\",\"svr_status\":2,\"info\":\"\"}",
              svc->QueryServerStatus(a));
    a->m_AuthStatus = E_SVR_AS_UNAUTHED;

    svc->RequstStateInfo(nullptr);
    Push p;
    ASSERT_TRUE(pushes.Next(p));
    EXPECT_EQ(TAC_UI_UPDATE_STATUS, p.code);
}

TEST_F(ClientServiceTest, FullStateThatDoesNotFitThePushIsRefusedThereAndAnsweredWholeByTheQuery)
{
    // A list whose text is too long, and one whose entries alone are.
    for (int count : {200, 1000}) {
        SCOPED_TRACE(count);
        // Removes the 200 gateways of the first round, so that the second one counts exactly 1000.
        ResetGateways();
        for (int i = 0; i < count; ++i)
            AddGateway("gateway-with-a-long-identifier-" + std::to_string(i), SVC_SSL, {"h:1"});
        for (int i = 0; i < count; ++i) svc->GetAuthServerByID("gateway-with-a-long-identifier-" + std::to_string(i));
        std::vector<char> buf(QG_STATE_BUF_SIZE);
        int len = -1;
        EXPECT_EQ(V4_E_BUFFER_INSUFFICIENT, svc->ConstructStateJsonData(nullptr, buf.data(), &len));
        // A refusal leaves the length untouched, so callers must go by the return code.
        EXPECT_EQ(-1, len);
        // The push is dropped as a whole: the caller gets the error and the UI gets no shortened
        // text.
        EXPECT_EQ(V4_E_BUFFER_INSUFFICIENT, svc->RequstStateInfo(nullptr));
        EXPECT_TRUE(pushes.Drain(TAC_UI_UPDATE_STATUS).empty());
        neb::CJsonObject whole(svc->QueryServerStatus(nullptr));
        EXPECT_EQ(count, whole["svrlist"].GetArraySize());
    }
}

// At the buffer's edge: a text one short of the buffer goes whole with its
// terminator, one of exactly its size is refused and nothing is written
// past the buffer (the buffer is exactly QG_STATE_BUF_SIZE bytes).
TEST_F(ClientServiceTest, FullStateAtTheBuffersEdge)
{
    // The text grows by one byte with each byte of a gateway's id.
    const std::string probeId(100, 'g');
    AddGateway(probeId, SVC_SSL, {"h:1"});
    ASSERT_NE(nullptr, svc->GetAuthServerByID(probeId));
    // Measures the text once with a 100-byte id; what is left after subtracting the id is the
    // fixed part around it.
    const size_t probeLen = svc->QueryServerStatus(nullptr).size();
    ASSERT_GT(probeLen, probeId.size());
    struct Case {
        size_t textLen;
        int result;
    } cases[] = {{QG_STATE_BUF_SIZE - 1, 0}, {QG_STATE_BUF_SIZE, V4_E_BUFFER_INSUFFICIENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textLen);
        ResetGateways();
        // Sizes the id so that the whole text is exactly textLen bytes. If the probe text were 190
        // bytes long, the fixed part would be 90 and the id textLen - 90.
        const std::string id(probeId.size() + c.textLen - probeLen, 'g');
        AddGateway(id, SVC_SSL, {"h:1"});
        ASSERT_NE(nullptr, svc->GetAuthServerByID(id));
        // The filling of x makes the terminator check meaningful: a zero in the last byte must
        // have been written by the call. With a text of QG_STATE_BUF_SIZE - 1 bytes, that last
        // byte is just where the terminator belongs.
        std::vector<char> buf(QG_STATE_BUF_SIZE, 'x');
        int len = -1;
        EXPECT_EQ(c.result, svc->ConstructStateJsonData(nullptr, buf.data(), &len));
        if (c.result == 0) {
            EXPECT_EQ(static_cast<int>(c.textLen), len);
            EXPECT_EQ('\0', buf.back());
            EXPECT_NE(std::string::npos, std::string(buf.data(), len).find("\"svrid\":\"" + id + "\""));
        } else {
            EXPECT_EQ(-1, len);
        }
    }
}

TEST_F(ClientServiceTest, ErrorsThatEndASession)
{
    struct Row {
        int error;
        const char* reason;  // null: no notice and retry
        int finalEvent;
    } rows[] = {
        {V4_E_GATEWAY_CROWDING_OUT, "你的账号已在其它地方登录，你已经被迫下线!", AS_IDLE},
        {V4_E_GATEWAY_FORCE_OFFLINE, "你已经被管理员踢下线!", AS_IDLE},
        {V4_E_GATEWAY_CLIENT_NEED_UPDATE, "客户端版本过低，服务端禁止登录!", AS_IDLE},
        {V4_E_TUNNEL_VNIC_INIT_ERROR, "虚拟网卡初始化失败!", AS_IDLE},
        {V4_E_GATEWAY_SESSION_TIMEOUT, nullptr, AS_AUTO_REAUTH},
        {V4_E_TUNNEL_RECONNECT_ERROR, nullptr, AS_AUTO_REAUTH},
        {V4_E_HEART_BEAT_FAILED, nullptr, AS_AUTO_REAUTH},
    };
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    IAuthServer* a = svc->GetAuthServerByID("a");
    // Screen off: the re-authentication worker waits, so the queue stays as the errors leave it.
    CAutoAuthTrigger::Instance()->WakeThread(1);
    for (const Row& r : rows) {
        LogIn(a);
        // Empties the queue left by the row before, so that the membership checks below speak for
        // this error alone.
        CAutoAuthTrigger::Instance()->CancelReAuth();
        EXPECT_EQ(0, svc->ErrHandle(a, r.error));
        std::vector<std::string> seen;
        std::string done = "\"authevent\":\"" + std::to_string(r.finalEvent) + "\"";
        // The return value 0 does not tell how the error was handled, so the test waits for the
        // row's final event and keeps the pushes it passes on the way.
        ASSERT_TRUE(pushes.WaitFor(TAC_UI_UPDATE_STATUS, done, &seen)) << r.error;
        bool noticeEvent = false;
        // The null test has to come first, because comparing a std::string with a null pointer is
        // undefined.
        for (const std::string& t : seen) noticeEvent |= r.reason && Member(t, "info") == r.reason;
        EXPECT_EQ(r.reason != nullptr, noticeEvent) << r.error;
        if (r.reason == nullptr) {
            // Polled, since the session may enter the queue a little after its event is pushed.
            EXPECT_TRUE(WaitUntil([&] { return CAutoAuthTrigger::Instance()->IsServerInReAuthList(a); })) << r.error;
        } else {
            EXPECT_FALSE(CAutoAuthTrigger::Instance()->IsServerInReAuthList(a)) << r.error;
        }
        a->m_nAuthEvent = AS_IDLE;
    }
    CAutoAuthTrigger::Instance()->CancelReAuth();
    // These codes do not end a session: the call returns 0 and nothing is pushed.
    for (int ignored : {0, -600, -1}) {
        EXPECT_EQ(0, svc->ErrHandle(a, ignored));
    }
    EXPECT_TRUE(pushes.Drain(TAC_UI_UPDATE_STATUS).empty());
    // Turns the screen on again; the trigger outlives this test, and its worker would keep the
    // long wait.
    CAutoAuthTrigger::Instance()->WakeThread(2);
}

TEST_F(ClientServiceTest, NoticesAndTheirCodes)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    IAuthServer* a = svc->GetAuthServerByID("a");
    // While the session is being authenticated the notice is held back. The first push expected
    // below is the later "t", so "hidden" must not have been sent.
    a->m_AuthStatus = E_SVR_AS_AUTHING;
    svc->ShowMsgNotifyEx(a, "hidden");
    a->m_AuthStatus = E_SVR_AS_UNAUTHED;
    svc->ShowMsgNotifyEx(a, "t");
    svc->ShowWarnMessage("w");
    svc->ShowMsgBox("b");
    svc->PalletMenuMouthMoveMsg("m");
    UserMessage msg;
    snprintf(msg.title, sizeof(msg.title), "T");
    char content[] = "body";
    // The message refers to the local buffer and gives its length separately, 4 for "body", so the
    // buffer has to live until the call is done.
    msg.content = content;
    msg.contentLen = 4;
    msg.msgBoxType = 2;
    svc->ShowGWMsgNotify(msg);
    svc->NotifyWorkMode(1);
    std::vector<std::pair<int, std::string>> expected = {
        {TAC_SERV_NOTIFY_MESSAGE, "{\"message\":\"gw-a:t\"}"},
        {TAC_SERV_NOTIFY_MESSAGE, "{\"message\":\"w\",\"type\":2}"},
        {TAC_SERV_NOTIFY_MESSAGE_BOX, "{\"message\":\"b\"}"},
        {TAC_SERV_MOUTHMOVE_MESSAGE, "{\"message\":\"m\"}"},
        {TAC_SERV_GW_NOTIFY_MESSAGE, "{\"date\":\"\",\"title\":\"T\",\"msg\":\"body\",\"msgId\":\"\",\"msgBoxType\":2}"},
        {TAC_UI_WORK_MODE, "{\"workMode\":1}"},
    };
    for (const auto& e : expected) {
        Push p;
        // Pushes are read in the order they were sent, so a missing or additional one shifts the
        // pairs that follow and fails the comparison.
        ASSERT_TRUE(pushes.Next(p));
        EXPECT_EQ(e.first, p.code);
        EXPECT_EQ(e.second, p.text);
    }
    svc->m_bEnableUINotify = false;
    // With notifications switched off the send reports -1; the flag is set back right after
    // because the service is shared.
    EXPECT_EQ(-1, svc->SendUIMessage(53, "{}", 2));
    svc->m_bEnableUINotify = true;
}

// The capture is started once, at launch, with the port given there ("-p");
// starting the client service keeps it.
TEST_F(ClientServiceTest, StartKeepsTheCapturePortGivenAtLaunch)
{
    ASSERT_EQ(0, NC_NatInit(23456));
    // Waits for the rules to be rebuilt before starting the service, and again after, so that the
    // port is not read in the middle of a rebuild.
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    svc->Start();
    CNetCapRuleMgr::Instance()->WaitRebuilt();
    EXPECT_EQ(23456, CNetCapRuleMgr::Instance()->ForwardPort());
    EXPECT_EQ(0, NC_NatClean());
    pushes.Drain(TAC_UI_UPDATE_STATUS);
}

TEST_F(ClientServiceTest, ClearAllServerReleasesIkeAndEmptiesTheList)
{
    AddGateway("a", SVC_IPSEC, {"127.0.0.1:1"});
    IAuthServer* a = svc->GetAuthServerByID("a");
    LogIn(a);
    // Set by hand, so that the change to IKE_SV_NONE has to come from ClearAllServer.
    IkeMgr::Inst()->SetIkeState(IKE_SV_INITED);
    svc->ClearAllServer();
    EXPECT_EQ(IKE_SV_NONE, IkeMgr::Inst()->GetIkeState());
    std::list<IAuthServer*> l;
    svc->GetAllServerList(l);
    EXPECT_TRUE(l.empty());
    pushes.Drain(TAC_UI_UPDATE_STATUS);
}

// A session still held after "clear all servers" and a rebuild of the
// gateway list (which frees every record) keeps working on its own record.
TEST_F(ClientServiceTest, HeldSessionOutlivesTheRebuiltGatewayList)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:4433"});
    CAuthServerRef held = svc->GetAuthServerRefByID("a");
    ASSERT_TRUE(held);
    svc->ClearAllServer();
    neb::CJsonObject empty;
    ASSERT_TRUE(empty.Parse("{\"svrList\":[]}"));
    // Parsing an empty list rebuilds the configuration without a; the lookup after it confirms
    // that the stored record is gone.
    CServerConfigStorage::Instance()->ParseSvrConfList(empty, false);
    ASSERT_EQ(nullptr, CServerConfigStorage::Instance()->FindVPNServerByID("a"));

    EXPECT_EQ("[127.0.0.1:4433]", held->tostring());
    EXPECT_EQ("a", held->server_id());
    EXPECT_EQ("gw-a", held->server_name());
    EXPECT_EQ(SVC_SSL, held->GetProtocolType());
    IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
    // The service logs in and out through the pointer it is given, although the session is no
    // longer in its registry.
    EXPECT_EQ(0, svc->Login(held.get(), m));
    EXPECT_TRUE(held->IsAuthed());
    EXPECT_EQ(0, svc->Logout(held.get()));
    held = CAuthServerRef();
    pushes.Drain(TAC_UI_UPDATE_STATUS);
}

}  // namespace

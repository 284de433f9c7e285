// Login entries, automatic login with the saved credential and the private
// PIN store, system events, the OAuth2 code request, the certificate-manager
// session and the session time-out trigger.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <qg_testing/LogCapture.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "AuthTestKit.h"
#include "CertManagerAuthServer.h"
#include "AuthTerminalPolicy.h"
#include "SavedPinStore.h"
#include "UasAuthServer.h"
#include "v4_error.h"
#include "TerminalCfgNodes.h"
#include "TerminalPolicyHooks.h"
#include "Runtime/SessionWiring.h"

using namespace authtest;

namespace {

class LoginEntriesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir("/opt/velmar/etc", 0755);
        savedpin::Clear();
        CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_NORMAL);
    }
    void TearDown() override
    {
        savedpin::Clear();
        pushes.Drain(TAC_UI_UPDATE_STATUS);
    }

    CAuthClientService* svc = CAuthClientService::Instance();
    PushReceiver pushes;
    FakeSessions fakes;
};

TEST_F(LoginEntriesTest, EntriesRefuseANullSession)
{
    IAuthMethodPTR m;
    EXPECT_EQ(-1, svc->Login(nullptr, m));
    EXPECT_EQ(-1, svc->Logout(nullptr));
    EXPECT_EQ(-1, svc->ReAutoLogin(nullptr));
    EXPECT_EQ(0, svc->UnAuthServer(nullptr, false));
}

TEST_F(LoginEntriesTest, SavedPinStoreIsPrivate)
{
    ASSERT_EQ(0, savedpin::Save("4321"));
    struct stat st;
    ASSERT_EQ(0, stat(savedpin::Path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("4321", savedpin::Load());
    chmod(savedpin::Path().c_str(), 0644);
    EXPECT_EQ("", savedpin::Load());
    savedpin::Clear();
    EXPECT_EQ("", savedpin::Load());
}

TEST_F(LoginEntriesTest, SystemEventsReachEverySessionAndStampSleep)
{
    struct Counting : FakeSession {
        using FakeSession::FakeSession;
        void NotifyEvent(int ev, void*) override { last = ev; }
        std::atomic<int> last{-1};
    };
    svc->SetAuthServerMaker(SVC_SSL, [](AuthServerInfo* i) { return new Counting(i); });
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    auto* a = static_cast<Counting*>(svc->GetAuthServerByID("a"));
    CAuthServiceState* st = CAuthServiceState::Instance();
    for (int ev : {int(V4_DEVICE_SCREEN_OFF), int(V4_WIN_LOGOFF), int(V4_WIN_LOCK), int(V4_DEVICE_SCREEN_ON), 13}) {
        st->UpdateOSHibernateBeginTime(0);
        svc->NotifyEvent(ev, nullptr);
        bool stamps = ev == V4_DEVICE_SCREEN_OFF || ev == V4_WIN_LOGOFF || ev == V4_WIN_LOCK;
        EXPECT_EQ(stamps, st->HibernateBeginTime() != 0) << ev;
        EXPECT_EQ(ev, a->last.load());
    }
}

TEST_F(LoginEntriesTest, Oauth2CodeDeliveredWholeOrNotAtAll)
{
    struct Uas : UasAuthServer {
        using UasAuthServer::UasAuthServer;
        std::string GetOauth2Code(const std::string& req) override
        {
            if (req.find("fail") != std::string::npos) {
                setErrorInfo("denied", -251);
                return std::string();
            }
            return "CODE42";
        }
    };
    svc->SetAuthServerMaker(SVC_UAS, [](AuthServerInfo* i) { return new Uas(i); });
    AddGateway("uas", SVC_UAS, {"127.0.0.1:1"});
    AddGateway("ssl", SVC_SSL, {"127.0.0.1:1"});
    const std::string ok = "{\"SvrId\":\"uas\",\"ErrCode\":0,\"Info\":\"CODE42\"}";
    struct Row {
        const char* request;
        int size;
        std::string out;
    } rows[] = {
        {"{\"SvrId\":\"uas\"}", 256, ok},
        {"{\"SvrId\":\"uas\"}", static_cast<int>(ok.size()) + 1, ok},
        {"{\"SvrId\":\"uas\"}", static_cast<int>(ok.size()), ""},
        {"{\"SvrId\":\"uas\",\"x\":\"fail\"}", 256, "{\"SvrId\":\"uas\",\"ErrCode\":-251,\"Info\":\"gw-uas:denied\"}"},
        {"{\"SvrId\":\"ssl\"}", 256, ""},
        {"{\"SvrId\":\"none\"}", 256, ""},
        {"not json", 256, ""},
    };
    for (const Row& r : rows) {
        std::vector<char> out(r.size + 1, 0);
        int len = r.size;
        svc->GetOauth2Code(r.request, out.data(), &len);
        EXPECT_EQ(r.out, std::string(out.data())) << r.request << " " << r.size;
        if (!r.out.empty()) {
            EXPECT_EQ(static_cast<int>(r.out.size()), len);
        }
    }
}

TEST_F(LoginEntriesTest, CertManagerSession)
{
    InstallSessionKinds();
    AddGateway("cm", SVC_CERT_MANAGER, {"ca.example:8443"}, 17);
    AddGateway("cm2", SVC_CERT_MANAGER, {"127.0.0.1:80"}, 1);
    auto* cm = dynamic_cast<CertManagerAuthServer*>(svc->GetAuthServerByID("cm"));
    auto* cm2 = dynamic_cast<CertManagerAuthServer*>(svc->GetAuthServerByID("cm2"));
    ASSERT_NE(nullptr, cm);
    ASSERT_NE(nullptr, cm2);

    // The base URL needs an address in use; selection is not this test's.
    for (CertManagerAuthServer* s : {cm, cm2}) {
        ServerAddrPTR a = s->GetServerInfo()->listServerAddr_Intranet.front();
        s->GetServerInfo()->SetCurServer(a);
    }
    EXPECT_EQ("https://ca.example:8443", cm->GetUrlHost());
    EXPECT_EQ("http://127.0.0.1:80", cm2->GetUrlHost());

    struct Row {
        const char* json;
        int ret;
    } rows[] = {
        {"{\"App-ID\":\"a\",\"User-ID\":\"u\",\"App-Secret\":\"s\"}", 0},
        {"{\"App-ID\":\"a\",\"User-ID\":\"u\",\"App-Secret\":\"\"}", -1},
        {"{\"App-ID\":\"a\"}", -1},
        {"{", -1},
        {nullptr, -1},
    };
    std::string logged;
    V4LOG_SetCapture([](int, const char* line, void* ctx) { *static_cast<std::string*>(ctx) += line; }, &logged);
    for (const Row& r : rows) EXPECT_EQ(r.ret, cm->SetSpecialConfInfo(r.json)) << (r.json ? r.json : "null");
    EXPECT_EQ(0, cm->SetSpecialConfInfo("{\"App-ID\":\"a\",\"User-ID\":\"u\",\"App-Secret\":\"TopSecret9\"}"));
    cm->SetSpecialConfInfo("{\"App-ID\":\"\",\"App-Secret\":\"TopSecret9\"");
    V4LOG_SetCapture(nullptr, nullptr);
    EXPECT_NE(std::string::npos, logged.find("SetSpecialConfInfo check fail"));
    EXPECT_EQ(std::string::npos, logged.find("TopSecret9"));
    EXPECT_EQ("TopSecret9", cm->GetAppSecret());

    // Logout of an unauthenticated session announces nothing.
    pushes.Drain(TAC_UI_UPDATE_STATUS);
    EXPECT_EQ(0, cm->DoLogout(false));
    EXPECT_TRUE(pushes.Drain(TAC_UI_UPDATE_STATUS).empty());

    _st_UserCredential bad;
    IAuthMethodPTR refused = std::make_shared<CPwdAuthMethod>(&bad);
    EXPECT_EQ(V4_E_PARAMETER_INVALID, cm->Login(refused));
    char err[256];
    cm->getErrorInfo(err, sizeof(err));
    EXPECT_STRNE("", err);
    IAuthMethodPTR good = svc->MakeAuthMethod(Credential("cm", AUTH_PASSWORD).get());
    EXPECT_EQ(0, cm->Login(good));
    EXPECT_TRUE(cm->IsAuthed());
    EXPECT_EQ(V4_E_QUILLGATE_HAS_LOGINED, cm->DoLogin(refused));
    cm->Logout(false);
    EXPECT_TRUE(cm->IsUnAuthed());
}

// The trigger's thread checks every 3 seconds.
const int kPollMs = 3000;

// The trigger over one configured gateway that logs in at once; the policy
// and the trigger's switches go back to their defaults afterwards.
class SessionTimeoutTriggerTest : public LoginEntriesTest {
protected:
    void SetUp() override
    {
        LoginEntriesTest::SetUp();
        AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
        a = svc->GetAuthServerByID("a");
    }
    void TearDown() override
    {
        trig->StopSessionTimeout(0);
        EXPECT_TRUE(WaitUntil([&] { return !trig->IsStarted(); }, 2 * kPollMs)) << "the polling thread did not end";
        trig->EnableCtrlTimeout(false);
        trig->SetIdleTimeSource(nullptr);
        policy->m_enable = 0;
        policy->m_nTime = 1800;
        InstallSessionHooks();
        LoginEntriesTest::TearDown();
    }

    CSessionTimeoutTrigger* trig = CSessionTimeoutTrigger::Instance();
    CSessionTimeout* policy = CSessionTimeout::Instance();
    IAuthServer* a = nullptr;
    IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
};

TEST_F(SessionTimeoutTriggerTest, IdleForm)
{
    // A stop ends the polling thread within one poll.
    trig->StartupSessionTimeout();
    EXPECT_TRUE(trig->IsStarted());
    trig->StopSessionTimeout(0);
    EXPECT_TRUE(WaitUntil([&] { return !trig->IsStarted(); }, 2 * kPollMs)) << "the polling thread did not end";

    // Time-out of 1 s; the user idle in milliseconds as the platform reports it.
    const int limitS = 1;
    std::atomic<int64_t> idleMs{0};
    trig->SetIdleTimeSource([&idleMs] { return idleMs.load(); });
    policy->m_nTime = limitS;
    struct Case {
        const char* what;
        int enable;
        int64_t idleMs;
        int closedAgoS;  // the last application connection ended this long ago
        bool connectionOpen;
        bool fires;
    } cases[] = {
        {"idle past the limit", 1, 1500, 2, false, true},
        {"idle within the limit", 1, 500, 2, false, false},
        // Not at the first poll: at the first one a whole limit after the close.
        {"last connection just closed", 1, 1500, 0, false, true},
        {"a connection open", 1, 1500, 2, true, false},
        {"policy off", 0, 1500, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, a->Login(m));
        pushes.Drain(TAC_SERV_NOTIFY_MESSAGE);
        policy->m_enable = c.enable;
        idleMs = c.idleMs;
        const int openBefore = trig->m_nAppProxyCount;
        if (c.connectionOpen) trig->AddAppProxyCount();
        trig->SetProxyTime(time(nullptr) - c.closedAgoS);
        const unsigned polls = trig->Polls();
        trig->StartupSessionTimeout();
        if (c.fires) {
            EXPECT_TRUE(WaitUntil([&] { return !trig->IsStarted(); }, 2 * (limitS * 1000 + kPollMs)))
                << "the idle form did not end the session";
            EXPECT_TRUE(pushes.WaitFor(TAC_SERV_NOTIFY_MESSAGE, "会话超时断开"));
            EXPECT_FALSE(a->IsAuthed());
        } else {
            ASSERT_TRUE(WaitUntil([&] { return trig->Polls() >= polls + 2; }, 3 * kPollMs))
                << "the polling thread did not poll twice";
            EXPECT_TRUE(trig->IsStarted());
            EXPECT_TRUE(a->IsAuthed());
            trig->StopSessionTimeout(0);
            ASSERT_TRUE(WaitUntil([&] { return !trig->IsStarted(); }, 2 * kPollMs)) << "the polling thread did not end";
            a->Logout(false);
        }
        if (c.connectionOpen) trig->DelAppProxyCount();
        EXPECT_EQ(trig->m_nAppProxyCount.load(), openBefore);
    }
}

TEST_F(SessionTimeoutTriggerTest, ControlHeartbeatForm)
{
    // Whole seconds: a heartbeat stamped just before a second turns must not
    // look a whole limit old.
    const int limitS = 2;
    policy->m_enable = 1;
    policy->m_nTime = limitS;

    // Not switched on: the form stamps the heartbeat and returns at once.
    {
        qg_testing::CLogCapture logs;
        trig->EnableCtrlTimeout(false);
        trig->SetHeartBeatTime(0);
        const time_t before = time(nullptr);
        EXPECT_EQ(0, trig->CtrlHeartBeatStart());
        EXPECT_TRUE(logs.Contains("Not Enable CtrlTimeout"));
        EXPECT_GE(trig->m_nHeartBeatTime.load(), before);
    }

    // Switched on, the thread runs this form: the user's idle time plays no
    // part, only the heartbeat does.
    trig->EnableCtrlTimeout(true);
    struct Case {
        const char* what;
        bool beating;
        bool fires;
    } cases[] = {
        {"heartbeat stopped", false, true},
        {"heartbeat kept", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, a->Login(m));
        std::atomic<bool> beat{c.beating};
        std::thread beater([&] {
            while (beat) {
                trig->SetHeartBeatTime(time(nullptr));
                usleep(100 * 1000);
            }
        });
        qg_testing::CLogCapture logs;
        const unsigned polls = trig->Polls();
        trig->StartupSessionTimeout();
        if (c.fires) {
            EXPECT_TRUE(WaitUntil([&] { return !trig->IsStarted(); }, 2 * (limitS * 1000 + kPollMs)))
                << "the heartbeat form did not end the session";
            EXPECT_TRUE(logs.Contains("ctrl heart beat timeout,stop ssl vpn service!", V4LOG_ERROR));
            EXPECT_FALSE(a->IsAuthed());
        } else {
            ASSERT_TRUE(WaitUntil([&] { return trig->Polls() >= polls + 2; }, 3 * kPollMs))
                << "the polling thread did not poll twice";
            EXPECT_TRUE(a->IsAuthed());
            trig->StopSessionTimeout(0);
            ASSERT_TRUE(WaitUntil([&] { return !trig->IsStarted(); }, 2 * kPollMs)) << "the polling thread did not end";
            a->Logout(false);
        }
        EXPECT_TRUE(logs.Contains("CtrlHeartBeatStart: VPNserver sessin time out flag=1, TimeoutTime=2 s"));
        beat = false;
        beater.join();
    }
}

// Before start-up has filled in the terminal configuration's hooks the
// trigger finds no time-out on, whatever the store holds: neither form ends
// a session.
TEST_F(SessionTimeoutTriggerTest, WithoutTheTerminalConfigurationNeitherFormFires)
{
    TerminalPolicyHooks().Set(CTerminalPolicyHooks());
    policy->m_enable = 1;
    policy->m_nTime = 1;
    trig->SetIdleTimeSource([] { return int64_t(3600) * 1000; });
    for (bool heartbeatForm : {false, true}) {
        SCOPED_TRACE(heartbeatForm ? "heartbeat form" : "idle form");
        ASSERT_EQ(0, a->Login(m));
        trig->EnableCtrlTimeout(heartbeatForm);
        trig->SetProxyTime(0);
        trig->SetHeartBeatTime(0);
        const unsigned polls = trig->Polls();
        trig->StartupSessionTimeout();
        ASSERT_TRUE(WaitUntil([&] { return trig->Polls() >= polls + 2; }, 3 * kPollMs))
            << "the polling thread did not poll twice";
        EXPECT_TRUE(trig->IsStarted());
        EXPECT_TRUE(a->IsAuthed());
        trig->StopSessionTimeout(0);
        ASSERT_TRUE(WaitUntil([&] { return !trig->IsStarted(); }, 2 * kPollMs)) << "the polling thread did not end";
        a->Logout(false);
    }
}

}  // namespace

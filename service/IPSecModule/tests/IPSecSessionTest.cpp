// The IPSec gateway session against a scripted IKE library: logins finished
// by the library's notices, the waiting login command's answer, IKE errors,
// clean-up, cancel, re-authentication and the driver's start-up order.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "IPSecRemoteNets.h"
#include "AuthTestKit.h"
#include "CJsonObject.hpp"
#include "AutoAuthTrigger.h"
#include "BaseConfigStorage.h"
#include "IPSecAuthMethod.h"
#include "IPSecTestRig.h"
#include "IkeCodes.h"
#include "IkeMgr.h"
#include "IkeModuleCalls.h"
#include "IpsecConfigStorage.h"
#include "SSLSessionFixture.h"
#include "ILoginReply.h"
#include "v4_error.h"
#include "Runtime/SessionWiring.h"

using namespace ipsectest;

// The longest wait of a re-authentication, in milliseconds; a test shortens it so that the
// time-out is reached quickly.
extern std::atomic<int> g_nIPSecReAuthWaitMs;

namespace {

// The session with its auth events recorded in order.
class EventRecordingIPSec : public IPSecAuthServer {
public:
    using IPSecAuthServer::IPSecAuthServer;
    // The lock is released before the base class runs, because handling one event can raise
    // further ones through this same override, and a std::mutex locked twice by one thread would
    // hang.
    int HandleAuthEvent(int event, const char* text) override
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_events.push_back(event);
        }
        return forward ? IPSecAuthServer::HandleAuthEvent(event, text) : 0;
    }
    bool Raised(int event)
    {
        std::vector<int> e = Events();
        return std::find(e.begin(), e.end(), event) != e.end();
    }
    // false: tunnel errors are recorded only, not handed to the client service.
    std::atomic<bool> forward{true};
    // Returns a copy, so a test can compare it while other threads go on recording.
    std::vector<int> Events()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    void ForgetEvents()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.clear();
    }

private:
    std::mutex m_lock;
    std::vector<int> m_events;
};

// The key is present and logged in.
class KeyReadyMethod : public IPSecAuthMethod {
public:
    using IPSecAuthMethod::IPSecAuthMethod;
    // Accepting the credential unchecked lets the login go on to the negotiation without a
    // hardware key.
    int VerifyCredential() override { return 0; }
};

struct AnswerRecorder : ILoginReply {
    int ResponseToUI(int code, const char* text) override
    {
        std::lock_guard<std::mutex> g(lock);
        // Stored as code, space, text. A success without text is therefore "0 " with the trailing
        // space, as the tests below expect.
        answers.push_back(std::to_string(code) + " " + (text ? text : ""));
        return 0;
    }
    std::vector<std::string> Answers()
    {
        std::lock_guard<std::mutex> g(lock);
        return answers;
    }
    std::mutex lock;
    std::vector<std::string> answers;
};

// Runs real sessions and the real driver against the scripted library in ike. The answer member
// receives what the waiting login command would be told, and pushes receives what goes to the
// desktop program.
class IPSecSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("QG_NS_MOUNT") == nullptr || getenv("QG_NS_NET") == nullptr)
            GTEST_SKIP() << "needs the private installation root and network";
        // Must come before a gateway is added: Gateway() casts to EventRecordingIPSec, which holds
        // only for sessions made by this maker.
        CAuthClientService::Instance()->SetAuthServerMaker(
            SVC_IPSEC, [](AuthServerInfo* i) { return new EventRecordingIPSec(i); });
        ike.natSocket = socket(AF_INET, SOCK_DGRAM, 0);
        UseModeConf();
    }
    void TearDown() override
    {
        // The driver is released while the sessions still exist, as it may hold notices and
        // tunnels that refer to them. InstallSessionKinds then replaces the recording maker for
        // later tests.
        IkeMgr::Inst()->Release();
        authtest::ResetGateways();
        InstallSessionKinds();
        if (ike.natSocket >= 0) close(ike.natSocket);
        pushes.Drain(TAC_UI_UPDATE_STATUS);
    }

    EventRecordingIPSec* Gateway(const std::string& id, const std::string& addr)
    {
        return static_cast<EventRecordingIPSec*>(AddIPSecGateway(id, {addr}));
    }

    // A certificate login with a waiting login command.
    int Login(IAuthServer* ps, int authType = 1)
    {
        // The credential is kept in a member because the method is built from its bare pointer,
        // which has to stay valid while the login is pending.
        m_cred = authtest::Credential("x", authType);
        m_method = std::make_shared<KeyReadyMethod>(m_cred.get());
        // With a reply object attached, the result of a negotiation that ends later is delivered
        // there.
        m_method->m_pReply = answer;
        return ps->Login(m_method);
    }

    // What the gateway's policies leave in the record of a mode-configuration login.
    static void PolicyArrived(IPSecAuthServer* ps, const std::string& net)
    {
        // A mode-configuration login has no remote networks until policies arrive. Without this
        // entry, IPSEC_I_SA_READY ends the login as one with an empty policy list.
        IPSecConfInfoPtr conf = ps->GetIPSecConfInfo();
        ASSERT_NE(nullptr, conf);
        _st_IPSecRmoteNet entry;
        entry.state = 1;
        entry.net = net;
        entry.name = "policy " + net;
        std::lock_guard<std::mutex> g(ipsecnets::Lock());  // as IKE's threads write it
        conf->mapRemoteNet[entry.name] = entry;
    }

    static void Notify(IPSecAuthServer* ps, int type, int code, const char* text = nullptr)
    {
        // Calls the session directly instead of going through the status queue, so the effects are
        // visible when this returns and no worker loop is needed.
        _IkeStateInfo info(ps, type, code, text);
        ps->OnNotify(&info);
    }

    std::string ErrorText(IAuthServer* ps)
    {
        char text[256];
        ps->getErrorInfo(text, sizeof(text));
        return text;
    }

    ScriptedIke ike;
    authtest::PushReceiver pushes;
    std::shared_ptr<AnswerRecorder> answer = std::make_shared<AnswerRecorder>();
    UserCredentialPTR m_cred;
    IAuthMethodPTR m_method;
};

// Login only starts the negotiation and answers V4_E_WOULD_BOLCK; the notice that the SAs are
// ready completes it. That notice raises the three events in this order, answers the waiting
// command once and clears the asynchronous-login flag.
TEST_F(IPSecSessionTest, LoginIsFinishedBySaReady)
{
    EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
    EXPECT_EQ(V4_E_WOULD_BOLCK, Login(ps));
    EXPECT_EQ(IKE_SV_INITING, ps->m_ServerIkeState.load());
    EXPECT_TRUE(answer->Answers().empty());
    EXPECT_EQ(1, ike.Count("start [[127.0.0.1||0.0.0.0/0]]"));
    // Events from the start of the login are dropped, so the list below holds only what the notice
    // caused.
    ps->ForgetEvents();
    PolicyArrived(ps, "10.1.0.0/16");
    Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_READY);
    EXPECT_EQ((std::vector<int>{AS_AUTH_SUCCESS, AS_POLICY_DONE, AS_LOGIN_SUCCESS}), ps->Events());
    EXPECT_EQ(std::vector<std::string>{"0 "}, answer->Answers());
    EXPECT_TRUE(ps->IsAuthed());
    EXPECT_FALSE(ps->IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN));
    // A later login of the same gateway is refused without events.
    ps->ForgetEvents();
    EXPECT_EQ(V4_E_QUILLGATE_HAS_LOGINED, ps->DoLogin(m_method));
    EXPECT_TRUE(ps->Events().empty());
}

// The library may report the SAs (or an error) before the start returns:
// the waiting command is answered all the same, and only once.
TEST_F(IPSecSessionTest, LoginEndedDuringTheStartIsAnswered)
{
    struct Case {
        const char* name;
        int type;
        int code;
        const char* answer;
    } cases[] = {
        {"SAs ready", IKE_STATE_EVENT, IPSEC_I_SA_READY, "0 "},
        {"IKE error", IKE_STATE_ERR, IKE_E_IKE_RETRANSMIT, "-208 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
        // A new recorder for each round, so the count of one answer is not disturbed by the round
        // before.
        answer = std::make_shared<AnswerRecorder>();
        // The script runs this inside the library's start call, so the notice reaches the session
        // before Login has returned.
        ike.onStart = [&](const std::string&) {
            PolicyArrived(ps, "10.1.0.0/16");
            Notify(ps, c.type, c.code, "[[127.0.0.1||]] early");
        };
        Login(ps);
        // The lambda refers to this round's session, which is gone after the reset below.
        ike.onStart = nullptr;
        std::vector<std::string> got = answer->Answers();
        ASSERT_EQ(1u, got.size());
        // Only the beginning is compared, because the error case goes on with a message after
        // "-208 ".
        EXPECT_EQ(0u, got[0].find(c.answer));
        // The session has let go of the reply object, so a later notice has nothing left to
        // answer.
        EXPECT_FALSE(m_method->m_pReply);
        IkeMgr::Inst()->Release();
        authtest::ResetGateways();
    }
}

// Both logins start normally and fail afterwards. In the first, the SAs are ready but no policy
// has arrived. In the second, the library reports an error.
TEST_F(IPSecSessionTest, LoginFailures)
{
    struct Case {
        const char* name;
        std::function<void(IPSecAuthServer*)> during;  // after the start
        int result;
        std::string text;
        int errorNo;
    } cases[] = {
        {"no remote network", [](IPSecAuthServer* ps) { Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_READY); },
         V4_E_IPSEC_POLICY_EMPTY, "gw-g:访问策略为空，退出登录！", -1},
        {"gateway refuses the certificate",
         [](IPSecAuthServer* ps) {
             Notify(ps, IKE_STATE_ERR, IKE_E_INVALID_CERTIFICATE, "[[127.0.0.1||]] refused");
             // The login has already ended with the first error. This second one must neither add
             // an answer nor replace the stored text and error number.
             Notify(ps, IKE_STATE_ERR, IKE_E_IKE_RETRANSMIT, "[[127.0.0.1||]] again");
         },
         V4_E_IPSEC_IKE_ERROR, "gw-g:网关验证用户证书失败，请检查证书是否失效或不在有效期！", IKE_E_INVALID_CERTIFICATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
        answer = std::make_shared<AnswerRecorder>();
        ASSERT_EQ(V4_E_WOULD_BOLCK, Login(ps));
        c.during(ps);
        std::vector<std::string> got = answer->Answers();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(std::to_string(c.result) + " " + c.text, got[0]);
        EXPECT_EQ(c.text, ErrorText(ps));
        // A failure the service finds itself leaves the error number at -1; a library error keeps
        // the library's code.
        EXPECT_EQ(c.errorNo, ps->getErrorNo());
        EXPECT_EQ(IKE_SV_NONE, ps->m_ServerIkeState.load());
        EXPECT_TRUE(ps->Raised(AS_LOGOUTED));
        // At least one stop is required; the clean-up may ask for more.
        EXPECT_GE(ike.Count("stop [[127.0.0.1||0.0.0.0/0]]"), 1);
        IkeMgr::Inst()->Release();
        authtest::ResetGateways();
    }
}

// These notices must leave a running negotiation alone: the state stays IKE_SV_INITING, no event
// is raised and the login command keeps waiting. Even IPSEC_I_SA_FAIL belongs to them.
TEST_F(IPSecSessionTest, NoticesThatChangeNothing)
{
    EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
    ASSERT_EQ(V4_E_WOULD_BOLCK, Login(ps));
    ps->ForgetEvents();
    // Information codes, initial contact during a login, and the service's quiet events.
    for (int code : {0, 5, 17, (int)IKE_E_NOTIFY_INITIAL_CONTACT}) Notify(ps, IKE_STATE_ERR, code, "[[127.0.0.1||]] x");
    for (int code : {(int)IPSEC_I_SA_COMPLETE, (int)IPSEC_I_SP_ADD, (int)IPSEC_I_SP_REMOVE, (int)IPSEC_I_SA_FAIL})
        Notify(ps, IKE_STATE_EVENT, code);
    EXPECT_EQ(IKE_SV_INITING, ps->m_ServerIkeState.load());
    EXPECT_TRUE(ps->Events().empty());
    EXPECT_TRUE(answer->Answers().empty());
    EXPECT_EQ(V4_E_PARAMETER_INVALID, ps->OnNotify(nullptr));
}

// Refusals known before the negotiation starts are returned by Login itself. A wrong
// authentication type is refused without a single library call.
TEST_F(IPSecSessionTest, SynchronousRefusals)
{
    EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
    EXPECT_EQ(V4_E_IPSEC_AUTHTYPE_ERROR, Login(ps, 2));
    EXPECT_EQ(v4_err_desp(V4_E_IPSEC_AUTHTYPE_ERROR), ErrorText(ps));
    EXPECT_TRUE(ike.Calls().empty());
    // Makes the scripted start fail, so the driver comes up but the tunnel does not.
    ike.startResult = -1;
    EXPECT_EQ(V4_E_IPSEC_STARTIKE_ERROR, Login(ps));
    // Answered by the command itself, not through the later answer.
    EXPECT_TRUE(answer->Answers().empty());
    EXPECT_FALSE(ps->IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN));
    // A session of another protocol is not started.
    KeyReadyMethod method(authtest::Credential("x", 1).get());
    // An SSL gateway is given to the IPSec method to show that the method checks the session's
    // protocol.
    authtest::AddGateway("ssl", SVC_SSL, {"127.0.0.1:443"});
    EXPECT_EQ(V4_E_IPSEC_NOT_IPSEC_SVR, method.DoAuth(CAuthClientService::Instance()->GetAuthServerByID("ssl")));
}

// Answers only for type 0, the encryption certificate, so that the signing certificate is the one
// the start-up lacks. The 8 bytes carry no terminator; the length goes out through len.
int EncryptionCertOnly(int type, char* buf, int* len)
{
    if (type != 0) return -1;
    memcpy(buf, "ENC-CERT", 8);
    *len = 8;
    return 0;
}

// The counterpart for type 1, the signing certificate, with 9 bytes.
int SigningCertOnly(int type, char* buf, int* len)
{
    if (type != 1) return -1;
    memcpy(buf, "SIGN-CERT", 9);
    *len = 9;
    return 0;
}

// A key without one of its certificates ends the start-up before the
// library is touched; log level 0 hands the library no debug file.
TEST_F(IPSecSessionTest, StartUpWithoutACertificateOrADebugFile)
{
    // The reader is replaced for the whole process, so the original is kept for the third case and
    // put back at the end.
    const IkeCertReader both = IkeCertSource();
    struct Case {
        const char* what;
        IkeCertReader certs;
        int level;
        int result;
        int state;
        std::vector<std::string> calls;
    } cases[] = {
        {"no encryption certificate", SigningCertOnly, 3, V4_E_IPSEC_SAVE_ENC_CERT_FAIL, IKE_SV_NONE, {}},
        {"no signing certificate", EncryptionCertOnly, 3, V4_E_IPSEC_SAVE_SIGN_CERT_FAIL, IKE_SV_NONE, {}},
        {"log level 0", both, 0, 0, IKE_SV_INITED, {"engine edue gtzfeep", "log", "init"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IkeCertSource() = c.certs;
        neb::CJsonObject level("{\"ike-config\": {\"ikeLogLevel\": " + std::to_string(c.level) + "}}");
        ASSERT_EQ(0, CIpsecConfigStorage::Instance()->UpdateDataJson(level, true));
        EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
        ASSERT_NE(nullptr, ps);
        // Init is called directly here, without a login, so the configuration it works from has to
        // be prepared first.
        ASSERT_EQ(0, IkeMgr::Inst()->UpdateIkeConfInfo(ps));
        // The script records calls across all rounds; remembering the count lets the test compare
        // only those made by this Init.
        const size_t before = ike.Calls().size();
        EXPECT_EQ(c.result, IkeMgr::Inst()->Init(ps));
        std::vector<std::string> calls = ike.Calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        // At level 0 the list goes from "log" straight to "init". At level 3 a "debug" call with
        // the file name stands between them, as StartUpOrderAndVerification shows.
        EXPECT_EQ(c.calls, calls);
        EXPECT_EQ(c.state, IkeMgr::Inst()->GetIkeState());
        IkeMgr::Inst()->Release();
        authtest::ResetGateways();
    }
    IkeCertSource() = both;
    // The log level lives in the process-wide storage, so it is set back to 3 for later tests.
    neb::CJsonObject defaults("{\"ike-config\": {\"ikeLogLevel\": 3}}");
    CIpsecConfigStorage::Instance()->UpdateDataJson(defaults, true);
}

// A start-up that fails after the library came up stops the library again.
TEST_F(IPSecSessionTest, FailedStartUpStopsTheLibrary)
{
    close(ike.natSocket);
    // Set to -1 so that TearDown does not close the descriptor a second time.
    ike.natSocket = -1;
    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunnelSocketShare = true;
    EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
    // The library's socket is not there, and creating one failed.
    errno = 0;
    // Replaces the library's entry with one that fails as if the process had run out of
    // descriptors.
    IkeModule().get_nat_socket = [] {
        errno = EMFILE;
        return -1;
    };
    EXPECT_EQ(V4_E_IPSEC_INIT_IKE_ERROR, Login(ps));
    EXPECT_EQ(IKE_SV_NONE, IkeMgr::Inst()->GetIkeState());
    // One "final" for the one "init": the failed start-up leaves no running library behind, and
    // the driver is back at IKE_SV_NONE.
    EXPECT_EQ(1, ike.Count("init"));
    EXPECT_EQ(1, ike.Count("final"));
}

TEST_F(IPSecSessionTest, StartUpOrderAndVerification)
{
    EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
    ASSERT_EQ(V4_E_WOULD_BOLCK, Login(ps));
    std::vector<std::string> calls = ike.Calls();
    // The engine and the log output are set before "init", and the tunnel is started only after
    // it.
    std::vector<std::string> expected = {"engine edue gtzfeep", "log", "debug 3 /opt/velmar/data/ike.log.txt", "init",
                                         "start [[127.0.0.1||0.0.0.0/0]]"};
    EXPECT_EQ(expected, calls);
    EXPECT_EQ(1, ike.verifyFlag);
    // The driver becomes IKE_SV_RUNNING only when it handles an IPSEC_I_SA_READY from its queue,
    // which has not happened here.
    EXPECT_EQ(IKE_SV_INITED, IkeMgr::Inst()->GetIkeState());
}

// Manual configuration: a second gateway logging in while the library runs
// gets its tunnels into the running library before they are started.
TEST_F(IPSecSessionTest, SecondManualGatewayIsHandedToTheRunningLibrary)
{
    UseManualConf({"10.1.0.0/16"});
    EventRecordingIPSec* first = Gateway("a", "127.0.0.7:500");
    EventRecordingIPSec* second = Gateway("b", "127.0.0.8:500");
    ASSERT_EQ(V4_E_WOULD_BOLCK, Login(first));
    ASSERT_EQ(V4_E_WOULD_BOLCK, Login(second));
    std::vector<std::string> calls = ike.Calls();
    // Position of the first such call in the list; a call that was not made counts as past the
    // end.
    auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    // Both logins share one library: the second gateway adds a "parse" call but no second "init".
    EXPECT_EQ(1, ike.Count("init"));
    ASSERT_EQ(1, ike.Count("parse"));
    EXPECT_LT(at("start [[127.0.0.7|10.1.0.0/16]]"), at("parse"));
    EXPECT_LT(at("parse"), at("start [[127.0.0.8|10.1.0.0/16]]"));
    // The configuration file has to contain the second gateway's tunnel too, with its lines ended
    // by CR and LF.
    std::string file = ReadWhole("/opt/velmar/etc/ike.cfg");
    EXPECT_NE(std::string::npos, file.find("    name [[127.0.0.8|10.1.0.0/16]]\r\n"));
}

// Goes through the states in which a negotiation can be ended: Cancel with nothing running, Cancel
// during a login, Logout, and a re-authentication that runs out of time or completes.
TEST_F(IPSecSessionTest, LogoutCancelAndReAuth)
{
    EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
    // Cancel outside a negotiation does nothing.
    EXPECT_EQ(0, ps->Cancel());
    EXPECT_EQ(0, ps->mCancelFlag.load());
    ASSERT_EQ(V4_E_WOULD_BOLCK, Login(ps));
    EXPECT_EQ(0, ps->Cancel());
    // Cancel stops the tunnel but leaves its flag set; only the Logout below clears it and returns
    // the session to IKE_SV_NONE.
    EXPECT_EQ(1, ps->mCancelFlag.load());
    EXPECT_EQ(1, ike.Count("stop [[127.0.0.1||0.0.0.0/0]]"));
    EXPECT_EQ(0, ps->Logout(false));
    EXPECT_EQ(0, ps->mCancelFlag.load());
    EXPECT_EQ(IKE_SV_NONE, ps->m_ServerIkeState.load());

    // A re-authentication whose negotiation never completes stops it.
    g_nIPSecReAuthWaitMs = 300;
    // No notice arrives, so ReAuth gives up after the 300 ms set above, answers V4_E_WOULD_BOLCK
    // and leaves neither a negotiation nor a retry mark behind.
    EXPECT_EQ(V4_E_WOULD_BOLCK, ps->ReAuth());
    EXPECT_EQ(IKE_SV_NONE, ps->m_ServerIkeState.load());
    EXPECT_FALSE(ps->mRetryAuth.load());
    // One that completes answers 0.
    ike.onStart = [&](const std::string&) {
        PolicyArrived(ps, "10.1.0.0/16");
        Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_READY);
    };
    // The script completes the negotiation during the start, so ReAuth finds the session logged in
    // and does not have to wait.
    EXPECT_EQ(0, ps->ReAuth());
    EXPECT_TRUE(ps->IsAuthed());
    // Puts the wait back to two minutes, since the variable is shared by all tests of the process.
    g_nIPSecReAuthWaitMs = 120000;
}

TEST_F(IPSecSessionTest, TunnelErrorsAfterLogin)
{
    EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
    ASSERT_EQ(V4_E_WOULD_BOLCK, Login(ps));
    PolicyArrived(ps, "10.1.0.0/16");
    Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_READY);
    ASSERT_TRUE(ps->IsAuthed());
    // Events are only recorded from here on. Handing on a tunnel error would log the gateway out
    // for re-login, and the next case would find no logged-in session.
    ps->forward = false;
    // Deleted child SAs, an unknown SPI and library code 10 are tolerated in an established
    // tunnel. A dead-peer report, an absent configuration and the service's own WIN_UNLOCK raise
    // AS_TUNNEL_ERROR.
    struct Case {
        int type;
        int code;
        bool tunnelError;
    } cases[] = {
        {IKE_STATE_ERR, IKE_E_NOTIFY_CHILD_DELETE, false}, {IKE_STATE_ERR, IKE_E_INVALID_SPI, false},
        {IKE_STATE_ERR, 10, false},                        {IKE_STATE_ERR, IKE_E_DPD_REQUEST, true},
        {IKE_STATE_ERR, IKE_E_NO_CFG_FOUND, true},         {IKE_STATE_EVENT, WIN_UNLOCK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ps->ForgetEvents();
        // Marks the session as logged in again for each case, whatever the case before left there.
        ps->m_nAuthEvent = AS_LOGIN_SUCCESS;
        Notify(ps, c.type, c.code, "[[127.0.0.1||]] x");
        EXPECT_EQ(c.tunnelError, ps->Raised(AS_TUNNEL_ERROR));
    }
}

TEST_F(IPSecSessionTest, StateCheckTimerAndTunnelState)
{
    EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
    ASSERT_EQ(V4_E_WOULD_BOLCK, Login(ps));
    // Not logged in: nothing to check.
    EXPECT_EQ(1, ps->CheckIkeState());
    PolicyArrived(ps, "10.1.0.0/16");
    Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_READY);
    // Only status 0 counts as a tunnel that is down. The other values, including the failed query
    // -1, are answered with 1, so a query error alone does not end a working session.
    struct Case {
        int status;
        int up;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {-1, 1}};
    for (const Case& c : cases) {
        ike.tunnelStatus["[[127.0.0.1||0.0.0.0/0]]"] = c.status;
        EXPECT_EQ(c.up, ps->CheckIkeState()) << c.status;
    }
}

}  // namespace

namespace {

// Adds a session that has already completed its login, for events that matter only afterwards.
class IPSecSessionEventsTest : public IPSecSessionTest {
protected:
    // A logged-in gateway whose tunnel errors are only recorded.
    EventRecordingIPSec* LoggedIn()
    {
        EventRecordingIPSec* ps = Gateway("g", "127.0.0.1:500");
        EXPECT_EQ(V4_E_WOULD_BOLCK, Login(ps));
        PolicyArrived(ps, "10.1.0.0/16");
        Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_READY);
        EXPECT_TRUE(ps->IsAuthed());
        ps->forward = false;
        // The events of the login itself are dropped, so a test sees only those it causes.
        ps->ForgetEvents();
        return ps;
    }
    // The notices the session queued for itself.
    std::vector<int> Queued()
    {
        std::vector<int> codes;
        // Reads the driver's queue directly through PopStatus, which also empties it; a second
        // call gives only what was queued in between.
        _IkeStateInfo info;
        while (IkeMgr::Inst()->PopStatus(&info) == 0) codes.push_back(info.iCode);
        return codes;
    }
};

TEST_F(IPSecSessionEventsTest, SystemEvents)
{
    // A gateway that was never logged in ignores the loss of the network; the logged-in one below
    // is suspended, and restarted through a tunnel error once the network is back.
    EventRecordingIPSec* idle = Gateway("idle", "127.0.0.3:500");
    idle->NotifyEvent(V4_DEVICE_NETWORK_OFF, nullptr);
    EXPECT_EQ(IKE_SV_NONE, idle->m_ServerIkeState.load());

    EventRecordingIPSec* ps = LoggedIn();
    ps->NotifyEvent(V4_DEVICE_NETWORK_OFF, nullptr);
    EXPECT_EQ(IKE_SV_SUSPEND, ps->m_ServerIkeState.load());
    ps->NotifyEvent(V4_DEVICE_NETWORK_ON, nullptr);
    EXPECT_EQ(std::vector<int>{AS_TUNNEL_ERROR}, ps->Events());

    // Empties the queue, so the first case does not see older notices.
    Queued();
    // A sleep of 1000 seconds restarts the tunnel even though its route is there. After 10 seconds
    // the route decides: if it is gone, the tunnel is restarted too.
    struct Case {
        const char* name;
        time_t slept;
        bool routesThere;
        bool restart;
    } cases[] = {
        {"slept past the dead-peer time-out", 1000, true, true},
        {"short sleep, routes in place", 10, true, false},
        {"short sleep, a route lost", 10, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system(c.routesThere ? "ip route replace 10.1.0.0/16 dev lo" : "ip route del 10.1.0.0/16 dev lo 2>/dev/null");
        // Dates the start of the sleep back by the case's length, so the test need not wait.
        CAuthServiceState::Instance()->UpdateOSHibernateBeginTime(time(nullptr) - c.slept);
        ps->NotifyEvent(V4_SYS_RESUME, nullptr);
        // The restart is requested by queueing one WIN_UNLOCK notice, not carried out inside
        // NotifyEvent.
        EXPECT_EQ(c.restart ? std::vector<int>{WIN_UNLOCK} : std::vector<int>{}, Queued());
    }
    system("ip route del 10.1.0.0/16 dev lo 2>/dev/null");
    // Moves the start of the sleep to the present, so that a later resume in this process is not
    // taken for a long one.
    CAuthServiceState::Instance()->UpdateOSHibernateBeginTime(time(nullptr));
}

TEST_F(IPSecSessionEventsTest, TimersOnTheEventLoop)
{
    // Declared first, so the loop is destroyed after everything else in this test; the timers fire
    // on its thread, which is why their effects are waited for.
    ssltest::WorkerLoop loop;
    EventRecordingIPSec* ps = LoggedIn();
    // One state check at a time.
    Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_EMPTY);
    // A second IPSEC_I_SA_EMPTY must find this timer and keep it; the same pointer afterwards
    // shows that no other was made.
    ep_event_st* check = ps->m_pSATimerEvent;
    EXPECT_NE(nullptr, check);
    Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_EMPTY);
    EXPECT_EQ(check, ps->m_pSATimerEvent);
    ps->DeleteSATimerEvent();
    EXPECT_EQ(nullptr, ps->m_pSATimerEvent);
    // The screen stays off past the timer: the tunnel is restarted.
    CAutoAuthTrigger::Instance()->WakeThread(1);  // screen off
    ps->ScreenOffTimer(0, 20000);
    EXPECT_TRUE(authtest::WaitUntil([&] { return ps->Raised(AS_TUNNEL_ERROR); }));
    // After firing, the timer has to clear its own pointer, or a later ScreenOffTimer would find a
    // stale event.
    EXPECT_TRUE(authtest::WaitUntil([&] { return ps->m_pScreenOffTimerEvent == nullptr; }));
    // The screen came on: the timer is gone.
    ps->ScreenOffTimer(60, 0);
    EXPECT_NE(nullptr, ps->m_pScreenOffTimerEvent);
    ps->ScreenOnTimer();
    EXPECT_EQ(nullptr, ps->m_pScreenOffTimerEvent);
    CAutoAuthTrigger::Instance()->WakeThread(2);  // screen on
    // The driver lets go of its events before their loop goes.
    IkeMgr::Inst()->Release();
}

// A tunnel error after login is the client service's -582: the gateway is
// logged out for re-login without a forced-offline event or notice, the
// desktop program sees it logging out and waiting, and the automatic
// re-login negotiates again.
TEST_F(IPSecSessionEventsTest, TunnelErrorHandsTheGatewayToAutomaticReLogin)
{
    EventRecordingIPSec* ps = LoggedIn();
    // Switched on again after LoggedIn() turned it off, because this test needs the client service
    // to act on the tunnel error.
    ps->forward = true;
    // Removes the status pushes of the first login. The loop below stops at the first one that
    // reports a login and would otherwise end too early.
    pushes.Drain(TAC_UI_UPDATE_STATUS);
    // The gateway answers the re-login's negotiation.
    ike.onStart = [&](const std::string&) {
        // The automatic re-login starts the tunnel again, and the script completes that
        // negotiation at once.
        PolicyArrived(ps, "10.1.0.0/16");
        Notify(ps, IKE_STATE_EVENT, IPSEC_I_SA_READY);
    };
    Notify(ps, IKE_STATE_ERR, IKE_E_DPD_REQUEST, "[[127.0.0.1||]] peer gone");

    std::vector<std::string> status;
    bool notice = false;
    authtest::Push p;
    while (pushes.Next(p)) {
        // Checked before the filter on the next line, which skips pushes that are not status
        // updates.
        notice |= p.code == TAC_SERV_NOTIFY_MESSAGE;
        if (p.code != TAC_UI_UPDATE_STATUS) continue;
        status.push_back(p.text);
        if (p.text.find("\"authevent\":\"0\"") != std::string::npos) break;  // logged in again
    }
    ike.onStart = nullptr;
    EXPECT_TRUE(authtest::WaitUntil([&] { return ps->IsAuthed(); }));
    std::vector<int> events = ps->Events();
    // The whole sequence is compared, so an additional event, such as a forced offline between the
    // error and the re-login, would fail the test.
    std::vector<int> expected = {AS_TUNNEL_ERROR, AS_LOGOUTING,    AS_AUTO_REAUTH, AS_AUTH_SUCCESS,
                                 AS_POLICY_DONE,  AS_LOGIN_SUCCESS};
    EXPECT_EQ(expected, events);
    EXPECT_FALSE(notice);
    std::string joined;
    for (const std::string& t : status) joined += t + "\n";
    EXPECT_EQ(std::string::npos, joined.find("隧道重连失败")) << joined;
    EXPECT_NE(std::string::npos, joined.find("\"authevent\":\"16\"")) << joined;
    EXPECT_NE(std::string::npos, joined.find("\"authevent\":\"11\"")) << joined;
    // One stop for the broken tunnel and two starts: the first login and the automatic one. A
    // further pair would mean that the re-login ran more than once.
    EXPECT_EQ(1, ike.Count("stop [[127.0.0.1||0.0.0.0/0]]"));
    EXPECT_EQ(2, ike.Count("start [[127.0.0.1||0.0.0.0/0]]"));
    // Done with once the re-login has returned.
    EXPECT_TRUE(authtest::WaitUntil([&] { return !CAutoAuthTrigger::Instance()->IsServerInReAuthList(ps); }));
}

}  // namespace

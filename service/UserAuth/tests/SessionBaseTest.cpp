// The gateway session base: the event state machine, the status it moves,
// login and logout sequences, flags and counters.
#include <gtest/gtest.h>

#include "AuthTestKit.h"
#include "v4_error.h"

using namespace authtest;

namespace {

// Each test sets up a FakeSession by hand or through its public calls, then checks two independent
// traces: the events the session handled and the status pushes caught by the receiver. The work
// mode lives in a process-wide instance, so it is put back to normal before every test.
class SessionBaseTest : public ::testing::Test {
protected:
    void SetUp() override { CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_NORMAL); }

    PushReceiver pushes;
    FakeSessions fakes;
    AuthServerInfo info;
};

// Pulls the event number out of each pushed text. The search key is 13 characters long, so the
// value starts at at + 13 and runs to the next quote: "authevent":"16" yields 16. Texts without
// the key are skipped, so the result can be shorter than the input.
std::vector<std::string> Events(const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    for (const std::string& t : texts) {
        size_t at = t.find("\"authevent\":\"");
        if (at != std::string::npos) out.push_back(t.substr(at + 13, t.find('"', at + 13) - at - 13));
    }
    return out;
}

TEST_F(SessionBaseTest, EventsMoveStatusAsTheTableSays)
{
    struct Row {
        int startStatus;
        int event;
        int status;
        bool logouting;
    } rows[] = {
        {0, AS_AUTHING, 2, false},     {2, AS_LOGIN_SUCCESS, 1, false}, {1, AS_AUTH_FAIL, 0, false},
        {0, AS_AUTO_REAUTH, 2, false}, {1, AS_LOGOUTING, 1, true},      {1, AS_DOWNLOAD_POLICY, 1, false},
    };
    // A new session for each row keeps one row's last event from making the next row's event a
    // repeat. The status is set directly, so a row needs no earlier events to reach its start.
    for (const Row& r : rows) {
        FakeSession s(&info);
        s.m_AuthStatus = r.startStatus;
        s.UpdateAuthEvent(r.event, "x");
        EXPECT_EQ(r.status, s.GetAuthStatus()) << "event " << r.event;
        EXPECT_EQ(r.logouting, s.IsLogouting()) << "event " << r.event;
        EXPECT_EQ(r.event, s.GetCurAuthEvent());
    }
    pushes.Drain(TAC_UI_UPDATE_STATUS);
}

TEST_F(SessionBaseTest, RepeatedEventIsAnnouncedOnce)
{
    FakeSession s(&info);
    s.UpdateAuthEvent(AS_DOWNLOAD_POLICY, "a");
    // Only the text differs here, and that does not make it a new event: it is neither handled nor
    // pushed.
    s.UpdateAuthEvent(AS_DOWNLOAD_POLICY, "b");
    EXPECT_EQ(std::vector<int>{AS_DOWNLOAD_POLICY}, s.HandledEvents());
    EXPECT_EQ(1u, pushes.Drain(TAC_UI_UPDATE_STATUS).size());
}

TEST_F(SessionBaseTest, LogoutSequencesAndStatus)
{
    for (bool retry : {false, true}) {
        FakeSession s(&info);
        // Status and event are both set by hand, so the logout starts as it would after a finished
        // login.
        s.m_AuthStatus = E_SVR_AS_AUTHED;
        s.m_nAuthEvent = AS_LOGIN_SUCCESS;
        EXPECT_EQ(0, s.Logout(retry));
        // Without a retry the session ends with 25 (AS_LOGOUTED) and -1 (AS_IDLE),
        // unauthenticated. With one it stops at 11 and stays in the authenticating status, ready
        // for the next login.
        std::vector<std::string> expected = retry ? std::vector<std::string>{"16", "11"}
                                                  : std::vector<std::string>{"16", "25", "-1"};
        EXPECT_EQ(expected, Events(pushes.Drain(TAC_UI_UPDATE_STATUS))) << "retry " << retry;
        EXPECT_EQ(retry ? E_SVR_AS_AUTHING : E_SVR_AS_UNAUTHED, s.GetAuthStatus());
        EXPECT_FALSE(s.IsLogouting());
        EXPECT_EQ(1, s.m_nLogouts.load());
    }
}

TEST_F(SessionBaseTest, LoginRaisesAuthingOnceAndKeepsAsyncFlag)
{
    FakeSession s(&info);
    // With this event already current, the one Login raises is a repeat, so no event is handled at
    // all. The would-block result comes back unchanged, raises no success, and leaves the
    // asynchronous flag set.
    s.m_nAuthEvent = AS_AUTHING;
    s.m_nLoginResult = V4_E_WOULD_BOLCK;
    IAuthMethodPTR method = std::make_shared<CPwdAuthMethod>(nullptr);
    EXPECT_EQ(V4_E_WOULD_BOLCK, s.Login(method));
    EXPECT_TRUE(s.HandledEvents().empty());
    EXPECT_TRUE(s.IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN));

    // This session starts without the preset event, so both events are handled, and a login that
    // finishes at once leaves the flag clear.
    FakeSession ok(&info);
    EXPECT_EQ(0, ok.Login(method));
    EXPECT_EQ((std::vector<int>{AS_AUTHING, AS_LOGIN_SUCCESS}), ok.HandledEvents());
    EXPECT_TRUE(ok.IsAuthed());
    EXPECT_NE(0, ok.GetLoginTime());
    EXPECT_FALSE(ok.IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN));
    ok.Logout(false);
    pushes.Drain(TAC_UI_UPDATE_STATUS);
}

// Two logins of one gateway that reach the session together: the one that
// waited for the session finds it logged in and leaves it so, announcing
// nothing and running no second login.
TEST_F(SessionBaseTest, LoginOfALoggedInSessionIsRefusedAndKeepsItsState)
{
    FakeSession s(&info);
    IAuthMethodPTR method = std::make_shared<CPwdAuthMethod>(nullptr);
    ASSERT_EQ(0, s.Login(method));
    // Empties the first login's pushes, so that the later empty check speaks for the second login
    // alone.
    pushes.Drain(TAC_UI_UPDATE_STATUS);
    EXPECT_EQ(V4_E_QUILLGATE_HAS_LOGINED, s.Login(method));
    EXPECT_EQ(E_SVR_AS_AUTHED, s.GetAuthStatus());
    EXPECT_EQ((std::vector<int>{AS_AUTHING, AS_LOGIN_SUCCESS}), s.HandledEvents());
    EXPECT_TRUE(pushes.Drain(TAC_UI_UPDATE_STATUS).empty());
    char text[256] = {0};
    s.getErrorInfo(text, sizeof(text));
    EXPECT_EQ(s.tostring() + " 已认证成功", text);
    s.Logout(false);
    pushes.Drain(TAC_UI_UPDATE_STATUS);
}

TEST_F(SessionBaseTest, QueriesAndAccessors)
{
    FakeSession s(&info);
    s.SetAuthType(3);
    s.SetAuthMethod(std::make_shared<CCertAuthMethod>(nullptr));
    EXPECT_EQ(3, s.GetAuthType());
    // The type set above is reported only until the session is authenticated; from then on the
    // answer is 1, without another SetAuthType.
    s.m_AuthStatus = E_SVR_AS_AUTHED;
    EXPECT_EQ(1, s.GetAuthType());

    const std::pair<int, const char*> status[] = {{0, "Idle"}, {1, "Authed"}, {2, "Authing"}, {3, "UnknownStatus"}};
    for (const auto& st : status) {
        s.m_AuthStatus = st.first;
        EXPECT_EQ(st.second, s.server_status());
    }

    // A session without server information must answer queries with zero or empty values instead
    // of reading through the null pointer.
    FakeSession bare(nullptr);
    EXPECT_EQ(0, bare.GetProtocolType());
    EXPECT_EQ("", bare.server_name());
    EXPECT_EQ("", bare.server_id());
    EXPECT_FALSE(bare.GetCurServer());
    EXPECT_EQ(-1, bare.AddServerAddrHostRoute());
    // The flag is enough for success although there is still no server, so it has to be tested
    // before the server is looked up.
    bare.SetFlag(AUTHSERVER_FLAG_HOST_ROUTE_ADDED);
    EXPECT_EQ(0, bare.AddServerAddrHostRoute());

    // Longer names are cut to 255 characters, not refused.
    std::string longName(300, 'n');
    s.setUserName(longName.c_str());
    EXPECT_EQ(255u, s.getUserName().size());
    s.setErrorInfo("boom", -7);
    char err[8];
    s.getErrorInfo(err, sizeof(err));
    EXPECT_STREQ("boom", err);
    EXPECT_EQ(-7, s.getErrorNo());
}

TEST_F(SessionBaseTest, TrafficAmountsAreSignedSixteenBit)
{
    FakeSession s(&info);
    // 30720 lies below the signed 16-bit limit of 32767, so it counts as positive: 30720 + 100 =
    // 30820. Tunnel amounts go to their own pair of totals.
    s.UpdateProxyTraffic(30720, 0);
    s.UpdateProxyTraffic(100, 5);
    s.UpdateTunnelTraffic(1, 2);
    uint64_t send = 0, recv = 0;
    s.GetProxyTraffic(send, recv);
    EXPECT_EQ(30820u, send);
    EXPECT_EQ(5u, recv);
    s.GetTunnelTraffic(send, recv);
    EXPECT_EQ(1u, send);
    EXPECT_EQ(2u, recv);
    s.TrafficStatisClear();
    s.GetProxyTraffic(send, recv);
    EXPECT_EQ(0u, send + recv);
}

}  // namespace

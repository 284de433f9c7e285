// Work modes and the network rules of each: switching and saving the mode,
// the device-control order, the network controller's gate and permits,
// gateway mode and the name tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "AuthTestKit.h"
#include "NetController.h"
#include "tnfe.h"

using namespace authtest;

namespace {

class WorkModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir("/opt/velmar/bin", 0755);
        mkdir("/opt/velmar/etc", 0755);
        state->SetCurWorkMode(QG_WM_NORMAL);
        TnfeStandInReset();
    }
    void TearDown() override
    {
        unlink(QG_WORK_MODE_FILE);
        CAuthServiceState::m_bEnableGatewayMode = false;
        pushes.Drain(TAC_UI_WORK_MODE);
    }

    CAuthServiceState* state = CAuthServiceState::Instance();
    PushReceiver pushes;
    FakeSessions fakes;
};

TEST_F(WorkModeTest, SwitchingTable)
{
    struct Row {
        int from;
        int to;
        bool force;
        int ret;
        int after;
        bool filterTouched;
    } rows[] = {
        {QG_WM_ISOLATION, QG_WM_NORMAL, false, 0, QG_WM_ISOLATION, false},
        {QG_WM_NORMAL, 3, false, -1, QG_WM_NORMAL, false},
        {QG_WM_NORMAL, QG_WM_NORMAL, false, 0, QG_WM_NORMAL, false},
        {QG_WM_NORMAL, QG_WM_STRENGTHEN, false, 0, QG_WM_STRENGTHEN, true},
        {QG_WM_STRENGTHEN, QG_WM_STRENGTHEN, true, 0, QG_WM_STRENGTHEN, true},
        {QG_WM_STRENGTHEN, QG_WM_NORMAL, false, 0, QG_WM_NORMAL, true},
        {QG_WM_NORMAL, QG_WM_ISOLATION, false, 0, QG_WM_ISOLATION, true},
    };
    for (const Row& r : rows) {
        state->SetCurWorkMode(r.from);
        TnfeStandInReset();
        EXPECT_EQ(r.ret, state->SwitchWorkMode(r.to, r.force)) << r.from << "->" << r.to;
        EXPECT_EQ(r.after, state->GetCurWorkMode()) << r.from << "->" << r.to;
        EXPECT_EQ(r.filterTouched, !TnfeStandInCalls().empty()) << r.from << "->" << r.to;
    }
}

TEST_F(WorkModeTest, SavedModeIsReadBackAndADamagedFileIsolates)
{
    state->SetCurWorkMode(QG_WM_NORMAL);
    ASSERT_EQ(0, state->SwitchWorkMode(QG_WM_ISOLATION, false));
    state->SetCurWorkMode(QG_WM_NORMAL);
    EXPECT_EQ(0, state->InitWorkMode());
    EXPECT_EQ(QG_WM_ISOLATION, state->GetCurWorkMode());

    std::ofstream(QG_WORK_MODE_FILE, std::ios::trunc) << "damaged";
    state->SetCurWorkMode(QG_WM_NORMAL);
    state->InitWorkMode();
    EXPECT_TRUE(state->IsWorkModeNetIsolation());
    std::ifstream in(QG_WORK_MODE_FILE);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("damaged", content);
}

TEST_F(WorkModeTest, IsolationClosesBeforeItPermits)
{
    AddGateway("cfg", SVC_SSL, {"127.0.0.7:443", "127.0.0.8:443"});
    state->SetCurWorkMode(QG_WM_ISOLATION);
    CDevCtl::SwitchToIsolateMode();
    std::vector<std::string> expected = {
        "Finish",
        "Init",
        "DisableNetWork",
        "PermitDNS",
        "Init",
        "AddNetRule 127.0.0.7 255.255.255.255 0-0 v4",
        "AddNetRule 127.0.0.8 255.255.255.255 0-0 v4",
    };
    EXPECT_EQ(expected, TnfeStandInCalls());

    // Closing twice leaves the same rules as once.
    TnfeStandInReset();
    CDevCtl::CloseDevAccess();
    std::vector<std::string> once = TnfeStandInCalls();
    TnfeStandInReset();
    CDevCtl::CloseDevAccess();
    CDevCtl::CloseDevAccess();
    std::vector<std::string> twice = TnfeStandInCalls();
    EXPECT_EQ(std::vector<std::string>(twice.end() - once.size(), twice.end()), once);
    EXPECT_TRUE(CDevCtl::CheckRunMode());
    state->SetCurWorkMode(QG_WM_NORMAL);
    EXPECT_FALSE(CDevCtl::CheckRunMode());
}

TEST_F(WorkModeTest, NetControllerTouchesNothingInNormalMode)
{
    AddGateway("cfg", SVC_SSL, {"127.0.0.7:443"});
    IAuthServer* ps = CAuthClientService::Instance()->GetAuthServerByID("cfg");
    state->SetCurWorkMode(QG_WM_NORMAL);
    CNetController::CloseInternet();
    CNetController::OpenInternet();
    CNetController::VpnServerPermited(ps);
    CNetController::PermitAllServers();
    CNetController::PermiteConfigServers();
    CNetController::UpgradeUrlPermited("http://127.0.0.1/update");
    EXPECT_TRUE(TnfeStandInCalls().empty());
    EXPECT_EQ(-1, CNetController::Init());
    EXPECT_EQ(0, CNetController::AppProxyPermited(ps));
    EXPECT_EQ(0, CNetController::ControlInterfaceTraffic(3, true));
}

TEST_F(WorkModeTest, PermitsInEnhancedMode)
{
    state->SetCurWorkMode(QG_WM_STRENGTHEN);
    struct Row {
        const char* url;
        int ret;
        std::vector<std::string> calls;
    } rows[] = {
        {"", 0, {}},
        {"http://127.0.0.3/pkg", 0, {"Init", "AddNetRule 127.0.0.3 255.255.255.255 80-80 v4"}},
        {"https://127.0.0.3/pkg", 0, {"Init", "AddNetRule 127.0.0.3 255.255.255.255 443-443 v4"}},
        {"127.0.0.3:8080/x", 0, {"Init", "AddNetRule 127.0.0.3 255.255.255.255 8080-8080 v4"}},
    };
    for (const Row& r : rows) {
        TnfeStandInReset();
        EXPECT_EQ(r.ret, CNetController::UpgradeUrlPermited(r.url)) << r.url;
        EXPECT_EQ(r.calls, TnfeStandInCalls()) << r.url;
    }

    // No sessions, no permits; then one permit per address; a repeated
    // permit is refused by the filter and the controller goes on.
    TnfeStandInReset();
    CNetController::PermitAllServers();
    EXPECT_TRUE(TnfeStandInCalls().empty());
    AddGateway("two", SVC_SSL, {"127.0.0.5:1", "127.0.0.6:1"});
    IAuthServer* ps = CAuthClientService::Instance()->GetAuthServerByID("two");
    EXPECT_EQ(0, CNetController::VpnServerPermited(ps));
    EXPECT_EQ(0, CNetController::VpnServerPermited(ps));
    std::vector<std::string> expected = {"Init", "AddNetRule 127.0.0.5 255.255.255.255 0-0 v4",
                                         "AddNetRule 127.0.0.6 255.255.255.255 0-0 v4"};
    std::vector<std::string> calls = TnfeStandInCalls();
    ASSERT_EQ(6u, calls.size());
    EXPECT_EQ(expected, std::vector<std::string>(calls.begin(), calls.begin() + 3));
}

TEST_F(WorkModeTest, GatewayMode)
{
    state->SetCurWorkMode(QG_WM_NORMAL);
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(true));
    EXPECT_TRUE(CAuthServiceState::IsEanbleGatewayMode());
    EXPECT_TRUE(TnfeStandInCalls().empty());
    EXPECT_EQ(-1, CAuthServiceState::SetGatewayMode(true));
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(false));
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(false));

    // Cancelling it in enhanced mode re-applies the mode and tells the
    // desktop program.
    state->SetCurWorkMode(QG_WM_STRENGTHEN);
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(true));
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(false));
    EXPECT_EQ(std::vector<std::string>{"{\"workMode\":1}"}, pushes.Drain(TAC_UI_WORK_MODE));
}

TEST_F(WorkModeTest, LastLogoutAndStopLeaveEnhancedMode)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    IAuthServer* a = CAuthClientService::Instance()->GetAuthServerByID("a");
    IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
    state->SetCurWorkMode(QG_WM_STRENGTHEN);
    ASSERT_EQ(0, a->Login(m));
    a->Logout(false);
    EXPECT_EQ(QG_WM_NORMAL, state->GetCurWorkMode());
    EXPECT_EQ(std::vector<std::string>{"{\"workMode\":0}"}, pushes.Drain(TAC_UI_WORK_MODE));

    state->SetCurWorkMode(QG_WM_STRENGTHEN);
    CAuthClientService::Instance()->Stop();
    EXPECT_EQ(QG_WM_NORMAL, state->GetCurWorkMode());
}

TEST_F(WorkModeTest, CancelFlagCountersAndNames)
{
    char err[64] = {0};
    state->SetCancel(false);
    EXPECT_FALSE(state->CheckState(err, sizeof(err)));
    state->SetCancel(true);
    EXPECT_TRUE(state->CheckState(nullptr, 0));
    EXPECT_TRUE(state->CheckState(err, sizeof(err)));
    EXPECT_STREQ("auth canceled,[AS_IDLE]", err);
    state->SetCancel(false);

    state->TrafficStatisClear();
    state->UpdateProxyTraffic(30720, 0);
    state->UpdateProxyTraffic(-1, 0);
    uint64_t send = 0, recv = 0;
    state->GetProxyTraffic(send, recv);
    EXPECT_EQ(30719u, send);

    EXPECT_EQ("AUTH_CERTIFICATE", StrAuthType(16));
    EXPECT_EQ("AUTH_UNKNOWN", StrAuthType(7));
    EXPECT_EQ("", StrAuthEvent(26));
    EXPECT_EQ("AS_LOGOUTED", StrAuthEvent(25));
    EXPECT_EQ("AS_IDLE", StrAuthEvent(-1));
    EXPECT_EQ("TVN_CERT_MANAGER", StrAuthProtoCol(4));
    EXPECT_EQ("PROTOCOL_UNKNOWN", StrAuthProtoCol(5));
    EXPECT_EQ("Unknown Event", StrDeviceSysEvent(13));
    EXPECT_EQ("Network On Event ", StrDeviceSysEvent(3));
}

}  // namespace

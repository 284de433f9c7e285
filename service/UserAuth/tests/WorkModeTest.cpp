// Work modes and the network rules of each: switching and saving the mode,
// the device-control order, the network controller's gate and permits,
// gateway mode and the name tables.
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "AuthTestKit.h"
#include "FilterProbe.h"
#include "NetController.h"
#include "Runtime/SessionWiring.h"
#include "TerminalCfgNodes.h"
#include "TerminalPolicyHooks.h"
#include "tnfe.h"

using namespace authtest;

namespace {

using Rules = std::vector<std::string>;

const char* kVirtualDir = "/sys/devices/virtual/net";

// A rule of no one's making: any flush of the chain takes it away.
const Rules kForeign = {"-A OUTPUT -d 192.0.2.1/32 -j REJECT --reject-with icmp-port-unreachable"};

// The cut with the name server permitted, veth0 being the one physical
// interface.
const Rules kCut = {
    "-A OUTPUT -d 10.9.0.53/32 -p udp -m multiport --dports 53 -j ACCEPT",
    "-A OUTPUT -d 10.9.0.53/32 -p tcp -m multiport --dports 53 -j ACCEPT",
    "-A OUTPUT -p udp -m udp --dport 67 -j ACCEPT",
    "-A OUTPUT -d 127.0.0.1/32 -j ACCEPT",
    "-A OUTPUT -o veth0 -j DROP",
};
const Rules kCut6 = {"-A OUTPUT -d ::1/128 -j ACCEPT", "-A OUTPUT -o veth0 -j DROP"};

// The two permits of an address (newest first), on a port or all ports.
Rules Permit(const std::string& ip, int port = 0)
{
    std::string ports = port == 0 ? "" : " -m multiport --dports " + std::to_string(port);
    return {"-A OUTPUT -d " + ip + "/32 -p udp" + ports + " -j ACCEPT",
            "-A OUTPUT -d " + ip + "/32 -p tcp" + ports + " -j ACCEPT"};
}

Rules Join(std::initializer_list<Rules> parts)
{
    Rules all;
    for (const Rules& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Rules Output() { return ChainRules("iptables"); }
Rules Output6() { return ChainRules("ip6tables"); }

// The filter as a fresh service finds it: no permits of ours, the chains
// open, the library not initialised.
void ResetFilter()
{
    TNFE_Init();
    TNFE_CleanNetRule();
    TNFE_EnableNetWork();
    TNFE_Finish();
}

void AddForeignRule()
{
    ASSERT_TRUE(RunProgram({"iptables", "-t", "filter", "-w", "-A", "OUTPUT", "-d", "192.0.2.1", "-j", "REJECT"}));
    ASSERT_EQ(kForeign, Output());
}

// In the test's own namespaces: veth0 is the physical interface the cut
// closes (a tmpfs over the virtual-device folder lists lo and veth1 there),
// and the resolver file names one name server.
class WorkModeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The namespaces outlive a repeat of the suite in the same process.
        static bool s_ready = false;
        if (s_ready || !qg_testing::InMountSandbox() || !qg_testing::InNetSandbox()) return;
        ASSERT_EQ(0, mount("qgtest", kVirtualDir, "tmpfs", 0, nullptr));
        mkdir((std::string(kVirtualDir) + "/lo").c_str(), 0755);
        mkdir((std::string(kVirtualDir) + "/veth1").c_str(), 0755);
        ASSERT_TRUE(RunProgram({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}));
        std::ofstream("/opt/velmar/resolv.conf", std::ios::trunc) << "search test\nnameserver 10.9.0.53\n";
        ASSERT_EQ(0, mount("/opt/velmar/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr));
        s_ready = true;
    }

    void SetUp() override
    {
        QG_REQUIRE_MOUNT_SANDBOX();
        QG_REQUIRE_NET_SANDBOX();
        mkdir("/opt/velmar/bin", 0755);
        mkdir("/opt/velmar/etc", 0755);
        state->SetCurWorkMode(QG_WM_NORMAL);
        ResetFilter();
        ASSERT_EQ(Rules{}, Output());
        ASSERT_EQ(Rules{}, Output6());
    }
    void TearDown() override
    {
        unlink(QG_WORK_MODE_FILE);
        CAuthServiceState::m_bEnableGatewayMode = false;
        pushes.Drain(TAC_UI_WORK_MODE);
        CControlCfg::Instance()->nWorkMode = 0;
        InstallSessionHooks();
    }

    CAuthServiceState* state = CAuthServiceState::Instance();
    PushReceiver pushes;
    FakeSessions fakes;
};

TEST_F(WorkModeTest, SwitchingTable)
{
    // Each switch starts from a foreign rule: left alone, flushed (open) or
    // replaced by the cut.
    enum EFilter { kUntouched, kOpen, kClosed };
    struct Row {
        int from;
        int to;
        bool force;
        int ret;
        int after;
        EFilter filter;
    } rows[] = {
        {QG_WM_ISOLATION, QG_WM_NORMAL, false, 0, QG_WM_ISOLATION, kUntouched},
        {QG_WM_NORMAL, 3, false, -1, QG_WM_NORMAL, kUntouched},
        {QG_WM_NORMAL, QG_WM_NORMAL, false, 0, QG_WM_NORMAL, kUntouched},
        {QG_WM_NORMAL, QG_WM_STRENGTHEN, false, 0, QG_WM_STRENGTHEN, kClosed},
        {QG_WM_STRENGTHEN, QG_WM_STRENGTHEN, true, 0, QG_WM_STRENGTHEN, kClosed},
        {QG_WM_STRENGTHEN, QG_WM_NORMAL, false, 0, QG_WM_NORMAL, kOpen},
        {QG_WM_NORMAL, QG_WM_ISOLATION, false, 0, QG_WM_ISOLATION, kClosed},
    };
    const Rules expected[] = {kForeign, {}, kCut};
    for (const Row& r : rows) {
        state->SetCurWorkMode(r.from);
        ResetFilter();
        AddForeignRule();
        EXPECT_EQ(r.ret, state->SwitchWorkMode(r.to, r.force)) << r.from << "->" << r.to;
        EXPECT_EQ(r.after, state->GetCurWorkMode()) << r.from << "->" << r.to;
        EXPECT_EQ(expected[r.filter], Output()) << r.from << "->" << r.to;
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
    // Permits made before the cut would be flushed by it: only the gateway
    // addresses and the name server stay open, above the drop.
    AddGateway("cfg", SVC_SSL, {"127.0.0.7:443", "127.0.0.8:443"});
    state->SetCurWorkMode(QG_WM_ISOLATION);
    AddForeignRule();
    CDevCtl::SwitchToIsolateMode();
    const Rules closed = Join({Permit("127.0.0.8"), Permit("127.0.0.7"), kCut});
    EXPECT_EQ(closed, Output());
    EXPECT_EQ(kCut6, Output6());

    // Closing again, and twice, leaves the same rules as once.
    CDevCtl::CloseDevAccess();
    EXPECT_EQ(closed, Output());
    CDevCtl::CloseDevAccess();
    EXPECT_EQ(closed, Output());
    EXPECT_EQ(kCut6, Output6());
    EXPECT_TRUE(CDevCtl::CheckRunMode());
    state->SetCurWorkMode(QG_WM_NORMAL);
    EXPECT_FALSE(CDevCtl::CheckRunMode());
}

TEST_F(WorkModeTest, IsolationPermitsEachConfiguredAddressOnceInListOrder)
{
    struct Row {
        const char* what;
        std::vector<std::vector<std::string>> gateways;
        Rules permits;
    } rows[] = {
        {"an address shared by gateways",
         {{"127.0.0.7:443", "127.0.0.8:443"}, {"127.0.0.8:8443"}, {"127.0.0.7:443"}},
         Join({Permit("127.0.0.8"), Permit("127.0.0.7")})},
        {"a name and the address it stands for",
         {{"localhost:443"}, {"127.0.0.1:443"}, {"127.0.0.9:443"}},
         Join({Permit("127.0.0.9"), Permit("127.0.0.1")})},
        {"a name that does not resolve is permitted as written",
         {{"127.0.0.5:443"}, {"no-such-host.invalid:443"}},
         Permit("127.0.0.5")},
    };
    state->SetCurWorkMode(QG_WM_ISOLATION);
    for (const Row& r : rows) {
        ResetGateways();
        ResetFilter();
        int n = 0;
        for (const auto& addrs : r.gateways) AddGateway("g" + std::to_string(n++), SVC_SSL, addrs);
        CDevCtl::CloseDevAccess();
        EXPECT_EQ(Join({r.permits, kCut}), Output()) << r.what;
    }
}

TEST_F(WorkModeTest, NetControllerTouchesNothingInNormalMode)
{
    AddGateway("cfg", SVC_SSL, {"127.0.0.7:443"});
    IAuthServer* ps = CAuthClientService::Instance()->GetAuthServerByID("cfg");
    state->SetCurWorkMode(QG_WM_NORMAL);
    AddForeignRule();
    const std::string before = RuleSnapshot();
    CNetController::CloseInternet();
    CNetController::OpenInternet();
    CNetController::VpnServerPermited(ps);
    CNetController::PermitAllServers();
    CNetController::PermiteConfigServers();
    CNetController::UpgradeUrlPermited("http://127.0.0.1/update");
    EXPECT_EQ(kForeign, Output());
    EXPECT_EQ(Rules{}, Output6());
    EXPECT_EQ(before, RuleSnapshot());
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
        Rules rules;
    } rows[] = {
        {"", 0, {}},
        {"http://127.0.0.3/pkg", 0, Permit("127.0.0.3", 80)},
        {"https://127.0.0.3/pkg", 0, Permit("127.0.0.3", 443)},
        {"127.0.0.3:8080/x", 0, Permit("127.0.0.3", 8080)},
    };
    for (const Row& r : rows) {
        ResetFilter();
        EXPECT_EQ(r.ret, CNetController::UpgradeUrlPermited(r.url)) << r.url;
        EXPECT_EQ(r.rules, Output()) << r.url;
    }

    // No sessions, no permits; then one permit per address; a repeated
    // permit is refused by the filter and the controller goes on.
    ResetFilter();
    CNetController::PermitAllServers();
    EXPECT_EQ(Rules{}, Output());
    AddGateway("two", SVC_SSL, {"127.0.0.5:1", "127.0.0.6:1"});
    IAuthServer* ps = CAuthClientService::Instance()->GetAuthServerByID("two");
    EXPECT_EQ(0, CNetController::VpnServerPermited(ps));
    EXPECT_EQ(0, CNetController::VpnServerPermited(ps));
    EXPECT_EQ(Join({Permit("127.0.0.6"), Permit("127.0.0.5")}), Output());
    EXPECT_EQ(Rules{}, Output6());
}

TEST_F(WorkModeTest, GatewayMode)
{
    state->SetCurWorkMode(QG_WM_NORMAL);
    AddForeignRule();
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(true));
    EXPECT_TRUE(CAuthServiceState::IsEanbleGatewayMode());
    EXPECT_EQ(kForeign, Output());
    EXPECT_EQ(-1, CAuthServiceState::SetGatewayMode(true));
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(false));
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(false));
    EXPECT_EQ(kForeign, Output());

    // In enhanced mode it opens the network; cancelling it re-applies the
    // mode's cut and tells the desktop program.
    state->SetCurWorkMode(QG_WM_STRENGTHEN);
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(true));
    EXPECT_EQ(Rules{}, Output());
    EXPECT_EQ(0, CAuthServiceState::SetGatewayMode(false));
    EXPECT_EQ(kCut, Output());
    EXPECT_EQ(kCut6, Output6());
    EXPECT_EQ(std::vector<std::string>{"{\"workMode\":1}"}, pushes.Drain(TAC_UI_WORK_MODE));
}

// Leaving enhanced mode also forgets the mode the terminal configuration
// demanded; before start-up has filled in the hook to it, the mode is left
// all the same and the demand stays.
TEST_F(WorkModeTest, LastLogoutAndStopLeaveEnhancedMode)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    IAuthServer* a = CAuthClientService::Instance()->GetAuthServerByID("a");
    IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
    std::atomic<unsigned char>& demanded = CControlCfg::Instance()->nWorkMode;
    for (bool wired : {true, false}) {
        SCOPED_TRACE(wired ? "hooks filled in" : "hooks not filled in");
        if (!wired) TerminalPolicyHooks().Set(CTerminalPolicyHooks());
        const unsigned char kept = wired ? 0 : QG_WM_STRENGTHEN;
        state->SetCurWorkMode(QG_WM_STRENGTHEN);
        demanded = QG_WM_STRENGTHEN;
        ASSERT_EQ(0, a->Login(m));
        a->Logout(false);
        EXPECT_EQ(QG_WM_NORMAL, state->GetCurWorkMode());
        EXPECT_EQ(kept, demanded.load());
        EXPECT_EQ(std::vector<std::string>{"{\"workMode\":0}"}, pushes.Drain(TAC_UI_WORK_MODE));

        state->SetCurWorkMode(QG_WM_STRENGTHEN);
        demanded = QG_WM_STRENGTHEN;
        CAuthClientService::Instance()->Stop();
        EXPECT_EQ(QG_WM_NORMAL, state->GetCurWorkMode());
        EXPECT_EQ(kept, demanded.load());
        pushes.Drain(TAC_UI_WORK_MODE);
    }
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

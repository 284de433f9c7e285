// Gateway records, the choice of the address in use across several loopback
// gateway addresses (some of them down), and host routes through the
// default gateway, in the test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "GatewayAddrHooks.h"
#include "IPSecConfInfo.h"
#include "Runtime/SessionWiring.h"
#include "TunnelMgr.h"
#include "v4_error.h"

using namespace authtest;

namespace {

// True only when the shell ends with status 0, so a chain joined with && fails at its first
// failing command.
bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

// Returns standard output only. The command's exit status is dropped, and a pipe that cannot be
// opened gives an empty string.
std::string Out(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
    return out;
}

// A listening TCP socket on ip and a free port.
class Listener {
public:
    explicit Listener(const char* ip)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero from the initialiser, so bind lets the kernel pick a free one, and
        // getsockname below reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 8);
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Listener() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port on ip where nothing listens.
int ClosedPort(const char* ip)
{
    // The listener is closed on return, so the number belongs to a port that was free a moment ago
    // and a connection to it is refused.
    Listener l(ip);
    return l.Port();
}

std::string Addr(const char* ip, int port) { return std::string(ip) + ":" + std::to_string(port); }

AuthServerInfo Record(int protocol, const std::vector<std::string>& addrs)
{
    AuthServerInfo info;
    info.vpn_name = "gw";
    info.nProtocol = protocol;
    // Taken by value because the '*' is erased from the string before it is split.
    for (std::string a : addrs) {
        ServerAddr addr;
        if (a[0] == '*') {
            addr.bPriorFlag = true;
            a.erase(0, 1);
        }
        size_t colon = a.rfind(':');
        snprintf(addr.szHost, sizeof(addr.szHost), "%s", a.substr(0, colon).c_str());
        addr.nPort = static_cast<uint16_t>(atoi(a.c_str() + colon + 1));
        // Type 0 goes to the intranet list, which is where the tests below look for these
        // addresses.
        info.AddServerInfo(0, addr);
    }
    return info;
}

// Covers truncated names, the text form, deep copies and name lookup. The same address is added
// under types 0 and 5, which puts one entry in each list, yet the text shows it once.
TEST(GatewayRecordTest, RecordsCopyAndDescribe)
{
    ServerAddr a;
    // A name longer than the field: the record keeps what fits.
    const std::string longHost = std::string("a-very-long-host-name-that-is-cut") + ".example";
    snprintf(a.szHost, sizeof(a.szHost), "%s", longHost.c_str());
    AuthServerInfo info;
    info.vpn_name = "name";
    EXPECT_EQ("name", info.tostring());
    info.AddServerInfo(0, a);
    info.AddServerInfo(5, a);
    EXPECT_EQ(1u, info.listServerAddr_Extranet.size());
    // The name is cut to 23 characters, which leaves room for the terminating zero.
    EXPECT_EQ(23u, strlen(info.listServerAddr_Intranet.front()->szHost));
    EXPECT_EQ("[a-very-long-host-name-t:0]", info.tostring());

    AuthServerInfo copy;
    copy = info;
    // Written through the copy only; a shared pointer to the same address would show 99 in info as
    // well.
    copy.listServerAddr_Intranet.front()->nPort = 99;
    // Each record owns its addresses.
    EXPECT_EQ(0, info.listServerAddr_Intranet.front()->nPort);
    EXPECT_FALSE(copy.p_Curserver_);

    ServerAddr bad;
    // The .invalid domain is reserved and never resolves, so GetRemoteIp gives an empty string
    // while GetIp falls back to the host name.
    snprintf(bad.szHost, sizeof(bad.szHost), "%s", "no-such-host.invalid");
    EXPECT_EQ("", bad.GetRemoteIp());
    EXPECT_STREQ("no-such-host.invalid", bad.GetIp());
    ServerAddr lit;
    snprintf(lit.szHost, sizeof(lit.szHost), "%s", "127.0.0.4");
    EXPECT_EQ("127.0.0.4", lit.GetRemoteIp());
    // Asking for the remote address of a literal returns it without storing it in szIp.
    EXPECT_STREQ("", lit.szIp);
}

TEST(GatewayRecordTest, RemoteNetworksAreRemovedByName)
{
    IPSecConfInfo conf;
    conf.mapRemoteNet["a"].net = "10.1.0.0/16";
    conf.mapRemoteNet["b"].net = "10.2.0.0/16";
    std::string name = "a";
    conf.RemoveNetRule(name);
    std::string unknown = "zz";
    // A name that is not in the map must leave the other networks alone.
    conf.RemoveNetRule(unknown);
    ASSERT_EQ(1u, conf.mapRemoteNet.size());
    EXPECT_EQ("10.2.0.0/16", conf.mapRemoteNet.begin()->second.net);
}

TEST(GatewayRecordTest, SelectionAcrossLoopbackAddresses)
{
    Listener up2("127.0.0.2"), up3("127.0.0.3");
    int down1 = ClosedPort("127.0.0.1"), down4 = ClosedPort("127.0.0.4"), down5 = ClosedPort("127.0.0.5");
    struct Row {
        std::vector<std::string> addrs;
        std::string chosen;  // empty: none
    } rows[] = {
        {{"*" + Addr("127.0.0.1", down1), "*" + Addr("127.0.0.2", up2.Port()), Addr("127.0.0.3", up3.Port())},
         "127.0.0.2"},
        {{Addr("127.0.0.1", down1), Addr("127.0.0.4", down4), Addr("127.0.0.3", up3.Port())}, "127.0.0.3"},
        {{Addr("127.0.0.4", down4), Addr("127.0.0.5", down5)}, ""},
        {{}, ""},
    };
    for (const Row& r : rows) {
        AuthServerInfo info = Record(SVC_SSL, r.addrs);
        ServerAddrPTR got = info.GetCurServer(true);
        EXPECT_EQ(r.chosen, got ? std::string(got->szIp) : std::string()) << r.addrs.size();
        EXPECT_EQ(r.chosen.empty(), info.bServerDown);
        if (got) {
            // Asking with false returns the very object just chosen, not an equal copy.
            EXPECT_EQ(got, info.GetCurServer(false));
            // No local address was known: the address keeps none and the
            // record learns it from a fresh connection.
            EXPECT_STREQ("", got->szLocIp);
            EXPECT_EQ("127.0.0.1", info.sLocalIP);
            EXPECT_EQ(inet_addr(r.chosen.c_str()), got->server_addr.s_addr);
        }
    }
}

TEST(GatewayRecordTest, FailedSelectionIsNotRepeatedForThirtySeconds)
{
    Listener up("127.0.0.6");
    // The first listener still holds its port here, so the closed port is sure to be a different
    // number on the same address.
    int down = ClosedPort("127.0.0.6");
    AuthServerInfo info = Record(SVC_SSL, {Addr("127.0.0.6", down)});
    EXPECT_FALSE(info.GetCurServer(true));
    // The gateway comes back at the port; within 29 seconds nothing probes.
    info.listServerAddr_Intranet.front()->nPort = static_cast<uint16_t>(up.Port());
    // Setting the check time back stands in for waiting. At 29 seconds the earlier failure still
    // holds, although the port now listens; at exactly 30 a new probe is allowed.
    info.dwCheckTime = time(nullptr) - 29;
    EXPECT_FALSE(info.GetCurServer(true));
    info.dwCheckTime = time(nullptr) - 30;
    ServerAddrPTR got = info.GetCurServer(true);
    ASSERT_TRUE(got);
    EXPECT_FALSE(info.bServerDown);
    info.ClearCurServer();
    // With the choice cleared, false does not start a new selection even though the gateway is up.
    EXPECT_FALSE(info.GetCurServer(false));
}

// A lone IPSec address is returned at once, even with false, and is not stored as the current
// server. With two addresses false gives nothing until a call with true has made a selection.
TEST(GatewayRecordTest, IpsecSelectionByPing)
{
    AuthServerInfo one = Record(SVC_IPSEC, {"127.0.0.9:500"});
    EXPECT_TRUE(one.GetCurServer(false));
    EXPECT_FALSE(one.p_Curserver_);
    AuthServerInfo two = Record(SVC_IPSEC, {"10.99.0.1:500", "127.0.0.9:500"});
    EXPECT_FALSE(two.GetCurServer(false));
    ServerAddrPTR got = two.GetCurServer(true);
    ASSERT_TRUE(got);
    EXPECT_STREQ("127.0.0.9", got->szIp);
    EXPECT_FALSE(two.IsSvrAddrDetecting());
    // Nothing answers: the first address is used all the same.
    AuthServerInfo dead = Record(SVC_IPSEC, {"10.99.0.1:500", "10.99.0.2:500"});
    got = dead.GetCurServer(true);
    ASSERT_TRUE(got);
    EXPECT_STREQ("10.99.0.1", got->szIp);
}

// The local address towards an IPSec gateway, the IKE probe and the default
// gateway come through hooks start-up fills in. Without them the record
// knows no local address, finds no gateway answering the probe (the first
// address is used) and adds no host route.
TEST(GatewayRecordTest, WithoutTheNetworkHooksTheChoiceFallsBack)
{
    // The hooks and the detection flag are shared by the whole process. The destructor restores
    // them even when an ASSERT leaves the test early, so later tests find them as before.
    struct Restore {
        ~Restore()
        {
            InstallSessionHooks();
            CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableServerDetect = false;
        }
    } restore;
    // The wired pass must come first: the second pass empties the hooks, and the checks after the
    // loop rely on them staying empty.
    for (bool wired : {true, false}) {
        SCOPED_TRACE(wired ? "hooks filled in" : "hooks not filled in");
        if (!wired) GatewayAddrHooks().Set(CGatewayAddrHooks());
        AuthServerInfo one = Record(SVC_IPSEC, {"127.0.0.9:500"});
        ASSERT_TRUE(one.GetCurServer(true));
        EXPECT_EQ(wired ? "127.0.0.1" : "", one.sLocalIP);
    }

    CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableServerDetect = true;
    AuthServerInfo two = Record(SVC_IPSEC, {"127.0.0.9:500", "127.0.0.10:500"});
    ServerAddrPTR got = two.GetCurServer(true);
    ASSERT_TRUE(got);
    EXPECT_STREQ("127.0.0.9", got->szIp);
    EXPECT_STREQ("", got->szLocIp);

    AuthServerInfo routed = Record(SVC_SSL, {"10.9.0.1:443"});
    // The default gateway also comes through a hook, so the route fails before any is added and
    // the record must not count itself as routed.
    EXPECT_EQ(V4_E_LOCALNET_GET_DEFUAT_GW_ERROR, routed.AddHostRoute(2));
    EXPECT_FALSE(routed.IsHostRouteAdded());
}

class HostRouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("QG_NS_NET") == nullptr) GTEST_SKIP() << "needs its own network namespace";
        // Removes an interface left by an earlier run; the result is ignored because there may be
        // none.
        Sh("ip link del eth0 2>/dev/null");
        ASSERT_TRUE(Sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && "
                       "ip addr add 192.168.50.1/24 dev eth0 && ip link set eth0 up && "
                       "ip route add default via 192.168.50.254 dev eth0"));
        // Cleared after the interface is rebuilt, so that gateway details kept from an earlier
        // test do not reach this one.
        TunnelMgr::Instance()->CleanDefaultGatewayInfo();
    }
    void TearDown() override
    {
        Sh("ip link del eth0 2>/dev/null");
        TunnelMgr::Instance()->CleanDefaultGatewayInfo();
        // The mode is a static member and would carry over into the next test.
        CAuthServiceState::m_bEnableGatewayMode = false;
    }
    static std::string HostRoutes() { return Out("ip -4 route show | awk '/^10.9.0/ {print $1, $3, $5}' | sort"); }
};

// Mode 2 adds a route for each address of the record, mode 1 is about the address in use, and mode
// 3 takes the routes away again.
TEST_F(HostRouteTest, RoutesFollowTheModes)
{
    AuthServerInfo info = Record(SVC_SSL, {"10.9.0.1:443", "10.9.0.2:443", "10.9.0.3:443"});
    EXPECT_EQ(0, info.AddHostRoute(2));
    EXPECT_EQ("10.9.0.1 192.168.50.254 eth0\n10.9.0.2 192.168.50.254 eth0\n"
              "10.9.0.3 192.168.50.254 eth0\n",
              HostRoutes());
    EXPECT_TRUE(info.IsHostRouteAdded());
    // The middle one of three is made current, so the cleanup has to remove routes on both sides
    // of it.
    ServerAddrPTR cur = *std::next(info.listServerAddr_Intranet.begin());
    info.SetCurServer(cur);
    EXPECT_EQ(0, info.DeleteUnExpectedHostRoute());
    EXPECT_EQ("10.9.0.2 192.168.50.254 eth0\n", HostRoutes());
    EXPECT_NE(0, info.AddHostRoute(1)) << "the route in use is already there";
    EXPECT_EQ(0, info.AddHostRoute(3));
    EXPECT_EQ("", HostRoutes());

    AuthServerInfo sub = Record(SVC_SSL, {"10.9.0.7:443"});
    // For a sub authentication server the call reports success but adds no route.
    sub.EnableSubAuthServer(true);
    EXPECT_EQ(0, sub.AddHostRoute(2));
    EXPECT_EQ("", HostRoutes());
}

TEST_F(HostRouteTest, SessionAddsOnceAndLogoutRemoves)
{
    PushReceiver pushes;
    AuthServerInfo info = Record(SVC_SSL, {"10.9.0.1:443", "10.9.0.2:443"});
    FakeSession s(&info);
    // The session works on its own copy of the record.
    AuthServerInfo* own = s.GetServerInfo();
    ServerAddrPTR cur = own->listServerAddr_Intranet.front();
    cur->GetIp();
    own->SetCurServer(cur);
    EXPECT_EQ(0, s.AddServerAddrHostRoute());
    // The second call also succeeds and leaves a single route. The other address gets none, since
    // only the current one is routed here.
    EXPECT_EQ(0, s.AddServerAddrHostRoute());
    EXPECT_EQ("10.9.0.1 192.168.50.254 eth0\n", HostRoutes());
    EXPECT_TRUE(s.IsHostRouteAdded());
    // Set by hand because no real login ran, so that Logout acts on an authenticated session.
    s.m_AuthStatus = E_SVR_AS_AUTHED;
    s.Logout(false);
    EXPECT_EQ("", HostRoutes());
    EXPECT_FALSE(s.IsHostRouteAdded());
    // Deleting when no route is left counts as success.
    EXPECT_EQ(0, s.DeleteServerAddrHostRoute());
}

TEST_F(HostRouteTest, GatewayModeSelectionKeepsOnlyTheAddressInUse)
{
    // Two gateway addresses of this host, reached through the local table
    // whatever the main table says; one of them is down.
    ASSERT_TRUE(Sh("ip addr add 10.9.0.5/32 dev lo && ip addr add 10.9.0.6/32 dev lo"));
    Listener up("10.9.0.5");
    int down = ClosedPort("10.9.0.6");
    // The closed address comes first, so selection has to move past it, and its route must be gone
    // afterwards.
    AuthServerInfo info = Record(SVC_SSL, {Addr("10.9.0.6", down), Addr("10.9.0.5", up.Port())});
    // With this mode on, GetCurServer handles the host routes itself; the test makes no
    // AddHostRoute call.
    CAuthServiceState::m_bEnableGatewayMode = true;
    ServerAddrPTR got = info.GetCurServer(true);
    ASSERT_TRUE(got);
    EXPECT_STREQ("10.9.0.5", got->szIp);
    EXPECT_EQ("10.9.0.5 192.168.50.254 eth0\n", HostRoutes());
    // TearDown removes only eth0, so the addresses added to the loopback device are taken off
    // here.
    Sh("ip addr del 10.9.0.5/32 dev lo; ip addr del 10.9.0.6/32 dev lo");
}

TEST_F(HostRouteTest, NoDefaultRouteIsReported)
{
    ASSERT_TRUE(Sh("ip route del default"));
    // SetUp cleared the stored gateway before this route was deleted; clearing again makes the
    // lookup start from the changed table.
    TunnelMgr::Instance()->CleanDefaultGatewayInfo();
    AuthServerInfo info = Record(SVC_SSL, {"10.9.0.1:443"});
    EXPECT_EQ(-903, info.AddHostRoute(2));
    FakeSession s(&info);
    // The session reports a plain -1 where the record itself gives -903, and does not mark the
    // route as added.
    EXPECT_EQ(-1, s.AddServerAddrHostRoute());
    EXPECT_FALSE(s.IsHostRouteAdded());
}

}  // namespace

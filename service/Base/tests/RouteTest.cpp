// Routes through rtnetlink and the routing-table queries, checked against
// what "ip route" shows, in a private network namespace.
#include "RouteApi.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <qg_testing/Sandbox.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs the route functions against the kernel's own table in a private namespace and compares the
// outcome with the text of the ip tool, which does not depend on the code under test. Each case
// starts from the three interfaces made in SetUp. Route turns texts into the record the functions
// take and looks up the interface index by name, so the interface has to exist first. Deleting the
// interfaces in TearDown also drops their routes, so a case may leave its routes behind.
bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

std::string IpRoute()
{
    std::string text;
    FILE* p = popen("ip -4 route show table main", "r");
    // A line longer than 511 characters arrives in pieces, which the appending joins again; a
    // failed popen leaves the text empty.
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) text += buf;
    if (p != nullptr) pclose(p);
    return text;
}

_st_TvnRouteInfo Route(const char* ip, const char* mask, const char* gw, const char* dev)
{
    _st_TvnRouteInfo r{};
    snprintf(r.szIP, sizeof(r.szIP), "%s", ip);
    snprintf(r.szMask, sizeof(r.szMask), "%s", mask);
    snprintf(r.szGw, sizeof(r.szGw), "%s", gw);
    // An unknown interface name gives index 0, which is how if_nametoindex reports failure.
    r.ifindex = if_nametoindex(dev);
    return r;
}

class RouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QG_REQUIRE_NET_SANDBOX();
        // eth0 and eth1 lead to gateways; tun0 is a tunnel the gateway query skips.
        // Veth pairs stand in for the cards (their far ends stay here, up).
        ASSERT_TRUE(Sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && ip addr add 192.168.50.1/24 dev eth0 && ip link set eth0 up"));
        ASSERT_TRUE(Sh("ip link add eth1 type veth peer name eth1p && ip link set eth1p up && ip addr add 192.168.60.1/24 dev eth1 && ip link set eth1 up"));
        ASSERT_TRUE(Sh("ip link add tun0 type veth peer name tun0p && ip link set tun0p up && ip addr add 10.20.0.1/24 dev tun0 && ip link set tun0 up"));
    }
    // Deleting one end of a veth pair removes the other as well. The semicolons let the later
    // deletions run when an earlier one fails, as after a SetUp that stopped halfway.
    void TearDown() override { Sh("ip link del eth0; ip link del eth1; ip link del tun0"); }
};

TEST_F(RouteTest, AddAndDeleteShowInTheTableAndReportKernelErrors)
{
    struct Case {
        const char* ip;
        const char* mask;
        const char* shown;
    } cases[] = {
        {"10.8.0.0", "255.255.255.0", "10.8.0.0/24 via 192.168.50.254 dev eth0"},
        {"10.9.0.0", "255.255.255.128", "10.9.0.0/25 via 192.168.50.254 dev eth0"},
        {"10.10.10.10", "255.255.255.255", "10.10.10.10 via 192.168.50.254 dev eth0"},
    };
    for (const auto& c : cases) {
        auto r = Route(c.ip, c.mask, "192.168.50.254", "eth0");
        ASSERT_EQ(0, ipapi::AddRoute(r)) << c.ip;
        EXPECT_NE(std::string::npos, IpRoute().find(c.shown)) << IpRoute();
        // Kernel errors come back as negative errno values: a second add is refused instead of
        // replacing the route, and a second delete finds nothing.
        EXPECT_EQ(-EEXIST, ipapi::AddRoute(r)) << c.ip;
        std::list<_st_TvnRouteInfo> list{r};
        EXPECT_TRUE(IsAllRouteItemsExist(list));
        ASSERT_EQ(0, ipapi::DeleteRoute(r)) << c.ip;
        EXPECT_EQ(std::string::npos, IpRoute().find(c.shown)) << IpRoute();
        EXPECT_EQ(-ESRCH, ipapi::DeleteRoute(r)) << c.ip;
        EXPECT_FALSE(IsAllRouteItemsExist(list));
    }
}

TEST_F(RouteTest, RefusedRoutesChangeNothing)
{
    std::string before = IpRoute();
    auto noGateway = Route("10.8.0.0", "255.255.255.0", "", "eth0");
    EXPECT_EQ(-1, ipapi::AddRoute(noGateway));
    auto offLink = Route("10.8.0.0", "255.255.255.0", "172.31.0.1", "eth0");
    EXPECT_EQ(-ENETUNREACH, AddRoute_NetLink(offLink));
    EXPECT_EQ(before, IpRoute());
}

TEST_F(RouteTest, CheckReadsALongTable)
{
    // Far more routes than one netlink datagram holds.
    ASSERT_TRUE(Sh("for i in $(seq 1 250); do ip route add 10.30.$i.0/24 via 192.168.50.254 dev eth0 || exit 1; done"));
    // The first and the last of the 250 routes are asked for, so reading just one part of the
    // table is not enough.
    std::list<_st_TvnRouteInfo> present{Route("10.30.1.0", "255.255.255.0", "192.168.50.254", "eth0"),
                                        Route("10.30.250.0", "255.255.255.0", "192.168.50.254", "eth0")};
    EXPECT_TRUE(IsAllRouteItemsExist(present));
    // One absent route makes the whole list fail, while the empty list below counts as present.
    present.push_back(Route("10.31.0.0", "255.255.255.0", "192.168.50.254", "eth0"));
    EXPECT_FALSE(IsAllRouteItemsExist(present));
    std::list<_st_TvnRouteInfo> none;
    EXPECT_TRUE(IsAllRouteItemsExist(none));
    std::list<_st_TvnRouteInfo> def{Route("0.0.0.0", "0.0.0.0", "192.168.50.254", "eth0")};
    EXPECT_FALSE(IsAllRouteItemsExist(def));
    ASSERT_TRUE(Sh("ip route add default via 192.168.50.254 dev eth0"));
    EXPECT_TRUE(IsAllRouteItemsExist(def));
}

TEST_F(RouteTest, GatewayOfTheNamedInterfaceSkippingTunnels)
{
    // The result is 0 even when no gateway is found and the buffer is left as it was, so a caller
    // has to preset it to notice.
    char out[48] = "untouched";
    ASSERT_EQ(0, GetInterfaceGateWay(nullptr, out, sizeof(out)));
    EXPECT_STREQ("untouched", out);  // no route through a gateway yet
    // The tunnel route must not answer a null or empty name, only its own. Of the two default
    // routes, the one on eth0 has the lower metric and is the one expected there.
    ASSERT_TRUE(Sh("ip route add 10.40.0.0/16 via 10.20.0.254 dev tun0"));
    ASSERT_TRUE(Sh("ip route add default via 192.168.50.254 dev eth0 metric 10"));
    ASSERT_TRUE(Sh("ip route add default via 192.168.60.254 dev eth1 metric 20"));
    struct Case {
        const char* name;
        const char* gw;
    } cases[] = {{nullptr, "192.168.50.254"}, {"", "192.168.50.254"}, {"eth0", "192.168.50.254"},
                 {"eth1", "192.168.60.254"}, {"tun0", "10.20.0.254"}};
    for (const auto& c : cases) {
        memset(out, 0, sizeof(out));
        ASSERT_EQ(0, GetInterfaceGateWay(c.name, out, sizeof(out)));
        EXPECT_STREQ(c.gw, out) << (c.name ? c.name : "null");
    }
    _st_NetcardAdapter a{};
    // The preset values show what the call touches: the index is reset to 0, the address text
    // stays.
    a.ifindex = 9;
    snprintf(a.szIP, sizeof(a.szIP), "kept");
    ASSERT_EQ(0, GetNextIpForwardHop("8.8.8.8", &a));
    EXPECT_STREQ("192.168.50.254", a.szGw);
    EXPECT_EQ(0u, a.ifindex);
    EXPECT_STREQ("kept", a.szIP);
    EXPECT_EQ(-1, GetNetInterfaceByAddr("1.2.3.4", nullptr));
}

TEST_F(RouteTest, InterfaceIndexOfAnAddress)
{
    struct Case {
        const char* addr;
        const char* dev;
    } cases[] = {{"127.0.0.1", "lo"}, {"192.168.50.1", "eth0"}, {"10.20.0.1", "tun0"}};
    for (const auto& c : cases) {
        int index = -7;
        EXPECT_EQ(0, GetInterfaceIndex(c.addr, &index)) << c.addr;
        EXPECT_EQ(static_cast<int>(if_nametoindex(c.dev)), index) << c.addr;
    }
    // -7 is no valid index, so it shows that a failed lookup leaves the output alone.
    int index = -7;
    EXPECT_EQ(-1, GetInterfaceIndex("192.168.99.9", &index));
    EXPECT_EQ(-7, index);
    EXPECT_EQ(-1, GetInterfaceIndex(nullptr, &index));
}

}  // namespace

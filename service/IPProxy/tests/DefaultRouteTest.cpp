// The tunnel manager's hold on the system default route (gateway mode) and
// its route commands, which take checked addresses through rtnetlink and
// never a shell; the interface's DNS text.
#include <gtest/gtest.h>
#include <net/if.h>
#include <qg_testing/LogCapture.h>
#include <unistd.h>

#include <string>

#include "TunnelFixture.h"
#include "TunnelMgr.h"

namespace {

using tuntest::Sh;

// Fills a route record from plain text without checking it, so that malformed addresses reach the
// manager; snprintf cuts a text that is longer than its field.
_st_TvnRouteInfo Route(const char* ip, const char* mask, const char* gw)
{
    _st_TvnRouteInfo r;
    memset(&r, 0, sizeof(r));
    snprintf(r.szIP, sizeof(r.szIP), "%s", ip);
    snprintf(r.szMask, sizeof(r.szMask), "%s", mask);
    snprintf(r.szGw, sizeof(r.szGw), "%s", gw);
    return r;
}

class DefaultRouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sh("ip link add qgdummy0 type veth peer name qgdummy1 && ip link set qgdummy1 up && ip addr add 192.168.77.2/24 dev qgdummy0 && ip link set qgdummy0 up && "
           "ip route add default via 192.168.77.1");
        ASSERT_NE(std::string::npos, Sh("ip route").find("default via 192.168.77.1")) << Sh("ip route");
        // The manager is one instance shared by the tests, so a route record kept by an earlier
        // test must be dropped before this one reads its own.
        Mgr()->CleanDefaultGatewayInfo();
    }
    void TearDown() override
    {
        Mgr()->CleanDefaultGatewayInfo();
        // Deleting one end of a veth pair removes the other too, together with the address and the
        // routes that used it.
        Sh("ip link del qgdummy0");
    }
    static TunnelMgr* Mgr() { return TunnelMgr::Instance(); }
};

TEST_F(DefaultRouteTest, TheKeptDefaultRouteIsDeletedAndRestored)
{
    NetcardAdapter* kept = Mgr()->GetSysDefaultGateway();
    ASSERT_NE(nullptr, kept);
    EXPECT_STREQ("192.168.77.1", kept->szGw);
    EXPECT_STREQ("0.0.0.0", kept->szIP);
    EXPECT_STREQ("0.0.0.0", kept->szMask);
    // The kernel numbers interfaces as they are created, so the expected index is looked up by
    // name and not written as a constant.
    EXPECT_EQ(if_nametoindex("qgdummy0"), Mgr()->GetNetInterfaceIndex());

    EXPECT_EQ(0, Mgr()->DeleteSysDefaultGateway());
    EXPECT_EQ(std::string::npos, Sh("ip route").find("default")) << Sh("ip route");
    // The record stays kept without a default route to read.
    ASSERT_NE(nullptr, Mgr()->GetSysDefaultGateway());

    // A successful restore also drops the record: the index falls to 0, and the second restore
    // below has nothing to put back, logs that and still returns 0.
    EXPECT_EQ(0, Mgr()->RestoreSysDefaultGateway());
    EXPECT_NE(std::string::npos, Sh("ip route").find("default via 192.168.77.1 dev qgdummy0")) << Sh("ip route");
    EXPECT_EQ(0u, Mgr()->GetNetInterfaceIndex());
    qg_testing::CLogCapture logs;
    EXPECT_EQ(0, Mgr()->RestoreSysDefaultGateway());
    EXPECT_TRUE(logs.Contains("RestoreSysDefaultGateway no any policy set!  return now!"));
    // With no record kept, a delete leaves the system's route alone and returns 0, which the route
    // check two lines on confirms.
    EXPECT_EQ(0, Mgr()->DeleteSysDefaultGateway());
    EXPECT_TRUE(logs.Contains("ResumeDefaultRoute no any policy set!  return now!"));
    EXPECT_NE(std::string::npos, Sh("ip route").find("default via 192.168.77.1"));

    // Without any default route there is nothing to keep.
    Sh("ip route del default");
    Mgr()->CleanDefaultGatewayInfo();
    EXPECT_EQ(nullptr, Mgr()->GetSysDefaultGateway());
    EXPECT_TRUE(logs.Contains("GetSysDefaultGateway failed!", V4LOG_ERROR));
    // The metric is unsigned, so failure comes back as the largest value of the type and the -1
    // has to be cast to match it.
    EXPECT_EQ(static_cast<unsigned int>(-1), Mgr()->GetDefaultInterfaceMetric());
}

TEST_F(DefaultRouteTest, RouteCommandsTakeOnlyAddresses)
{
    // This file would exist only if a route text had been run as a command; a leftover from an
    // earlier run is removed so that it can't be mistaken for one.
    const std::string marker = testing::TempDir() + "route-shell-ran";
    unlink(marker.c_str());
    struct Row {
        _st_TvnRouteInfo route;
        bool add;
        int result;
        const char* shown;  // in "ip route" afterwards; null: nothing new
    };
    const Row rows[] = {
        {Route("10.5.0.0", "255.255.0.0", "192.168.77.1"), true, 0, "10.5.0.0/16 via 192.168.77.1 dev qgdummy0"},
        {Route("10.6.0.0;touch", "255.255.0.0", "192.168.77.1"), true, -1, nullptr},
        {Route("10.6.0.0", "255.255.0.0", ("1.1.1.1`touch " + marker + "`").substr(0, 23).c_str()), true, -1, nullptr},
        {Route("10.6.0.0", "255.255.0.0", "192.168.77.1 x"), true, -1, nullptr},
        {Route("10.6.0.0", "255.255.0.0", "192.168.99.1"), true, -1, nullptr},
        {Route("10.5.0.0", "255.255.0.0", "192.168.77.1"), false, 0, nullptr},
        {Route("10.5.0.0", "$(reboot)", "192.168.77.1"), false, -1, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.route.szIP) + " " + r.route.szMask + " " + r.route.szGw);
        _st_TvnRouteInfo route = r.route;
        std::string before = Sh("ip route");
        EXPECT_EQ(r.result, r.add ? Mgr()->ExecRouteAdd(route, true) : Mgr()->ExecRouteDelete(route));
        std::string after = Sh("ip route");
        if (r.shown != nullptr) {
            EXPECT_NE(std::string::npos, after.find(r.shown)) << after;
        } else if (r.add) {
            // A refused add must leave the whole table as it was. Deletions are not compared here,
            // because the sixth row is meant to change the table; the check after the loop covers
            // it.
            EXPECT_EQ(before, after);
        }
    }
    EXPECT_EQ(std::string::npos, Sh("ip route").find("10.5.0.0"));
    EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a route text reached a shell";
}

TEST(VnicRecordTest, DnsTextAndMetricOfAClosedInterface)
{
    TunnelMgr* mgr = TunnelMgr::Instance();
    mgr->SetVnicDns("10.20.30.40.50.60.70.80");  // 23 characters: the field's room, kept whole
    EXPECT_STREQ("10.20.30.40.50.60.70.80", mgr->GetVnicInfo().DNS);
    mgr->SetVnicDns("dns.example");
    // The same text in other letter case changes nothing and saves nothing.
    EXPECT_EQ(0, mgr->UpdateVnicDns("DNS.EXAMPLE"));
    EXPECT_STREQ("dns.example", mgr->GetVnicInfo().DNS);
    mgr->SetVnicDns("");

    qg_testing::CLogCapture logs;
    // No interface is open in this test, so its index is 0, which the kernel gives to no
    // interface, and setting a metric must fail before it reaches one.
    EXPECT_EQ(-1, mgr->SetVnicInterfaceMetric());
    EXPECT_TRUE(logs.Contains("Set Vnic Interface Metric:ifdex =0 invalid", V4LOG_ERROR));
    EXPECT_STREQ("172.30.15.2", mgr->GetDefaultVirIp());
}

}  // namespace

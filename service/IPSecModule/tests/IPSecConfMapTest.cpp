// The IPSec session's records per gateway address, the routes of their
// remote networks and the virtual-interface record.
#include <gtest/gtest.h>

#include <CJsonObject.hpp>

#include "AuthTestKit.h"
#include "IpsecConfigStorage.h"
#include "NetUtils.h"
#include "IPSecTestRig.h"

using namespace ipsectest;

namespace {

class IPSecConfMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running with a null ps; TearDown still runs.
        if (getenv("QG_NS_MOUNT") == nullptr) GTEST_SKIP() << "needs the private installation root";
        ps = AddIPSecGateway("g", {"127.0.0.1:500"});
        ASSERT_NE(nullptr, ps);
        ps->GetCurServer();
    }
    void TearDown() override { authtest::ResetGateways(); }

    // The current address's record with these remote networks.
    IPSecConfInfoPtr WithNets(const std::vector<std::string>& nets)
    {
        auto rec = std::make_shared<IPSecConfInfo>();
        for (const std::string& n : nets) {
            // The name is also the map key, so the networks are ordered as text, not in the order
            // given.
            std::string name = "[[127.0.0.1|" + n + "]]";
            rec->mapRemoteNet[name] = _st_IPSecRmoteNet{0, n, name};
        }
        // AddIpSecConf keeps a record already filed under the address, so the old one has to go
        // first or the new networks would be ignored.
        ps->ClearIpsecConf();
        ps->AddIpSecConf("127.0.0.1", rec);
        return rec;
    }

    IPSecAuthServer* ps = nullptr;
};

TEST_F(IPSecConfMapTest, MapOperations)
{
    auto first = std::make_shared<IPSecConfInfo>();
    auto second = std::make_shared<IPSecConfInfo>();
    ps->AddIpSecConf("10.0.0.2", first);
    ps->AddIpSecConf("10.0.0.2", second);
    EXPECT_EQ(first, ps->GetIpSecConfByIP("10.0.0.2"));
    ps->AddIpSecConf(nullptr, second);
    ps->DeleteIpsecConfByIP(nullptr);
    EXPECT_FALSE(ps->GetIpSecConfByIP(nullptr));
    ps->AddIpSecConf("10.0.0.1", second);
    std::list<IPSecConfInfoPtr> all;
    ps->GetIpSecConfList(all);
    EXPECT_EQ((std::list<IPSecConfInfoPtr>{second, first}), all);
    ps->DeleteIpsecConfByIP("10.0.0.2");
    EXPECT_FALSE(ps->GetIpSecConfByIP("10.0.0.2"));
    EXPECT_EQ(nullptr, ps->GetIPSecConfInfo());  // nothing for the current address
}

TEST_F(IPSecConfMapTest, RoutesOfTheRemoteNetworks)
{
    struct Case {
        std::vector<std::string> nets;
        std::vector<std::string> routes;  // address/mask, in the map's order
    } cases[] = {
        {{"192.168.5.0/24", "10.1.0.0/16"}, {"10.1.0.0/255.255.0.0", "192.168.5.0/255.255.255.0"}},
        {{"10.3.0.0", "/8", "10.4.0.0/32"}, {"10.4.0.0/255.255.255.255"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        WithNets(c.nets);
        std::list<_st_TvnRouteInfo> list;
        EXPECT_EQ(0, ps->GetRouteList(list));
        std::vector<std::string> got;
        for (const _st_TvnRouteInfo& r : list) {
            got.push_back(std::string(r.szIP) + "/" + r.szMask);
            // The routes carry no gateway, interface or metric; GetRouteList gives destinations
            // only.
            EXPECT_STREQ("", r.szGw);
            EXPECT_EQ(0u, r.ifindex);
            EXPECT_EQ(0u, r.metric);
        }
        EXPECT_EQ(c.routes, got);
        // With no routes to remove, the session must report them as already gone.
        if (c.routes.empty()) {
            EXPECT_EQ(1, ps->IsRouteItemsDestoryed());
        }
    }
}

// Records built from the manual settings are copies: each address gets its
// own, and the settings keep what they hold for the next session.
TEST_F(IPSecConfMapTest, RecordsFromTheManualSettingsAreTheirOwn)
{
    UseManualConf({"10.1.0.0/16"});
    IPSecAuthServer* other = AddIPSecGateway("h", {"127.0.0.2:500"});
    IPSecAuthServer* third = AddIPSecGateway("k", {"127.0.0.3:500"});
    ASSERT_TRUE(other && third);
    other->GetCurServer();
    third->GetCurServer();
    // ps picked its address in SetUp, before the manual settings were made. Clearing its records
    // makes sure that the one checked below was built from these settings.
    ps->ClearIpsecConf();
    for (IPSecAuthServer* s : {ps, other, third}) ASSERT_EQ(0, s->UpdateIPSecConfInfo());
    std::shared_ptr<IPSecConfInfo> settings = CIpsecConfigStorage::Instance()->GetIPSecManualConf();
    ASSERT_TRUE(settings);
    // If a session wrote its address or id into the shared settings, the next session would
    // inherit them.
    EXPECT_EQ("", settings->szRemoteIp);
    EXPECT_EQ("", settings->svrid);
    struct Case {
        IPSecAuthServer* session;
        std::string addr;
    } cases[] = {{ps, "127.0.0.1"}, {other, "127.0.0.2"}, {third, "127.0.0.3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        IPSecConfInfoPtr rec = c.session->GetIpSecConfByIP(c.addr.c_str());
        ASSERT_TRUE(rec);
        EXPECT_NE(settings.get(), rec.get());
        EXPECT_EQ(0, rec->nModeConf);
        EXPECT_EQ(c.addr, rec->szRemoteIp);
        EXPECT_EQ(c.session->server_id(), rec->svrid);
        EXPECT_EQ("[[" + c.addr + "||" + settings->szVirtualNet + "]]", rec->stRemoteNet.name);
    }
    // The settings outlive the test in a process-wide storage, so mode configuration is put back.
    UseModeConf();
}

TEST_F(IPSecConfMapTest, VirtualInterfaceRecord)
{
    VNICINFO stored;
    snprintf(stored.Ip, sizeof(stored.Ip), "%s", "10.77.0.9");
    snprintf(stored.Mask, sizeof(stored.Mask), "%s", "255.255.255.0");
    snprintf(stored.DNS, sizeof(stored.DNS), "%s", "10.77.0.53");
    ps->SetVnicInfo(stored);
    EXPECT_EQ(qgnet::ip2int("10.77.0.9"), ps->GetVirIp());
    VNICINFO got;
    UseModeConf();
    ps->GetVnicInfo(&got);
    EXPECT_STREQ("10.77.0.9", got.Ip);
    EXPECT_STREQ("10.77.0.53", got.DNS);
    UseManualConf({"10.1.0.0/16"});
    ps->GetVnicInfo(&got);
    EXPECT_STREQ("10.8.0.5", got.Ip);
    EXPECT_STREQ("255.255.255.0", got.Mask);
    EXPECT_STREQ("10.8.0.1", got.Gateway);
    EXPECT_STREQ("10.8.0.53", got.DNS);
    // Texts are cut to 23 characters.
    neb::CJsonObject section(R"({"modeConf": false, "ManualConf": {"Vnic": {"virtualIp": "10.200.200.200-and-more-still",
        "mask": "255.255.255.0"}, "remote-net-list": ["10.1.0.0/16"]}})");
    ASSERT_EQ(0, CIpsecConfigStorage::Instance()->UpdateDataJson(section, true));
    ps->GetVnicInfo(&got);
    EXPECT_STREQ("10.200.200.200-and-more", got.Ip);
}

}  // namespace

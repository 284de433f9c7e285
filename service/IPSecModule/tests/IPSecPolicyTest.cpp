// The IPSec policy: which outbound policies are usable on the terminal's
// network, which put the gateway in gateway mode or need a host route, and
// the entry it files. Runs in its own network namespace: the default
// route is added and taken away.
#include "IPSecPolicy.h"

#include "AuthServerInfo.h"
#include "AuthServiceState.h"
#include "IPSecAuthServer.h"
#include "IPSecChannel.h"
#include "IPSecTestKit.h"
#include "IkeMgr.h"
#include "TunnelMgr.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ipsectest::MakeSession;
using ipsectest::MakeSp;

void PolicyDefaultRoute(bool present)
{
    if (present) {
        ASSERT_EQ(0, system("ip link show qgpol0 >/dev/null 2>&1 || (ip link add qgpol0 type veth peer name qgpol1 && ip link set qgpol1 up && "
                            "ip addr add 192.168.1.5/24 dev qgpol0 && ip link set qgpol0 up); "
                            "ip route replace default via 192.168.1.1 dev qgpol0"));
    } else {
        // The closing "true" makes the command succeed when there is no default route to delete.
        ASSERT_EQ(0, system("ip route del default >/dev/null 2>&1; true"));
    }
    // Drops what TunnelMgr holds about the default gateway, so the next policy is judged by the
    // route just set.
    TunnelMgr::Instance()->CleanDefaultGatewayInfo();
}

// Sessions made through Session() are remembered and dropped in TearDown, which also switches off
// gateway mode and removes the default route, as both outlive a single test.
class IPSecPolicyTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        CAuthServiceState::SetGatewayMode(false);
        ipsectest::DropSessions(m_sessions);
        PolicyDefaultRoute(false);
    }

    IPSecAuthServer* Session(const char* id, const char* addr, const char* local, const char* mask)
    {
        IPSecAuthServer* ps = MakeSession(id, addr, 1, local, mask);
        // A session that could not be made is not remembered, so DropSessions gets no null entry.
        if (ps != nullptr) m_sessions.push_back(ps);
        return ps;
    }

    std::vector<IPSecAuthServer*> m_sessions;
};

TEST_F(IPSecPolicyTest, ClassifiesPoliciesByNetwork)
{
    const int kGw = AUTHSERVER_FLAG_GATEWAY_MODE, kHost = AUTHSERVER_FLAG_SET_HOST_ROUTE;
    struct Case {
        const char* what;
        const char* gateway;
        const char* local;
        int direction;
        const char* net;
        int mask;
        bool defaultRoute;
        int answer;
        int flags;
        bool gatewayMode;
        const char* message;  // shown to the user; "" for none
    } cases[] = {
        {"inbound", "10.1.1.1", "192.168.1.5", IKE_DIRECTION_IN, "192.168.10.0", 24, true, -1, 0, false, ""},
        {"other network", "10.1.1.1", "192.168.1.5", IKE_DIRECTION_OUT, "192.168.10.0", 24, false, 0, 0, false, ""},
        {"network holding the gateway", "10.1.1.1", "192.168.1.5", IKE_DIRECTION_OUT, "10.1.0.0", 16, true, 0, kHost,
         false, ""},
        {"network holding the gateway, no default route", "10.1.1.1", "192.168.1.5", IKE_DIRECTION_OUT, "10.1.0.0",
         16, false, -1, 0, false, "gw-ipg:系统未设置默认网关或获取默认网关失败，访问策略 10.1.0.0 不生效!"},
        {"gateway in the terminal's subnet", "10.1.1.1", "10.1.1.7", IKE_DIRECTION_OUT, "10.1.0.0", 16, true, -1, 0,
         false, "访问策略 10.1.0.0[10.1.0.0:255.255.0.0]与终端处于同一网段中，该策略视为无效。"},
        {"all traffic", "10.1.1.1", "192.168.1.5", IKE_DIRECTION_OUT, "0.0.0.0", 0, true, 0, kGw | kHost, true, ""},
        {"all traffic, gateway next door", "192.168.1.1", "192.168.1.5", IKE_DIRECTION_OUT, "0.0.0.0", 0, true, 0,
         kGw, true, ""},
        {"all traffic, no default route", "10.1.1.1", "192.168.1.5", IKE_DIRECTION_OUT, "0.0.0.0", 0, false, -1, 0,
         false, "gw-ipg:系统未设置默认网关或获取默认网关失败，访问策略 0.0.0.0 不生效!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier case may have left gateway mode on, which would influence the next
        // all-traffic policy.
        CAuthServiceState::SetGatewayMode(false);
        PolicyDefaultRoute(c.defaultRoute);
        IPSecAuthServer* ps = Session("ipg", c.gateway, c.local, "255.255.255.0");
        ASSERT_NE(nullptr, ps);
        IPSecEspSpPtr sp = MakeSp(7, c.direction, c.net, c.mask, 1, c.gateway);
        qg_testing::CLogCapture log;
        IPSecPolicy policy;
        policy.SetOwner(ps);
        EXPECT_EQ(c.answer, policy.InitPolicy(sp, ps->GetIPSecConfInfo().get()));
        // Only the two flags under test are compared; other flags of the session do not matter.
        EXPECT_EQ(c.flags, (ps->IsEnableFlag(kGw) ? kGw : 0) | (ps->IsEnableFlag(kHost) ? kHost : 0));
        EXPECT_EQ(c.gatewayMode, CAuthServiceState::IsEanbleGatewayMode());
        // A refused policy must leave no channel behind.
        EXPECT_EQ(c.answer == 0, policy.getTunnelChannel() != nullptr);
        if (c.message[0] != '\0') {
            EXPECT_TRUE(log.Contains(c.message, V4LOG_ERROR));
        }
        // All the expected messages contain this word, so a case with an empty message also proves
        // that no such error was logged.
        EXPECT_EQ(c.message[0] != '\0', log.Contains("访问策略", V4LOG_ERROR));
        // The next round uses the id "ipg" again, so the session has to go now. Clearing the list
        // keeps TearDown from dropping the same pointers a second time.
        ipsectest::DropSessions(m_sessions);
        m_sessions.clear();
    }
}

// Policy id 7 becomes the text key "7", and the prefixes become masks in network order: 16 for the
// destination gives 0xFFFF0000, 24 for the source gives 0xFFFFFF00. The ports cover the full
// range, 0 to 65535.
TEST_F(IPSecPolicyTest, FiledEntryAndItsChannel)
{
    IPSecAuthServer* ps = Session("ipg", "10.1.1.1", "192.168.1.5", "255.255.255.0");
    ASSERT_NE(nullptr, ps);
    IPSecEspSpPtr sp = MakeSp(7, IKE_DIRECTION_OUT, "10.2.0.0", 16, 1);
    sp->n_src_mask = 24;
    IPSecPolicy policy;
    policy.SetOwner(ps);
    ASSERT_EQ(0, policy.InitPolicy(sp, ps->GetIPSecConfInfo().get()));
    const PolicyInfo& info = policy.getPolicyInfo();
    EXPECT_STREQ("7", info.key);
    EXPECT_STREQ("10.2.0.0", info.AppName);
    EXPECT_STREQ("10.2.0.0", info.ipv4Addr);
    EXPECT_STREQ("255.255.0.0", info.dstMaskAddr);
    EXPECT_EQ(htonl(0xFFFF0000u), info.dstMask);
    EXPECT_EQ(htonl(0xFFFFFF00u), info.srcMask);
    EXPECT_EQ(0, info.startPort);
    EXPECT_EQ(65535, info.endPort);
    EXPECT_EQ(255, info.proto);
    EXPECT_EQ(IPSEC_PROXY, info.proxyType);
    EXPECT_FALSE(policy.bIsDefaultPolicy);
    EXPECT_EQ("[ net:10.2.0.0 id:7  belong to gw-ipg]", policy.tostring());
    auto channel = std::dynamic_pointer_cast<IPSecChannel>(policy.getTunnelChannel());
    ASSERT_NE(nullptr, channel);
    // The channel shares the policy object itself, not a copy of it.
    EXPECT_EQ(sp, channel->m_IPSecSp);
    EXPECT_EQ("10.2.0.0", channel->mHost);
    // The cast makes both sides the same base pointer type before they are compared.
    EXPECT_EQ(static_cast<IAuthServer*>(ps), channel->GetAuthServer());
}

// One gateway's all-traffic policy at a time while gateway mode is on; the
// same gateway may send it again. A prefix of 0 is shown as a /24 mask.
TEST_F(IPSecPolicyTest, OneAllTrafficPolicyInGatewayMode)
{
    // Without a default route an all-traffic policy is refused for that reason, and the test would
    // never reach the duplicate check.
    PolicyDefaultRoute(true);
    IPSecAuthServer* first = Session("ipa", "10.1.1.1", "192.168.1.5", "255.255.255.0");
    IPSecAuthServer* second = Session("ipb", "10.3.3.3", "192.168.1.5", "255.255.255.0");
    ASSERT_TRUE(first && second);
    // A driver of the test's own, not the one from IkeMgr::Inst(). Its AddSp files the first
    // policy, which switches gateway mode on.
    IkeMgr mgr;
    IPSecEspSpPtr firstAll = MakeSp(1, IKE_DIRECTION_OUT, "0.0.0.0", 0, 1, "10.1.1.1");
    ASSERT_EQ(0, mgr.AddSp(firstAll));
    EXPECT_TRUE(CAuthServiceState::IsEanbleGatewayMode());
    // Capturing starts after the first policy, so the message checked below comes from the later
    // attempts.
    qg_testing::CLogCapture log;
    IPSecEspSpPtr again = MakeSp(2, IKE_DIRECTION_OUT, "0.0.0.0", 0, 1, "10.1.1.1");
    IPSecPolicy same;
    same.SetOwner(first);
    EXPECT_EQ(0, same.InitPolicy(again, first->GetIPSecConfInfo().get()));
    EXPECT_STREQ("255.255.255.0", same.getPolicyInfo().dstMaskAddr);
    EXPECT_TRUE(same.bIsDefaultPolicy);
    IPSecEspSpPtr other = MakeSp(3, IKE_DIRECTION_OUT, "0.0.0.0", 0, 1, "10.3.3.3");
    IPSecPolicy refused;
    refused.SetOwner(second);
    EXPECT_EQ(-1, refused.InitPolicy(other, second->GetIPSecConfInfo().get()));
    EXPECT_TRUE(log.Contains("gw-ipb:访问策略 0.0.0.0 已重复! 此策略只能存在一条！", V4LOG_ERROR));
    // Gateway mode switched off: the first gateway's policy no longer holds the place.
    CAuthServiceState::SetGatewayMode(false);
    // The same outbound policy that was just refused is tried again in a new object, so gateway
    // mode is the only thing that changed.
    IPSecPolicy taken;
    taken.SetOwner(second);
    EXPECT_EQ(0, taken.InitPolicy(other, second->GetIPSecConfInfo().get()));
    EXPECT_TRUE(taken.bIsDefaultPolicy);
}

}  // namespace

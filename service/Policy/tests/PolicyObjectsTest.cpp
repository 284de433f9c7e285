// Flow addresses and their ordering, the rule objects' texts and channels.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include "AuthTestKit.h"
#include "LocalReverseProxyPolicy.h"
#include "Policy/tests/PolicyTestKit.h"
#include "SSLAuthServer.h"
#include "SSLPolicy.h"

using namespace policytest;

namespace {

// Checks which fields identify a flow. Two addresses share a key when neither orders before the
// other, the equivalence an ordered container goes by. Target address, port, protocol and proxy
// type tell flows apart; two sources talking to one target fall together.
TEST(FlowAddress, OrderingAndKeyFields)
{
    struct Case {
        const char* what;
        _stAppNetAddr a, b;
        bool same;
    };
    const Case cases[] = {
        {"source address and port are no part of the key", Flow("10.1.1.1", 80, 6, 1, "10.0.0.5", 4000),
         Flow("10.1.1.1", 80, 6, 1, "10.0.0.9", 5000), true},
        {"proxy type is", Flow("10.1.1.1", 80, 6, 1), Flow("10.1.1.1", 80, 6, 3), false},
        {"protocol is", Flow("10.1.1.1", 80, 6, 1), Flow("10.1.1.1", 80, 17, 1), false},
        {"port is", Flow("10.1.1.1", 80, 6, 1), Flow("10.1.1.1", 81, 6, 1), false},
        {"IPv6 by every byte", Flow("2001:db8::1", 80, 6, 1), Flow("2001:db8::2", 80, 6, 1), false},
        {"IPv6 and IPv4 with the same first bytes", Flow("2001:db8::1", 80, 6, 1), Flow("32.1.13.184", 80, 6, 1),
         false},
        {"one IPv6 flow", Flow("2001:db8::1", 80, 6, 1, "2001:db8::9"), Flow("2001:db8::1", 80, 6, 1), true},
    };
    for (const Case& c : cases) {
        bool equal = !(c.a < c.b) && !(c.b < c.a);
        EXPECT_EQ(equal, c.same) << c.what;
        if (!c.same) {
            // Not being equal already means that at least one direction is less; this also rules
            // out both at once, which a strict ordering must not allow.
            EXPECT_NE(c.a < c.b, c.b < c.a) << c.what;
        }
    }
}

TEST(FlowAddress, DefaultsAndText)
{
    _stAppNetAddr d;
    EXPECT_EQ(d.port_, 0);
    EXPECT_EQ(d.proto_, 6);
    EXPECT_EQ(d.proxytype_, 0);
    // Flow takes the target first and the source last, while the text prints the source before the
    // target. The closing space is part of the expected text.
    EXPECT_EQ(Flow("192.168.1.10", 443, 6, 1, "10.0.0.5", 40100).tostring(), "10.0.0.5:40100--->192.168.1.10:443 p:6 ");
    EXPECT_EQ(Flow("2001:db8::1", 53, 17, 3, "2001:db8::9", 999).tostring(), "2001:db8::9:999--->2001:db8::1:53 p:17 ");
}

TEST(PolicyObjects, TextsOfRules)
{
    authtest::FakeSession hq(authtest::AddGateway("HQ", 1, {"127.0.0.1:1"}));
    RuleSpec s;
    s.ip = "10.1.0.0";
    s.mask = "255.255.0.0";
    s.first = 80;
    s.last = 443;
    s.name = "OA";
    IPolicyPTR oa = MakeRule(&hq, s);
    EXPECT_EQ(oa->tostring(), "OA p 6 [10.1.0.0:80-443  belong to " + hq.server_name() + "]");
    // Only the part after "belong to" depends on the owner; without one the rule still prints,
    // with a fixed text in place of the server name.
    oa->SetOwner(nullptr);
    EXPECT_EQ(oa->tostring(), "OA p 6 [10.1.0.0:80-443  belong to unknown gateway]");

    LocalReverseProxyPolicy rev;
    rev.LocalPort = 8080;
    rev.ServiceMapport = 80;
    rev.SetOwner(&hq);
    EXPECT_EQ(rev.tostring(), "[8080:8080 map to 80  belong to " + hq.server_name() + "]");
    EXPECT_EQ(rev.GetPolicyType(), REVERSE_PROXY);
    rev.SetOwner(nullptr);

    const std::pair<int, const char*> protocols[] = {{1, "ICMP"}, {6, "TCP"}, {17, "UDP"}, {255, "IP"},
                                                     {0, "PROTOCOL_UNKNOWN"}, {47, "PROTOCOL_UNKNOWN"}};
    for (const auto& p : protocols) EXPECT_STREQ(SSLPolicy::StrProtocol(p.first), p.second) << p.first;
    const std::pair<int, const char*> types[] = {{1, "APP_PROXY"}, {3, "TUN_PROXY"}, {4, "IPSEC_PROXY"},
                                                 {5, "REVERSE_PROXY"}, {2, "PROXYTYPE_UNKNOWN"}, {0, "PROXYTYPE_UNKNOWN"}};
    for (const auto& t : types) EXPECT_STREQ(ProxyTypeName(t.first), t.second) << t.first;
    // Reached even after a failed check above, because the EXPECT macros do not leave the test; a
    // failing ASSERT would skip this reset.
    authtest::ResetGateways();
}

TEST(PolicyObjects, DefaultRecordAndDestructionLog)
{
    PolicyInfo info;
    EXPECT_EQ(info.srcMask, 0xFFFFFFFFu);
    EXPECT_EQ(info.dstMask, 0xFFFFFFFFu);
    EXPECT_EQ(info.proto, 6);
    EXPECT_EQ(info.proxyType, 0);
    EXPECT_EQ(info.ipAddrType, 4);
    qg_testing::CLogCapture log;
    {
        // The block ends the life of the only reference, so the destructor runs while the capture
        // is in place and its lines can be checked below.
        auto p = std::make_shared<SSLPolicy>();
        snprintf(p->AppID, sizeof(p->AppID), "app-7");
    }
    EXPECT_TRUE(log.Contains(", app-7", V4LOG_DEBUG));
    EXPECT_TRUE(log.Contains("SSLPolicy Destructed", V4LOG_DEBUG));
}

TEST(PolicyObjects, ChannelsOfRules)
{
    auto ch = std::make_shared<NullChannel>();
    RuleSpec s;
    s.type = IPSEC_PROXY;
    IPolicyPTR own = MakeChannelRule(nullptr, s, ch);
    EXPECT_EQ(own->getTunnelChannel(), ch);
    ch->SetDirty();
    EXPECT_FALSE(own->getTunnelChannel()) << "a dirty channel serves no more";

    // An SSL rule answers with its session's tunnel channel, never its own.
    authtest::FakeSession fake(authtest::AddGateway("fake", 1, {"127.0.0.1:1"}));
    SSLAuthServer ssl(authtest::AddGateway("ssl", 1, {"127.0.0.1:1"}));
    auto rule = std::make_shared<SSLPolicy>();
    // The rule gets a channel of its own, so that each empty answer below shows this channel being
    // passed over, whichever owner is set.
    rule->setTunnelChannel(std::make_shared<NullChannel>());
    EXPECT_FALSE(rule->getTunnelChannel()) << "no owner";
    rule->SetOwner(&fake);
    EXPECT_FALSE(rule->getTunnelChannel()) << "not an SSL session";
    rule->SetOwner(&ssl);
    EXPECT_FALSE(rule->getTunnelChannel()) << "an SSL session without tunnel";
    authtest::ResetGateways();
}

}  // namespace

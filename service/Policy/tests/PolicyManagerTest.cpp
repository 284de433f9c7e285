// The policy manager: filing, the two flow lookups with their caches, the
// removals and the list queries.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>

#include <map>

#include "AuthTestKit.h"
#include "LocalReverseProxyPolicy.h"
#include "Policy/tests/PolicyTestKit.h"
#include "PolicyManager.h"

using namespace policytest;

namespace {

// Files rules owned by two fake gateway sessions in a PolicyManager and checks which session or
// channel each flow is given, with no network involved. The helpers turn plain addresses into
// outgoing or incoming flows, and a fresh channel per rule lets pointer equality tell which rule
// answered. Lookups fill the manager's caches, so several tests ask, change the rules and ask
// again: the order of those steps is what is being tested. The last test compares the manager, and
// a separate index of the same rules, with a plain walk in filing order.
class PolicyManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_a = new authtest::FakeSession(authtest::AddGateway("A", 1, {"127.0.0.1:1"}));
        m_b = new authtest::FakeSession(authtest::AddGateway("B", 1, {"127.0.0.1:1"}));
    }
    void TearDown() override
    {
        // Clearing the lists leaves the default rule in place, so that one is reset by its own
        // call. Both come before the releases because the rules name these sessions as their
        // owners.
        m_pm.ClearAllPolicyList();
        m_pm.SetDefaultPolicy(IPolicyPTR());
        m_a->Release();
        m_b->Release();
        authtest::ResetGateways();
    }
    // The raw pointer is good for comparing with m_a and m_b, which the fixture holds until
    // TearDown; the handle it came from ends with this statement.
    IAuthServer* App(const char* dst, int port, int proto = 6) { return m_pm.GetAppAuthServer(Flow(dst, port, proto, 1)).get(); }
    CChannelBasePTR Out(const char* dst, int port, int proto) { return m_pm.GetTunnelChannel(Flow(dst, port, proto, 3), false); }
    CChannelBasePTR In(const char* src, int sport, int proto, const char* dst = "10.0.0.2", int port = 5000)
    {
        return m_pm.GetTunnelChannel(Flow(dst, port, proto, 0, src, sport), true);
    }
    // The default range admits every port. An IPv6 rule passes a null mask and has v6only and
    // prefix6 set by the caller afterwards.
    static RuleSpec Spec(int type, const char* ip, const char* mask, int proto, int first = 0, int last = 65535,
                         const char* key = "")
    {
        RuleSpec s;
        s.type = type;
        s.ip = ip;
        s.mask = mask;
        s.proto = proto;
        s.first = first;
        s.last = last;
        s.key = key;
        return s;
    }
    // Each call makes a new object with no gateway of its own, so two rules never share a channel
    // by accident.
    CChannelBasePTR Channel() { return std::make_shared<NullChannel>(); }

    PolicyManager m_pm;
    authtest::FakeSession* m_a = nullptr;
    authtest::FakeSession* m_b = nullptr;
};

TEST_F(PolicyManagerTest, ApplicationLookups)
{
    m_pm.AddPolicy(MakeRule(m_a, Spec(APP_PROXY, "10.1.0.0", "255.255.0.0", 255, 80, 80)));
    m_pm.AddPolicy(MakeRule(m_b, Spec(APP_PROXY, "10.2.0.0", "255.255.0.0", 6, 1000, 2000)));
    m_pm.AddPolicy(MakeRule(m_a, Spec(APP_PROXY, "10.3.0.0", "255.255.0.0", 6)));
    m_pm.AddPolicy(MakeRule(m_b, Spec(APP_PROXY, "10.3.3.0", "255.255.255.0", 6)));
    m_pm.AddPolicy(MakeRule(m_a, Spec(APP_PROXY, "10.4.1.1", "255.255.0.0", 6)));
    m_pm.AddPolicy(MakeRule(nullptr, Spec(APP_PROXY, "10.5.0.0", "255.255.0.0", 6)));
    // These four bytes are 20 01 0d b8 in hex, the start of every 2001:db8: address. If a lookup
    // compared only four bytes of an IPv6 flow, 2001:db8:2::5 would be given to m_b here.
    m_pm.AddPolicy(MakeRule(m_b, Spec(APP_PROXY, "32.1.13.184", "255.255.255.255", 6)));
    m_pm.AddPolicy(MakeRule(m_a, Spec(APP_PROXY, "not-an-address", "0.0.0.0", 255)));
    m_pm.AddPolicy(MakeRule(m_b, Spec(APP_PROXY, "0.0.0.0", "0.0.0.0", 17)));
    RuleSpec v6 = Spec(APP_PROXY, "2001:db8:1::", nullptr, 6);
    v6.v6only = true;
    v6.prefix6 = 48;
    m_pm.AddPolicy(MakeRule(m_a, v6));
    v6.ip = "2001:db8:7::1";  // host bits past the prefix: no network
    m_pm.AddPolicy(MakeRule(m_b, v6));

    struct Case {
        const char* dst;
        int port, proto;
        IAuthServer* want;
        const char* why;
    };
    const Case cases[] = {
        {"10.1.9.9", 80, 6, m_a, "any protocol, port in range"},
        {"10.1.9.9", 81, 6, nullptr, "port out of range"},
        {"10.1.9.9", 0, 1, m_a, "ICMP ignores ports"},
        {"10.2.3.4", 1500, 6, m_b, "TCP range"},
        {"10.2.3.4", 2001, 6, nullptr, "past the range"},
        {"10.2.3.4", 1500, 17, m_b, "UDP: the catch-all UDP rule"},
        {"10.3.3.3", 22, 6, m_a, "the first filed wins over a narrower later rule"},
        {"10.4.9.9", 22, 6, m_a, "host bits of the rule's text are masked"},
        {"10.5.0.1", 22, 6, nullptr, "a rule without owner answers no one"},
        {"11.0.0.1", 22, 6, nullptr, "a bad network text matches nothing"},
        {"2001:db8:1::5", 443, 6, m_a, "IPv6 by prefix"},
        {"2001:db8:2::5", 443, 6, nullptr, "same first four bytes, other /48"},
        {"2001:db8:7::1", 443, 6, nullptr, "an IPv6 host text with a prefix is no network"},
        {"32.1.13.184", 443, 6, m_b, "the IPv4 rule"},
    };
    // Twice: the second round answers from the cache.
    for (int round = 0; round < 2; round++) {
        for (const Case& c : cases) EXPECT_EQ(App(c.dst, c.port, c.proto), c.want) << c.dst << " " << c.why;
    }
    // A host name that no rule here carries and a null address are both answered with -1.
    EXPECT_EQ(m_pm.GetAppServerIp("intranet.example", nullptr), -1);
    EXPECT_EQ(m_pm.GetAppServerIDByAddr(nullptr, 0, 0, 6), -1);
}

TEST_F(PolicyManagerTest, TunnelLookups)
{
    CChannelBasePTR any = Channel(), tcp = Channel(), gre = Channel(), ipsec = Channel(), wide = Channel(),
                    narrow = Channel(), later = Channel(), dflt = Channel();
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.1.0.0", "255.255.0.0", 255), any));
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.2.0.0", "255.255.0.0", 6, 1000, 2000), tcp));
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.3.0.0", "255.255.0.0", 47), gre));
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(IPSEC_PROXY, "10.4.0.0", "255.255.0.0", 255), ipsec));
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.5.0.0", "255.255.0.0", 255), wide));
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.5.5.0", "255.255.255.0", 255), narrow));
    // Two rules cover the same range and the first has no channel. The search ends at the first
    // match, so no case below expects the channel of the second.
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.6.0.0", "255.255.0.0", 255), nullptr));
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.6.0.0", "255.255.0.0", 255), later));
    struct Case {
        const char* dst;
        int port, proto;
        CChannelBasePTR want;
        const char* why;
    };
    qg_testing::CLogCapture log;
    for (bool withDefault : {false, true}) {
        if (withDefault) m_pm.SetDefaultPolicy(MakeChannelRule(m_b, Spec(IPSEC_PROXY, "0.0.0.0", "0.0.0.0", 255, 0, 65535, "all"), dflt));
        CChannelBasePTR fallback = withDefault ? dflt : nullptr;
        // Built anew in each pass because the fallback differs. Address 0 stays unanswered in
        // both, although the default rule's zero mask would cover it.
        const Case cases[] = {
            {"10.1.2.3", 9, 17, any, "protocol 255: every protocol and port"},
            {"10.2.0.1", 1500, 6, tcp, "TCP in range"},
            {"10.2.0.1", 2001, 6, fallback, "TCP past the range"},
            {"10.3.0.1", 0, 47, fallback, "a rule of another protocol than ICMP, TCP, UDP never matches"},
            {"10.4.0.1", 7, 17, ipsec, "IPSec: any protocol and port"},
            {"10.5.5.5", 80, 6, wide, "the first filed wins"},
            {"10.6.0.1", 80, 6, fallback, "first match without channel: the default, not the later rule"},
            {"0.0.0.0", 80, 6, nullptr, "address 0 is never served"},
            {"192.0.2.1", 80, 6, fallback, "no rule"},
        };
        for (const Case& c : cases) EXPECT_EQ(Out(c.dst, c.port, c.proto), c.want) << c.dst << " " << c.why;
    }
    EXPECT_TRUE(log.Contains("10.6.0.1:80 p:6  matched ip protocol policy channel is null", V4LOG_ERROR));

    // Incoming packets are matched on their source.
    EXPECT_EQ(In("10.2.0.9", 1500, 6), tcp);
    // Port 2500 is past the rule's 1000 to 2000, so the default set in the loop's second pass
    // answers.
    EXPECT_EQ(In("10.2.0.9", 2500, 6), dflt);
}

TEST_F(PolicyManagerTest, IncomingAnswersAreKeyedByTheirSource)
{
    CChannelBasePTR ch = Channel();
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.1.0.0", "255.255.0.0", 255), ch));
    EXPECT_EQ(In("10.1.2.3", 80, 6), ch);
    // Same destination, port, protocol and direction, another source that
    // no rule covers: it must not get the cached channel.
    EXPECT_FALSE(In("172.16.0.1", 80, 6));
    // Port 81 was not asked before, so this flow has no earlier answer to reuse and shows that
    // matching itself finds no rule for the source.
    EXPECT_FALSE(In("172.16.0.1", 81, 6));
}

TEST_F(PolicyManagerTest, IPv6FlowsAreCachedByTheWholeAddress)
{
    RuleSpec v6 = Spec(APP_PROXY, "2001:db8:1::", nullptr, 6);
    v6.v6only = true;
    v6.prefix6 = 48;
    m_pm.AddPolicy(MakeRule(m_a, v6));
    // Asked first so that its answer is cached. The next flow has the same port, protocol and
    // leading bytes 20 01 0d b8, and a key cut to four bytes would hand it m_a.
    EXPECT_EQ(App("2001:db8:1::5", 443), m_a);
    EXPECT_EQ(App("2001:db8:2::5", 443), nullptr) << "the cached answer of a flow with the same first bytes";
}

TEST_F(PolicyManagerTest, DirtyChannelsAreMatchedAgain)
{
    CChannelBasePTR first = Channel(), second = Channel();
    IPolicyPTR rule = MakeChannelRule(m_a, Spec(TUN_PROXY, "10.1.0.0", "255.255.0.0", 255), first);
    m_pm.AddPolicy(rule);
    EXPECT_EQ(Out("10.1.0.1", 80, 6), first);
    EXPECT_EQ(m_pm.TunnelCacheSize(), 1u);
    // The mark makes the cached answer unusable, so the next lookup goes back to the rule and
    // finds its new channel. The count of 1 afterwards shows the old entry was replaced and not
    // joined by a second.
    first->SetDirty();
    rule->setTunnelChannel(second);
    EXPECT_EQ(Out("10.1.0.1", 80, 6), second);
    EXPECT_EQ(m_pm.TunnelCacheSize(), 1u);
}

TEST_F(PolicyManagerTest, RemovedRulesTakeTheirCachedAnswers)
{
    CChannelBasePTR ch = Channel(), ch2 = Channel();
    // Each pair below covers the same flows, m_a's rule first, so m_b's rule can answer only once
    // the first is gone.
    m_pm.AddPolicy(MakeRule(m_a, Spec(APP_PROXY, "10.1.0.0", "255.255.0.0", 6, 0, 65535, "app1")));
    m_pm.AddPolicy(MakeRule(m_b, Spec(APP_PROXY, "10.1.0.0", "255.255.0.0", 6, 0, 65535, "app1b")));
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(TUN_PROXY, "10.2.0.0", "255.255.0.0", 255, 0, 65535, "tun1"), ch));
    m_pm.AddPolicy(MakeChannelRule(m_b, Spec(TUN_PROXY, "10.2.0.0", "255.255.0.0", 255, 0, 65535, "tun1b"), ch2));

    // By key: the next rule answers at once, while the removed rule's
    // channel is still clean.
    EXPECT_EQ(App("10.1.0.1", 80), m_a);
    m_pm.RmListPolicyByKey("app1");
    EXPECT_EQ(App("10.1.0.1", 80), m_b);
    EXPECT_EQ(Out("10.2.0.1", 80, 6), ch);
    m_pm.RmListPolicyByKey("tun1");
    // Since the channel is still clean, the change to ch2 cannot come from the dirty check: the
    // removal itself has to drop the cached answer.
    EXPECT_FALSE(ch->IsDirty());
    EXPECT_EQ(Out("10.2.0.1", 80, 6), ch2);

    // By gateway: the channel has no gateway of its own.
    m_pm.RemovePolicyByServer(m_b);
    EXPECT_EQ(Out("10.2.0.1", 80, 6), nullptr);
    EXPECT_EQ(App("10.1.0.1", 80), nullptr);
    // The two lookups just above found nothing, so a count of zero also shows that unanswered
    // flows leave no entry behind.
    EXPECT_EQ(m_pm.AppCacheSize() + m_pm.TunnelCacheSize(), 0u);
}

TEST_F(PolicyManagerTest, RemovalByKeyAndTheDefaultRule)
{
    CChannelBasePTR dflt = Channel(), tun = Channel();
    // The default and the filed rule share the key on purpose: one removal by key takes the
    // default alone, and a second call is needed for the filed rule.
    m_pm.SetDefaultPolicy(MakeChannelRule(m_b, Spec(IPSEC_PROXY, "0.0.0.0", "0.0.0.0", 255, 0, 65535, "k"), dflt));
    m_pm.AddPolicy(MakeChannelRule(m_b, Spec(IPSEC_PROXY, "10.9.0.0", "255.255.0.0", 255, 0, 65535, "k"), tun));
    // True for a session other than the default rule's owner, false for the owner itself, and
    // false for m_a too once the default is gone.
    EXPECT_TRUE(m_pm.IsEnableDefaultPolicy(m_a));
    EXPECT_FALSE(m_pm.IsEnableDefaultPolicy(m_b));
    EXPECT_EQ(Out("192.0.2.1", 80, 6), dflt);

    qg_testing::CLogCapture log;
    m_pm.RemovePolicyByKey("");
    EXPECT_TRUE(log.Contains("PolicyManager remove  policy by !", V4LOG_DEBUG));
    EXPECT_FALSE(dflt->IsDirty());
    m_pm.RemovePolicyByKey("k");
    // RemovePolicyByKey also marks the channel dirty, whereas RmListPolicyByKey leaves it clean.
    EXPECT_TRUE(dflt->IsDirty());
    EXPECT_FALSE(m_pm.IsEnableDefaultPolicy(m_a));
    EXPECT_EQ(Out("192.0.2.1", 80, 6), nullptr);
    EXPECT_EQ(Out("10.9.0.1", 80, 6), tun) << "the filed rule of the same key stays";
    m_pm.RemovePolicyByKey("k");
    EXPECT_TRUE(tun->IsDirty());
    EXPECT_EQ(Out("10.9.0.1", 80, 6), nullptr);
}

TEST_F(PolicyManagerTest, FilingAndListQueries)
{
    qg_testing::CLogCapture log;
    // Rules of these types are refused with an error line and are not filed, as the empty list
    // below confirms.
    for (int type : {0, 2, 6}) m_pm.AddPolicy(MakeRule(m_a, Spec(type, "10.1.0.0", "255.255.0.0", 6)));
    for (int type : {0, 2, 6}) EXPECT_TRUE(log.Contains("invalid proxyType =" + std::to_string(type), V4LOG_ERROR));
    std::list<IPolicyPTR> all;
    m_pm.GetAllPolicy(all);
    EXPECT_TRUE(all.empty());

    RuleSpec named = Spec(APP_PROXY, "10.1.0.0", "255.255.0.0", 6, 0, 65535, "id1");
    named.name = "speed";
    // Same key and same name, different owners: a lookup by key has to choose by filing order, a
    // lookup by name by the session.
    IPolicyPTR app = MakeRule(m_a, named), appB = MakeRule(m_b, named);
    IPolicyPTR tun = MakeRule(m_a, Spec(TUN_PROXY, "10.2.0.0", "255.255.0.0", 255, 0, 65535, "id2"));
    IPolicyPTR rev = std::make_shared<LocalReverseProxyPolicy>();
    // This is a local copy, so the key takes effect only when the whole structure is set back.
    PolicyInfo info = rev->getPolicyInfo();
    snprintf(info.key, sizeof(info.key), "id1");
    rev->setPolicyInfo(info);
    rev->SetOwner(m_b);
    IPolicyPTR dflt = MakeRule(m_b, Spec(IPSEC_PROXY, "0.0.0.0", "0.0.0.0", 255));
    // Filed out of kind order to show how lists are built: application rules, then tunnel, then
    // reverse rules, each kind in filing order. Hence app, filed last, is listed second.
    for (const IPolicyPTR& p : {appB, rev, tun, app}) m_pm.AddPolicy(p);
    m_pm.SetDefaultPolicy(dflt);
    EXPECT_TRUE(log.Contains("AddPolicy type REVERSE_PROXY:[0:0 map to 0  belong to", V4LOG_DEBUG));

    typedef std::list<IPolicyPTR> L;
    L list;
    m_pm.GetAllPolicy(list);
    EXPECT_EQ(list, (L{appB, app, tun, rev}));
    // A null session means all owners, and the default rule comes last. The list still holds four
    // entries here and ends with five, so this call replaces the contents.
    m_pm.GetPolicyByAuthServer(nullptr, list);
    EXPECT_EQ(list, (L{appB, app, tun, rev, dflt}));
    m_pm.GetPolicyByAuthServer(m_b, list);
    EXPECT_EQ(list, (L{appB, rev, dflt}));
    // The three queries by kind append to the list, unlike the one above, so it has to be emptied
    // first. m_a owns no reverse rule and the third adds nothing.
    list.clear();
    m_pm.GetSSLAppPolicyByAuthServer(m_a, list);
    m_pm.GetTunPolicyByAuthServer(m_a, list);
    m_pm.GetReversePolicyByAuthServer(m_a, list);
    EXPECT_EQ(list, (L{app, tun}));
    EXPECT_EQ(m_pm.GetPolicyInfoByKey("id1"), appB);
    EXPECT_EQ(m_pm.GetPolicyInfoByKey("id2"), tun);
    EXPECT_EQ(m_pm.GetPolicyByName(m_a, "speed"), app);
    EXPECT_EQ(m_pm.GetPolicyByName(m_a, "other"), nullptr);
    // The rule found belongs to m_b, so the session passed does not narrow this lookup. The key
    // id2 exists, but on a tunnel rule, and is not found.
    EXPECT_EQ(m_pm.GetReversePolicyById(m_a, "id1"), rev);
    EXPECT_EQ(m_pm.GetReversePolicyById(m_a, "id2"), nullptr);

    // Only m_b's application rules go, which uncovers app as the next holder of id1.
    m_pm.RmListPolicyByAuthServer(APP_PROXY, m_b);
    EXPECT_EQ(m_pm.GetPolicyInfoByKey("id1"), app);
    m_pm.ClearAllPolicyList();
    m_pm.GetPolicyByAuthServer(nullptr, list);
    EXPECT_EQ(list, (L{dflt})) << "the default rule outlives a clear";
}

TEST_F(PolicyManagerTest, GatewayModeChannelsLeaveTheCache)
{
    authtest::FakeSession* gm = new authtest::FakeSession(authtest::AddGateway("G", 1, {"127.0.0.1:1"}));
    gm->SetFlag(AUTHSERVER_FLAG_GATEWAY_MODE);
    // The first channel names the gateway-mode session as its own, while both rules belong to m_a.
    // Only one cached answer goes later, so the choice rests on the channel's gateway and not on
    // the rule's owner.
    CChannelBasePTR mine = std::make_shared<NullChannel>(gm), plain = Channel();
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(IPSEC_PROXY, "10.1.0.0", "255.255.0.0", 255), mine));
    m_pm.AddPolicy(MakeChannelRule(m_a, Spec(IPSEC_PROXY, "10.2.0.0", "255.255.0.0", 255), plain));
    // The results are ignored: these two lookups only fill the cache.
    Out("10.1.0.1", 1, 6);
    Out("10.2.0.1", 1, 6);
    EXPECT_EQ(m_pm.TunnelCacheSize(), 2u);
    m_pm.RmGateWayModeTunnelCache();
    EXPECT_EQ(m_pm.TunnelCacheSize(), 1u);
    // The rule and the local pointer both hold the channel that refers to gm, so they are dropped
    // before gm is released.
    m_pm.ClearAllPolicyList();
    mine.reset();
    gm->Release();
}

TEST_F(PolicyManagerTest, CachesAreBounded)
{
    m_pm.AddPolicy(MakeRule(m_a, Spec(APP_PROXY, "10.0.0.0", "255.0.0.0", 6)));
    // Ten distinct flows more than the cache may hold, so room has to be made while the answers
    // stay right.
    const size_t flows = PolicyManager::kMaxCacheEntries + 10;
    for (size_t i = 0; i < flows; i++) {
        uint32_t a = htonl(0x0A000000u + (uint32_t)i);
        ASSERT_EQ(m_pm.GetAppAuthServer(_stAppNetAddr(&a, 4, 80, 6, 1)).get(), m_a);
    }
    EXPECT_LE(m_pm.AppCacheSize(), PolicyManager::kMaxCacheEntries);
}

// The index answers as a walk of the list in filing order would, also
// after rules were removed and filed again: the manager with the rule's
// gateway, an index of the same rules alone with the rule itself.
TEST_F(PolicyManagerTest, IndexAgreesWithAWalkOfTheRules)
{
    // A plain copy of each rule's fields for the reference walk, with net and mask in network byte
    // order. The vector's order stands for the filing order, and rule is the very object filed.
    struct Walked {
        uint32_t net, mask;
        int lo, hi, proto;
        IAuthServer* owner;
        std::string key;
        IPolicyPTR rule;
    };
    CPolicyIndex alone;
    std::vector<Walked> rules;
    // A fixed start makes each run produce the same rules and probes, so a failure can be
    // repeated. The unsigned arithmetic wraps by definition.
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    // More masks than a lookup fetches at once.
    const int prefixes[] = {8, 12, 16, 18, 20, 22, 24, 26, 28, 30, 32};
    for (int i = 0; i < 600; i++) {
        int prefix = prefixes[next() % (sizeof(prefixes) / sizeof(prefixes[0]))];
        // Prefixes run from 8 to 32, so the shift stays between 24 and 0; a shift by 32 would be
        // undefined. Prefix 20 shifts by 12 and gives 255.255.240.0.
        uint32_t mask = htonl(0xFFFFFFFFu << (32 - prefix));
        uint32_t net = htonl(0x0A000000u | (next() & 0x00FFFFFFu)) & mask;
        int lo = (int)(next() % 1000), hi = lo + (int)(next() % 500);
        // Either value admits TCP, the one protocol probed below, which is why the walk and the
        // index predicate can leave the protocol out.
        int proto = (int)(next() % 3 == 0 ? 255 : 6);
        Walked w{net, mask, lo, hi, proto, next() % 2 ? (IAuthServer*)m_a : (IAuthServer*)m_b, "k" + std::to_string(i),
                 {}};
        struct in_addr n, m;
        n.s_addr = net;
        m.s_addr = mask;
        // inet_ntoa reuses one buffer, so each result is copied into a string before the next call
        // overwrites it.
        std::string ip = inet_ntoa(n), maskText = inet_ntoa(m);
        w.rule = MakeRule(w.owner, Spec(APP_PROXY, ip.c_str(), maskText.c_str(), proto, lo, hi, w.key.c_str()));
        m_pm.AddPolicy(w.rule);
        alone.Add(w.rule);
        rules.push_back(w);
    }
    auto check = [&](const char* when) {
        for (int i = 0; i < 3000; i++) {
            uint32_t dst = htonl(0x0A000000u | (next() & 0x00FFFFFFu));
            if (i % 2) dst = (rules[next() % rules.size()].net) | (dst & htonl(0xFF));
            // Ranges end at 1498 at most and ports go up to 1599, so some probes are beyond every
            // range.
            int port = (int)(next() % 1600);
            const Walked* want = nullptr;
            for (const Walked& w : rules) {
                if (((dst ^ w.net) & w.mask) == 0 && port >= w.lo && port <= w.hi) {
                    want = &w;
                    break;
                }
            }
            ASSERT_EQ(m_pm.GetAppAuthServer(_stAppNetAddr(&dst, 4, (uint16_t)port, 6, 1)).get(),
                      want ? want->owner : nullptr)
                << when << " " << i;
            // The port is checked by the predicate, so a rule that fits the address but not the
            // port must be passed over in favour of a later one.
            const CPolicyIndex::Match* found =
                alone.Find(reinterpret_cast<const uint8_t*>(&dst), false, [port](const CPolicyIndex::Fields& f) {
                    return f.startPort <= port && port <= f.endPort;
                });
            // Compares the rule itself. With just two owners, a wrong rule could still give the
            // right session in the check above.
            ASSERT_EQ(found ? found->policy : nullptr, want ? want->rule.get() : nullptr) << when << " " << i;
        }
    };
    check("filed");
    // Every third rule withdrawn, then the first ten filed again (last).
    std::vector<IPolicyPTR> removed;
    for (size_t i = 0; i < rules.size(); i += 3) {
        m_pm.RmListPolicyByKey(rules[i].key.c_str());
        // Removes by object identity here and by key in the manager; the keys are unique, so both
        // lose the same rule.
        alone.Remove([&](const IPolicy& p) { return &p == rules[i].rule.get(); }, true, removed);
    }
    std::vector<Walked> kept;
    for (size_t i = 0; i < rules.size(); i++) {
        if (i % 3 != 0) kept.push_back(rules[i]);
    }
    // Indexes 0, 3, up to 27 are ten of the withdrawn rules. Each returns as a new object behind
    // all survivors, so it now loses to any overlapping rule that used to come after it.
    for (size_t i = 0; i < 30; i += 3) {
        struct in_addr n, m;
        n.s_addr = rules[i].net;
        m.s_addr = rules[i].mask;
        std::string ip = inet_ntoa(n), maskText = inet_ntoa(m);
        rules[i].rule = MakeRule(rules[i].owner, Spec(APP_PROXY, ip.c_str(), maskText.c_str(), rules[i].proto,
                                                      rules[i].lo, rules[i].hi, rules[i].key.c_str()));
        m_pm.AddPolicy(rules[i].rule);
        alone.Add(rules[i].rule);
        kept.push_back(rules[i]);
    }
    // Replaced only after the loop, which still needs the old numbering. The check holds rules by
    // reference and so walks the new order.
    rules = kept;
    check("after removals");
}

}  // namespace

// The NetInfo store with documents from the test gateway's builders: rules
// filed and refused, gateway addresses, the cache tree and netcfg.xml, the
// hashes in policyhash.xml through the configuration hooks.
#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/Sandbox.h>
#include <QGConfig.h>
#include <sys/stat.h>

#include "AuthClientService.h"
#include "AuthTestKit.h"
#include "ConfigFile.h"
#include "Runtime/ConfigWiring.h"
#include "GateWayProxyList.h"
#include "NetCfgPolicy.h"
#include "Policy/tests/PolicyTestKit.h"
#include "PolicyManager.h"
#include "ServerConfigStorage.h"

#include <algorithm>
#include <functional>

using namespace policytest;

namespace {

// Gives each test two logged-in gateways, A and B, on the process-wide stores. Those stores
// outlive a test, so TearDown has to empty them for the next one.
class NetCfgPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests create and delete files under a fixed system path, which the sandbox keeps
        // apart from the machine's own.
        QG_REQUIRE_MOUNT_SANDBOX();
        mkdir("/opt/velmar/etc", 0755);
        // A cache file from an earlier test would otherwise be taken for one written by this test.
        unlink(CNetCfgPolicy::CachePath().c_str());
        InstallConfigHooks();
        m_a = Session("A");
        m_b = Session("B");
    }
    void TearDown() override
    {
        // Rules are withdrawn by session pointer, so this comes before ResetGateways, while the
        // pointers in m_sessions can still be used.
        for (IAuthServer* s : m_sessions) PolicyManager::Instance()->RemovePolicyByServer(s);
        PolicyManager::Instance()->ClearAllPolicyList();
        CGateWayProxyList::Instance()->ClearGatewayProxyList();
        authtest::ResetGateways();
    }
    // Registers a gateway and a session for it. The session is handed to the client service and
    // not deleted here; m_sessions only remembers the pointer for TearDown. A test that has a
    // session freed earlier must take it out of that list.
    IAuthServer* Session(const std::string& id, bool cascade = false)
    {
        AuthServerInfo* info = authtest::AddGateway(id, 1, {"127.0.0.1:1"});
        // Set before the session is built on this record.
        info->bCascade_GW_ = cascade;
        IAuthServer* s = new authtest::FakeSession(info);
        EXPECT_TRUE(CAuthClientService::Instance()->AddAuthServer(s));
        m_sessions.push_back(s);
        return s;
    }
    // Builds a document from a JSON description and applies it, by default with saving, so the
    // cache file is written as well. An empty document means the builder failed; it is reported
    // with the description, since Update alone would just return -1.
    static int Apply(IAuthServer* s, const std::string& spec, int nSave = 1)
    {
        std::string doc = Document("netinfo", spec);
        EXPECT_FALSE(doc.empty()) << spec;
        return CNetCfgPolicy::Instance()->Update(s, doc.data(), (int)doc.size(), nSave);
    }
    static std::list<IPolicyPTR> Rules(IAuthServer* s)
    {
        std::list<IPolicyPTR> l;
        PolicyManager::Instance()->GetPolicyByAuthServer(s, l);
        return l;
    }
    // Asks as live traffic would, with a TCP flow on asking path 1, and gives the session whose
    // rule matches or null when none does.
    static IAuthServer* Serves(const char* dst, int port)
    {
        return PolicyManager::Instance()->GetAppAuthServer(Flow(dst, port, 6, 1)).get();
    }
    // The return code of the list calls is dropped: a gateway without a record simply yields an
    // empty vector.
    static std::vector<std::string> Addrs(IAuthServer* s, bool web)
    {
        std::list<GateWayIP> l;
        if (web) CGateWayProxyList::Instance()->GetWebServiceAddrList(s, l);
        else CGateWayProxyList::Instance()->GetGatewayAddrList(s, l);
        std::vector<std::string> out;
        for (const GateWayIP& g : l) out.push_back(g.szIp);
        return out;
    }

    std::vector<IAuthServer*> m_sessions;
    IAuthServer* m_a = nullptr;
    IAuthServer* m_b = nullptr;
};

// One document carries six rules, of which two are refused and four filed. A refused rule must
// neither fail the whole document, so Apply still returns 0, nor stop the rules after it.
TEST_F(NetCfgPolicyTest, RulesFromAppServerElements)
{
    // Longer than the 255 characters that are kept of an id, so the cut shows in the key and in
    // AppID.
    const std::string longId(300, 'i');
    qg_testing::CLogCapture log;
    ASSERT_EQ(Apply(m_a, R"({"netinfos": [{"gateways": [{"apps": [
        {"proxy_type": 1, "id": "bad", "name": "BadNet", "ip": "10.1.1.1", "mask": "255.255.255.0"},
        {"proxy_type": 3, "id": "all", "ip": "0.0.0.0", "mask": "0.0.0.0", "protocol": 255},
        {"id": "untyped", "ip": "10.3.0.0", "mask": "255.255.0.0"},
        {"proxy_type": 1, "id": "host", "ip": "10.4.0.9", "port_start": 80, "port_end": 80},
        {"proxy_type": 1, "id": ")" + longId + R"(", "name": "long", "ip": "10.5.0.0", "mask": "255.255.0.0",
         "port_end": 65535, "ipv6": "2001:db8::", "ipv6_mask_len": 32, "domain": "oa.example", "map_ip": "1.1.1.1",
         "map_port": 8080},
        {"proxy_type": 1, "id": "ports", "ip": "10.6.0.0", "mask": "255.255.0.0", "port_start": 70000,
         "port_end": 65536, "protocol": 262}
    ]}]}]})"),
              0);
    EXPECT_TRUE(log.Contains("访问策略 BadNet[10.1.1.1:255.255.255.0]中IP网段与子网掩码不匹配", V4LOG_WARN));
    // The rule without a proxy_type is read as type 0, which is refused.
    EXPECT_TRUE(log.Contains("invalid proxyType =0", V4LOG_ERROR));

    std::list<IPolicyPTR> rules = Rules(m_a);
    std::vector<std::string> keys;
    for (const IPolicyPTR& p : rules) keys.push_back(p->getPolicyKey());
    // The expected order is by mask, narrowest first, and not by place in the document: 32 bits
    // for host, 16 for the long one and ports, 0 for all. The catch-all rule comes second in the
    // document and last here.
    EXPECT_EQ(keys, (std::vector<std::string>{"host", longId.substr(0, 255), "ports", "all"}));

    EXPECT_EQ(Serves("10.4.0.9", 80), m_a) << "no mask: the host";
    EXPECT_EQ(Serves("10.4.0.10", 80), nullptr);
    EXPECT_EQ(Serves("10.1.1.1", 80), nullptr) << "the refused rule";
    EXPECT_EQ(Serves("10.3.0.1", 80), nullptr) << "the untyped rule";

    // The lookup has to use the shortened id, since that is the key the rule was filed under.
    auto lng = std::dynamic_pointer_cast<SSLPolicy>(PolicyManager::Instance()->GetPolicyInfoByKey(longId.substr(0, 255).c_str()));
    ASSERT_TRUE(lng);
    EXPECT_EQ(std::string(lng->AppID), longId.substr(0, 255));
    EXPECT_STREQ(lng->AppIpV6, "2001:db8::");
    EXPECT_EQ(lng->nMaskIPv6Len, 32);
    EXPECT_STREQ(lng->AppDomain, "oa.example");
    EXPECT_EQ(lng->MapPort, 8080);
    EXPECT_EQ(lng->getPolicyInfo().dstMask, inet_addr("255.255.0.0"));
    // The document gives no source mask; the rule is still filed with all bits set.
    EXPECT_EQ(lng->getPolicyInfo().srcMask, 0xFFFFFFFFu);
    // One rule serves both families: 2001:db8:9::1 shares the first 32 bits with 2001:db8::, so
    // the IPv6 part of the long rule matches.
    EXPECT_EQ(PolicyManager::Instance()->GetAppAuthServer(Flow("2001:db8:9::1", 443, 6, 1)).get(), m_a);

    // Numbers are cut to their field's width.
    IPolicyPTR ports = PolicyManager::Instance()->GetPolicyInfoByKey("ports");
    ASSERT_TRUE(ports);
    // 70000 leaves 4464 in sixteen bits, 65536 leaves 0, and protocol 262 leaves 6 in eight bits.
    EXPECT_EQ(ports->getPolicyInfo().startPort, 70000 % 65536);
    EXPECT_EQ(ports->getPolicyInfo().endPort, 0);
    EXPECT_EQ(ports->getPolicyInfo().proto, 262 % 256);

    IPolicyPTR all = PolicyManager::Instance()->GetPolicyInfoByKey("all");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->GetPolicyType(), TUN_PROXY);
    EXPECT_EQ(all->getPolicyInfo().dstMask, 0u);
}

// The refusal of a rule with host bits is told in at most 127 bytes; a long
// name is cut before a character, never inside one (the desktop program
// shows the bytes of a cut character as a replacement mark).
TEST_F(NetCfgPolicyTest, MismatchNoticeCutBetweenCharacters)
{
    // The single-byte letter shifts the characters so that the limit falls inside one. Without it
    // the text before the name is 13 bytes, and 38 characters of 3 bytes would end exactly at 127,
    // where even a plain byte cut looks right.
    std::string name = "A";
    for (int i = 0; i < 40; ++i) name += "网";
    qg_testing::CLogCapture log;
    ASSERT_EQ(Apply(m_a, R"({"netinfos": [{"gateways": [{"apps": [
        {"proxy_type": 1, "id": "bad", "name": ")" +
                             name + R"(", "ip": "10.1.1.1", "mask": "255.255.255.0"}
    ]}]}]})"),
              0);
    const std::string full = "访问策略 " + name + "[10.1.1.1:255.255.255.0]中IP网段与子网掩码不匹配，该策略视为无效。";
    std::string told;
    for (const auto& line : log.Lines()) {
        // Picks the notice by its level and its beginning, since the end of the text is what gets
        // cut.
        if (line.first == V4LOG_WARN && line.second.rfind("访问策略 ", 0) == 0) told = line.second;
    }
    // "访问策略 A" is 14 bytes, each "网" 3: the 37th whole one ends at byte 125.
    EXPECT_EQ(full.substr(0, 125), told);
    EXPECT_TRUE(Rules(m_a).empty());
}

// Goes through the refusals by their codes: -1 for no body or no length, -2 for text that is not
// XML. The last case shows that a failure halfway does not undo what was applied before it.
TEST_F(NetCfgPolicyTest, UnreadableBodies)
{
    qg_testing::CLogCapture log;
    EXPECT_EQ(CNetCfgPolicy::Instance()->Update(m_a, nullptr, 10, 1), -1);
    EXPECT_EQ(CNetCfgPolicy::Instance()->Update(m_a, "<a/>", 0, 1), -1);
    EXPECT_EQ(CNetCfgPolicy::Instance()->Update(m_a, "<a><b></a>", 10, 1), -2);
    // Blank text has a length, so it passes the first check and fails in the parser.
    EXPECT_EQ(CNetCfgPolicy::Instance()->Update(m_a, "  ", 2, 1), -2);
    EXPECT_EQ(Apply(m_a, R"({"extra": [{"name": "Other", "attrs": {}}]})"), 0) << "no NetInfo: nothing changes";

    // The Apply just above ran with saving on, so the file is removed to let the check at the end
    // speak for the next call alone.
    unlink(CNetCfgPolicy::CachePath().c_str());
    // The second NetInfo has no children and fails the call after the first one has already been
    // filed.
    ASSERT_EQ(Apply(m_a, R"({"netinfos": [{"gateways": [{"apps": [{"proxy_type": 1, "id": "x", "ip": "10.1.0.1"}]}]},
                                        {"raw": "<NetInfo/>"}]})"),
              -1);
    EXPECT_TRUE(log.Contains("Parse Net Cfg Failed!", V4LOG_ERROR));
    EXPECT_EQ(Serves("10.1.0.1", 0), m_a) << "the NetInfo before the empty one stays applied";
    struct stat st;
    // A failing stat means that there is no file.
    EXPECT_NE(stat(CNetCfgPolicy::CachePath().c_str(), &st), 0) << "the cache file is not written";
}

// Applies documents in the order A, B, A, so that the second one from A has to replace A's rules
// without touching B's. The same sequence is then checked in the lookups, in the address lists, in
// the cache file and after reading that file back.
TEST_F(NetCfgPolicyTest, TwoGatewaysTheCacheTreeAndTheirAddresses)
{
    // The third gateway address has 25 characters and is there to be left out, while the two
    // before it stay.
    const char* first = R"({"netinfos": [{"gateways": [{"apps": [{"proxy_type": 1, "id": "a1", "ip": "10.1.0.1"}],
        "gateway_addrs": ["192.0.2.1", "192.0.2.2", "1234567890123456789012345"], "webservice_addrs": ["192.0.2.9"]}]}]})";
    const char* fromB = R"({"netinfos": [{"gateways": [{"apps": [{"proxy_type": 1, "id": "b1", "ip": "10.2.0.1"}],
        "gateway_addrs": ["198.51.100.1"]}]}]})";
    // Carries a rule but no addresses, to show that the two are replaced independently.
    const char* second = R"({"netinfos": [{"gateways": [{"apps": [{"proxy_type": 1, "id": "a2", "ip": "10.3.0.1"}]}]}]})";
    std::vector<std::string> none;
    EXPECT_EQ(Addrs(m_a, false), none);
    // The list starts with one entry, so the check shows that a gateway without a record gets -2
    // and the caller's list is neither cleared nor added to.
    std::list<GateWayIP> untouched(1);
    EXPECT_EQ(CGateWayProxyList::Instance()->GetGatewayAddrList(m_a, untouched), -2);
    EXPECT_EQ(untouched.size(), 1u);

    ASSERT_EQ(Apply(m_a, first), 0);
    ASSERT_EQ(Apply(m_b, fromB), 0);
    EXPECT_EQ(Addrs(m_a, false), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"})) << "an over-long address is left out";
    EXPECT_EQ(Addrs(m_a, true), (std::vector<std::string>{"192.0.2.9"}));
    ASSERT_EQ(Apply(m_a, second), 0);

    EXPECT_EQ(Serves("10.1.0.1", 0), nullptr) << "A's first rules are replaced";
    EXPECT_EQ(Serves("10.3.0.1", 0), m_a);
    EXPECT_EQ(Serves("10.2.0.1", 0), m_b) << "B's rules stay";
    EXPECT_EQ(Addrs(m_b, false), (std::vector<std::string>{"198.51.100.1"})) << "B's addresses stay";
    EXPECT_EQ(Addrs(m_a, false), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}))
        << "a NetInfo without addresses keeps the gateway's record";

    // The cache file: one NetInfo per gateway, A's replaced in place.
    std::string file = Decipher(CNetCfgPolicy::CachePath());
    size_t a = file.find("<NetInfo uid=\"A\""), b = file.find("<NetInfo uid=\"B\"");
    ASSERT_NE(a, std::string::npos) << file;
    ASSERT_NE(b, std::string::npos) << file;
    // A was applied last but still stands first, so its element was replaced where it was and not
    // appended at the end.
    EXPECT_LT(a, b);
    // The condition keeps b - a from wrapping around when the order is wrong, which EXPECT_LT
    // reports without ending the test.
    const std::string ofA = a < b ? file.substr(a, b - a) : std::string();
    // The old rule is looked for only within A's element, because other gateways' elements in the
    // file may hold the same text.
    EXPECT_EQ(ofA.find("a1"), std::string::npos) << ofA;
    EXPECT_NE(ofA.find("\"a2\""), std::string::npos) << ofA;
    // Gateways of earlier cases in this process may hold NetInfos of their
    // own in the same tree: A and B have one each.
    EXPECT_EQ(file.find("<NetInfo uid=\"A\"", a + 1), std::string::npos) << file;
    EXPECT_EQ(file.find("<NetInfo uid=\"B\"", b + 1), std::string::npos) << file;
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);

    // Read back: the rules are filed again from the file.
    PolicyManager::Instance()->ClearAllPolicyList();
    // The rules in memory were cleared just before, so the answers below can come only from the
    // file.
    EXPECT_EQ(CNetCfgPolicy::Instance()->LoadNetPolicyCfg(), 0);
    EXPECT_EQ(Serves("10.3.0.1", 0), m_a);
    EXPECT_EQ(Serves("10.2.0.1", 0), m_b);
}

// A gateway may send rules that another one serves. The four rules name a cascade gateway, an
// ordinary gateway, an unknown one and the sender itself; only the first and the last may answer a
// lookup.
TEST_F(NetCfgPolicyTest, RulesForCascadeGateways)
{
    IAuthServer* cascade = Session("C", true);
    IAuthServer* plain = Session("D");
    const char* body = R"({"netinfos": [{"gateways": [{"apps": [
        {"proxy_type": 1, "id": "viaC", "ip": "10.7.0.1", "cascade_gateway_id": "C"},
        {"proxy_type": 1, "id": "viaD", "ip": "10.8.0.1", "cascade_gateway_id": "D"},
        {"proxy_type": 1, "id": "viaX", "ip": "10.9.0.1", "cascade_gateway_id": "X"},
        {"proxy_type": 1, "id": "self", "ip": "10.6.0.1", "cascade_gateway_id": "A"}]}]}]})";
    qg_testing::CLogCapture log;
    // Applied twice, so that copies filed for C in the first round would show up doubled if the
    // second round did not withdraw them.
    for (int round = 0; round < 2; round++) ASSERT_EQ(Apply(m_a, body), 0);
    EXPECT_EQ(Serves("10.7.0.1", 0), cascade);
    EXPECT_EQ(Serves("10.8.0.1", 0), nullptr) << "D is no cascade gateway";
    EXPECT_EQ(Serves("10.9.0.1", 0), nullptr);
    // A rule naming its own sender is served by the sender, though A is no cascade gateway.
    EXPECT_EQ(Serves("10.6.0.1", 0), m_a);
    EXPECT_TRUE(log.Contains("rule viaD for gateway D refused: not a cascade gateway", V4LOG_ERROR));
    EXPECT_EQ(Rules(cascade).size(), 1u) << "the second NetInfo replaced the first one's copy";
    EXPECT_EQ(Rules(plain).size(), 0u);
    std::list<IPolicyPTR> all;
    PolicyManager::Instance()->GetAllPolicy(all);
    // Still one entry per rule of the document after two rounds; leftovers of the first would
    // raise the count.
    EXPECT_EQ(all.size(), 4u);
}

// A cascade gateway deleted from the configuration takes along every rule
// filed for it, though it never logged in to withdraw them: a lookup finds
// no gateway instead of the freed session, the session is freed, and the
// sender's own rules stay.
TEST_F(NetCfgPolicyTest, ADeletedCascadeGatewayTakesTheRulesNamingItAlong)
{
    const char* body = R"({"netinfos": [{"gateways": [{"apps": [
        {"proxy_type": 1, "id": "viaC", "ip": "10.7.0.1", "cascade_gateway_id": "C"},
        {"proxy_type": 1, "id": "self", "ip": "10.6.0.1"}]}]}]})";
    struct Case {
        const char* name;
        bool lookedUpBefore;  // an answer for the cascade gateway is cached
    } cases[] = {{"answer cached before the deletion", true}, {"first lookup after the deletion", false}};
    // Each round creates C again and applies the body again, because the round before deleted the
    // gateway together with its rule.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IAuthServer* cascade = Session("C", true);
        ASSERT_EQ(Apply(m_a, body), 0);
        if (c.lookedUpBefore) {
            // This lookup leaves an answer for C in the cache, which the deletion must also make
            // unusable.
            EXPECT_EQ(Serves("10.7.0.1", 0), cascade);
        }
        // Counted after C's session exists, so exactly one less is expected once it is freed.
        int alive = authtest::FakeSession::s_alive;
        AuthServerInfo* stored = CServerConfigStorage::Instance()->FindVPNServerByID("C");
        ASSERT_NE(stored, nullptr);
        // Taken out first: TearDown hands every pointer in m_sessions to RemovePolicyByServer, and
        // this one is about to be freed.
        m_sessions.erase(std::find(m_sessions.begin(), m_sessions.end(), cascade));
        ASSERT_EQ(CServerConfigStorage::Instance()->DeleteAuthServerInfo(stored), 0);
        EXPECT_EQ(Serves("10.7.0.1", 0), nullptr);
        // The deletion removes what was filed for C, not everything that A sent.
        EXPECT_EQ(Serves("10.6.0.1", 0), m_a);
        EXPECT_EQ(authtest::FakeSession::s_alive, alive - 1) << "the deleted session lives on";
    }
}

// Follows a hash from memory to policyhash.xml and back. A missing session and a gateway without a
// hash are asked first, and both must answer without failing.
TEST_F(NetCfgPolicyTest, HashesThroughThePolicyHashFile)
{
    EXPECT_EQ(CNetCfgPolicy::Instance()->GetHash(nullptr), "");
    EXPECT_FALSE(CNetCfgPolicy::Instance()->HasHash(m_b));
    // 34 characters go in and 31 are kept, in memory and in the file alike.
    CNetCfgPolicy::Instance()->SetHash(m_a, "0123456789012345678901234567890123", 1);
    EXPECT_EQ(CNetCfgPolicy::Instance()->GetHash(m_a), "0123456789012345678901234567890");
    std::string file = Decipher(std::string(GetCfgDirPath()) + "policyhash.xml");
    EXPECT_NE(file.find("ServerUid=\"A\" NetInfoHash=\"0123456789012345678901234567890\""), std::string::npos) << file;

    // Read at start-up through the hooks into a store that has no hash yet.
    CNetCfgPolicy::Instance()->SetHash(m_a, "", 0);
    // The reset just above was made with saving off, so the file still holds the hash and loading
    // can bring it back.
    ASSERT_EQ(CConfigFile::Instance()->LoadHashXml(), 0);
    EXPECT_EQ(CNetCfgPolicy::Instance()->GetHash(m_a), "0123456789012345678901234567890");
}

// Applying a NetInfo drops the gateway-proxy records kept beside the
// per-gateway map; a body without one, or an unreadable one, keeps them.
TEST_F(NetCfgPolicyTest, ANetInfoDropsTheGatewayProxyRecords)
{
    struct Case {
        const char* name;
        // The cases are functions because each must run after the loop has put a fresh record in
        // place, not while the table is being built.
        std::function<int()> apply;
        int ret;
        int walk;  // GetFirstItem afterwards
    } cases[] = {
        {"a NetInfo", [&] { return Apply(m_a, R"({"netinfos": [{"gateways": [{"gateway_addrs": ["192.0.2.1"]}]}]})"); },
         0, -2},
        {"a body without NetInfo", [&] { return Apply(m_a, R"({"extra": [{"name": "Other", "attrs": {}}]})"); }, 0, 0},
        {"an unreadable body", [&] { return CNetCfgPolicy::Instance()->Update(m_a, "<a><b></a>", 10, 1); }, -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with exactly one record, whatever the case before it left.
        CGateWayProxyList::Instance()->Clear();
        ASSERT_EQ(CGateWayProxyList::Instance()->SetGateWayProxy(new GateWayProxy()), 0);
        EXPECT_EQ(c.apply(), c.ret);
        GateWayProxy got;
        // GetFirstItem gives -2 when the records are gone and 0 when the one set above is still
        // there.
        EXPECT_EQ(CGateWayProxyList::Instance()->GetFirstItem(&got), c.walk);
    }
    // Two of the cases keep their record, and TearDown calls only ClearGatewayProxyList, so the
    // test removes it itself.
    CGateWayProxyList::Instance()->Clear();
}

}  // namespace

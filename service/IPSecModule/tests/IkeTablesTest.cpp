// The SA and security-policy tables: sessions found by gateway address, the
// two SA slots of an outbound policy, tunnel policies filed with the policy
// manager, remote networks and the status records the tables raise.
#include "IkeMgr.h"

#include "AuthClientService.h"
#include "AuthTestKit.h"
#include "IPSecTestKit.h"
#include "IPSecAuthServer.h"
#include "IPSecConfInfo.h"
#include "PolicyManager.h"
#include "ServerConfigStorage.h"
#include "v4_error.h"

#include <gtest/gtest.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/TimeFactor.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

using ipsectest::kGateway;
using ipsectest::kLocal;
using ipsectest::MakeSession;
using ipsectest::MakeSp;

IPSecEspSaPtr TablesSa(uint32_t spi, int direction, uint32_t reqid, const char* gateway = kGateway)
{
    auto sa = std::make_shared<EQG_SA>();
    sa->spi = spi;
    sa->direction = static_cast<uint8_t>(direction);
    sa->reqid = reqid;
    sa->proto = IKE_PROTO_ESP;
    sa->enc_alg = 127;
    sa->int_alg = 20;
    sa->enc_key_len = 16;
    sa->int_key_len = 32;
    strcpy(sa->src, direction == IKE_DIRECTION_OUT ? kLocal : gateway);
    strcpy(sa->dst, direction == IKE_DIRECTION_OUT ? gateway : kLocal);
    return sa;
}

class IkeTablesTest : public ::testing::Test {
protected:
    void TearDown() override { ipsectest::DropSessions(m_sessions); }

    IPSecAuthServer* Session(const char* id, const char* addr, int modeConf)
    {
        IPSecAuthServer* ps = MakeSession(id, addr, modeConf);
        if (ps != nullptr) m_sessions.push_back(ps);
        return ps;
    }

    // The status records queued so far, as "code" or "code:owner".
    std::vector<std::string> Records()
    {
        std::vector<std::string> out;
        _IkeStateInfo s;
        while (m_mgr.PopStatus(&s) == 0) {
            out.push_back(std::to_string(s.iCode) + (s.pOwner != nullptr ? ":" + s.pOwner->server_id() : ""));
        }
        return out;
    }

    std::string FiledDest(const char* key)
    {
        IPolicyPTR p = PolicyManager::Instance()->GetPolicyInfoByKey(key);
        return p ? p->getPolicyDestIP() : "<none>";
    }

    IkeMgr m_mgr;
    std::vector<IPSecAuthServer*> m_sessions;
};

// The slots of one outbound policy through a rekey and the removals in
// either order; sp_state names the slot whose SA carries the traffic.
TEST_F(IkeTablesTest, SlotsFollowRekeysAndRemovals)
{
    ASSERT_NE(nullptr, Session("ipa", kGateway, 1));
    IPSecEspSpPtr sp = MakeSp(7, IKE_DIRECTION_OUT, "192.168.10.0", 24, 5);
    ASSERT_EQ(0, m_mgr.AddSp(sp));
    EXPECT_EQ(-1, sp->sp_state);
    struct Step {
        const char* what;
        bool add;
        uint32_t spi;
        int state;
        uint32_t current;  // 0: none
    } steps[] = {
        {"first SA takes slot 0", true, 0xA, 0, 0xA},
        {"rekeyed SA takes slot 1", true, 0xB, 1, 0xB},
        {"old SA removed", false, 0xA, 1, 0xB},
        {"next rekey reuses slot 0", true, 0xC, 0, 0xC},
        {"current SA removed first: the other slot carries on", false, 0xC, 1, 0xB},
        {"last SA removed", false, 0xB, -1, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.add) {
            IPSecEspSaPtr sa = TablesSa(s.spi, IKE_DIRECTION_OUT, 5);
            EXPECT_EQ(0, m_mgr.AddSa(sa));
        } else {
            EXPECT_EQ(0, m_mgr.RemoveSaBySpi(s.spi));
        }
        EXPECT_EQ(s.state, sp->sp_state);
        IPSecEspSaPtr cur = m_mgr.GetCurSa(sp);
        EXPECT_EQ(s.current, cur ? cur->spi : 0u);
    }
}

// A policy sent again under the same id replaces the first in the table
// and in the policy manager, which keeps the first rule of a key.
TEST_F(IkeTablesTest, ReplacedPolicyIsUnfiledBeforeTheNewOneIsFiled)
{
    IPSecAuthServer* ps = Session("ipa", kGateway, 1);
    ASSERT_NE(nullptr, ps);
    IPSecEspSpPtr first = MakeSp(7, IKE_DIRECTION_OUT, "192.168.10.0", 24, 5);
    IPSecEspSpPtr second = MakeSp(7, IKE_DIRECTION_OUT, "192.168.20.0", 24, 5);
    ASSERT_EQ(0, m_mgr.AddSp(first));
    EXPECT_EQ("192.168.10.0", FiledDest("7"));
    ASSERT_EQ(0, m_mgr.AddSp(second));
    EXPECT_EQ("192.168.20.0", FiledDest("7"));
    EXPECT_EQ(second, m_mgr.GetSpByKey(7));
    std::list<IPolicyPTR> filed;
    PolicyManager::Instance()->GetTunPolicyByAuthServer(ps, filed);
    EXPECT_EQ(1u, filed.size());
    // Only the second policy's network is left in the session's record.
    const auto& nets = ps->GetIPSecConfInfo()->mapRemoteNet;
    ASSERT_EQ(1u, nets.size());
    EXPECT_EQ("192.168.20.0/24", nets.begin()->second.net);
    EXPECT_EQ(0, m_mgr.RemoveSpByKey(7));
    EXPECT_EQ("<none>", FiledDest("7"));
    EXPECT_TRUE(ps->GetIPSecConfInfo()->mapRemoteNet.empty());
}

// Ready when a session's first outbound SA is stored, empty whenever a
// removal leaves it at most one SA; a policy binding reports itself.
TEST_F(IkeTablesTest, SessionSignals)
{
    ASSERT_NE(nullptr, Session("ipa", kGateway, 1));
    IPSecEspSpPtr sp = MakeSp(7, IKE_DIRECTION_OUT, "192.168.10.0", 24, 5);
    ASSERT_EQ(0, m_mgr.AddSp(sp));
    struct Step {
        const char* what;
        int op;  // 1 add inbound, 2 add outbound, 0 remove
        uint32_t spi;
        std::vector<std::string> records;
    } steps[] = {
        {"inbound SA", 1, 0x11, {}},
        {"outbound SA", 2, 0x21, {"1008:ipa", "1005:ipa"}},
        {"rekeyed outbound SA", 2, 0x22, {"1008:ipa"}},
        {"old outbound removed, two left", 0, 0x21, {}},
        {"inbound removed, one left", 0, 0x11, {"1004:ipa"}},
        {"last removed", 0, 0x22, {"1004:ipa"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == 0) {
            EXPECT_EQ(0, m_mgr.RemoveSaBySpi(s.spi));
        } else {
            IPSecEspSaPtr sa = TablesSa(s.spi, s.op == 2 ? IKE_DIRECTION_OUT : IKE_DIRECTION_IN, 5);
            EXPECT_EQ(0, m_mgr.AddSa(sa));
        }
        EXPECT_EQ(s.records, Records());
    }
    EXPECT_EQ(0, m_mgr.RemoveSaBySpi(0x22));  // empty table
    EXPECT_FALSE(m_mgr.IsAuthServerSaReady(nullptr));
    EXPECT_TRUE(m_mgr.IsAuthServerSaEmpty(nullptr));
}

TEST_F(IkeTablesTest, RecordsThatFindNoSessionOrPolicy)
{
    IPSecAuthServer* ps = Session("ipa", kGateway, 1);
    ASSERT_NE(nullptr, ps);
    struct Case {
        const char* what;
        IPSecEspSaPtr sa;
        int answer;
        bool stored;
        bool owned;
    } cases[] = {
        {"unknown gateway", TablesSa(0x31, IKE_DIRECTION_OUT, 5, "10.7.7.7"), V4_E_IPSEC_SA_CHECK_SVRID_ERROR, true,
         false},
        {"outbound without policy", TablesSa(0x32, IKE_DIRECTION_OUT, 99), V4_E_IPSEC_SA_CHECK_SP_ERROR, true, true},
        {"no integrity", TablesSa(0x33, IKE_DIRECTION_IN, 5), V4_E_PARAMETER_INVALID, false, false},
        {"key longer than the record", TablesSa(0x34, IKE_DIRECTION_IN, 5), V4_E_PARAMETER_INVALID, false, false},
    };
    cases[2].sa->int_alg = 0;
    cases[3].sa->int_key_len = EQG_KEY_MAX + 1;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer, m_mgr.AddSa(c.sa));
        IPSecEspSaPtr stored = m_mgr.GetSaBySpi(c.sa->spi);
        EXPECT_EQ(c.stored, stored != nullptr);
        EXPECT_EQ(c.owned, c.sa->powner == ps);
    }
    // The SA of the unknown gateway has no session to be ready; the one
    // without policy is the session's only outbound SA.
    EXPECT_EQ(std::vector<std::string>{"1005:ipa"}, Records());
    EXPECT_EQ(-1, m_mgr.RemoveSaBySpi(0x99));

    IPSecEspSpPtr inboundFromGateway = MakeSp(8, IKE_DIRECTION_IN, kLocal, 32, 5);
    IPSecEspSpPtr inboundFromLocal = MakeSp(9, IKE_DIRECTION_IN, kLocal, 32, 5, kLocal);
    EXPECT_EQ(0, m_mgr.AddSp(inboundFromGateway));
    EXPECT_EQ(V4_E_IPSEC_SA_CHECK_SVRID_ERROR, m_mgr.AddSp(inboundFromLocal));
    EXPECT_NE(nullptr, m_mgr.GetSpByKey(8));
    EXPECT_EQ(nullptr, m_mgr.GetSpByKey(9));
    EXPECT_EQ("<none>", FiledDest("8"));
}

// The library files its configured policies when it starts, which a login
// does before it chooses the gateway's current address: the session that
// is negotiating with a record for the address owns them; an idle one does
// not.
TEST_F(IkeTablesTest, PoliciesFiledBeforeTheAddressIsChosen)
{
    struct Case {
        const char* what;
        int ikeState;
        int answer;
    } cases[] = {
        {"negotiating", IKE_SV_INITING, 0},
        {"idle", IKE_SV_NONE, V4_E_IPSEC_SA_CHECK_SVRID_ERROR},
    };
    uint32_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two addresses: none is current until the login chooses one.
        authtest::AddGateway(c.what, SVC_IPSEC, {std::string(kGateway) + ":500", "10.1.1.2:500"});
        auto* ps = dynamic_cast<IPSecAuthServer*>(CAuthClientService::Instance()->GetAuthServerByID(c.what));
        ASSERT_NE(nullptr, ps);
        m_sessions.push_back(ps);
        ps->AddIpSecConf(kGateway, std::make_shared<IPSecConfInfo>());
        ps->m_ServerIkeState = c.ikeState;
        ++id;
        IPSecEspSpPtr sp = MakeSp(id, IKE_DIRECTION_OUT, "10.78.0.0", 16, id);
        EXPECT_EQ(c.answer, m_mgr.AddSp(sp));
        IPSecEspSaPtr sa = TablesSa(0x40 + id, IKE_DIRECTION_OUT, id);
        EXPECT_EQ(c.answer, m_mgr.AddSa(sa));
        EXPECT_EQ(c.answer == 0 ? ps : nullptr, sa->powner);
        ipsectest::DropSessions(m_sessions);
        m_sessions.clear();
    }
}

// Manual configuration marks its configured networks; mode configuration
// records the networks of the installed policies.
TEST_F(IkeTablesTest, RemoteNetworksFollowThePolicies)
{
    IPSecAuthServer* manual = Session("ipm", kGateway, 0);
    IPSecAuthServer* modeConf = Session("ipc", "10.2.2.2", 1);
    ASSERT_TRUE(manual && modeConf);
    _st_IPSecRmoteNet configured;
    configured.net = "192.168.10.0/24";
    configured.name = "[[||192.168.10.0/24]]";
    manual->GetIPSecConfInfo()->mapRemoteNet[configured.name] = configured;

    IPSecEspSpPtr known = MakeSp(21, IKE_DIRECTION_OUT, "192.168.10.0", 24, 1);
    IPSecEspSpPtr unconfigured = MakeSp(22, IKE_DIRECTION_OUT, "172.16.0.0", 16, 2);
    IPSecEspSpPtr assigned = MakeSp(23, IKE_DIRECTION_OUT, "172.20.0.0", 16, 3, "10.2.2.2");
    ASSERT_EQ(0, m_mgr.AddSp(known));
    ASSERT_EQ(0, m_mgr.AddSp(unconfigured));
    ASSERT_EQ(0, m_mgr.AddSp(assigned));
    EXPECT_EQ(1, manual->GetIPSecConfInfo()->mapRemoteNet[configured.name].state);
    EXPECT_EQ(1u, manual->GetIPSecConfInfo()->mapRemoteNet.size());
    EXPECT_EQ("172.16.0.0", FiledDest("22"));
    const auto& nets = modeConf->GetIPSecConfInfo()->mapRemoteNet;
    ASSERT_EQ(1u, nets.count("[[ipc||172.20.0.0/16]]"));
    EXPECT_EQ("172.20.0.0/16", nets.at("[[ipc||172.20.0.0/16]]").net);

    EXPECT_EQ(0, m_mgr.RemoveSpByKey(21));
    EXPECT_EQ(0, m_mgr.RemoveSpByKey(23));
    EXPECT_EQ(0, m_mgr.RemoveSpByKey(23));
    EXPECT_EQ(0, manual->GetIPSecConfInfo()->mapRemoteNet[configured.name].state);
    EXPECT_TRUE(modeConf->GetIPSecConfInfo()->mapRemoteNet.empty());
    EXPECT_EQ(1u, m_mgr.SpCount());
    EXPECT_EQ(0, m_mgr.RemoveSpAll());
    EXPECT_EQ(0u, m_mgr.SpCount());
}

// IKE's threads add and remove the remote networks of the policies they
// install while the session reads them (its routes, the state check, the
// start and stop of the negotiation): the readers see whole maps (under
// TSan: no race).
TEST_F(IkeTablesTest, RemoteNetworksChangeWhileTheSessionReadsThem)
{
    IPSecAuthServer* manual = Session("ipm", kGateway, 0);
    IPSecAuthServer* modeConf = Session("ipc", "10.2.2.2", 1);
    ASSERT_TRUE(manual && modeConf);
    manual->m_AuthStatus = E_SVR_AS_AUTHED;
    _st_IPSecRmoteNet configured;
    configured.net = "192.168.10.0/24";
    configured.name = "[[||192.168.10.0/24]]";
    manual->GetIPSecConfInfo()->mapRemoteNet[configured.name] = configured;

    const int kRounds = 300;
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; i++) {
                uint32_t key = 1000 + w * 10000 + i;
                std::string net = "172." + std::to_string(20 + w) + "." + std::to_string(i % 250) + ".0";
                // One network of the manual record toggled, one of the
                // mode configuration added and removed.
                IPSecEspSpPtr manualSp = MakeSp(key, IKE_DIRECTION_OUT, "192.168.10.0", 24, key);
                IPSecEspSpPtr assigned = MakeSp(key + 5000, IKE_DIRECTION_OUT, net.c_str(), 24, key, "10.2.2.2");
                EXPECT_EQ(0, m_mgr.AddSp(manualSp));
                EXPECT_EQ(0, m_mgr.AddSp(assigned));
                EXPECT_EQ(0, m_mgr.RemoveSpByKey(key + 5000));
                EXPECT_EQ(0, m_mgr.RemoveSpByKey(key));
            }
            finished++;
        });
    }
    bool wellFormed = true;
    while (finished < 2) {
        std::list<_st_TvnRouteInfo> routes;
        modeConf->GetRouteList(routes);
        for (const _st_TvnRouteInfo& r : routes) wellFormed = wellFormed && strcmp(r.szMask, "255.255.255.0") == 0;
        manual->CheckIkeState();
        manual->GetRouteList(routes);
        wellFormed = wellFormed && routes.size() == 1 && strcmp(routes.front().szIP, "192.168.10.0") == 0;
    }
    for (std::thread& t : writers) t.join();
    EXPECT_TRUE(wellFormed);
    EXPECT_TRUE(modeConf->GetIPSecConfInfo()->mapRemoteNet.empty());
    EXPECT_EQ(0, manual->GetIPSecConfInfo()->mapRemoteNet[configured.name].state);
}

// A gateway deleted from the configuration while its SAs stand: the IKE
// library removes them afterwards, and what that raises must neither touch
// the freed session nor reach it.
TEST_F(IkeTablesTest, SasOfADeletedGatewayGoWithoutReachingIt)
{
    ASSERT_NE(nullptr, MakeSession("gone", kGateway, 1));
    for (IPSecEspSaPtr sa : {TablesSa(0x11, IKE_DIRECTION_IN, 5), TablesSa(0x21, IKE_DIRECTION_OUT, 5)}) {
        m_mgr.AddSa(sa);
        ASSERT_NE(nullptr, sa->powner);
    }
    Records();
    // The configuration drops the gateway, as a configuration command does.
    AuthServerInfo* record = CServerConfigStorage::Instance()->FindVPNServerByID("gone");
    ASSERT_NE(nullptr, record);
    CServerConfigStorage::Instance()->DeleteAuthServerInfo(record);
    CAuthClientService::Instance()->DeleteAuthServer("gone");
    ASSERT_EQ(nullptr, CAuthClientService::Instance()->GetAuthServerByID("gone"));

    qg_testing::CLogCapture log(V4LOG_DEBUG);
    m_mgr.SetIkeState(IKE_SV_RUNNING);
    EXPECT_EQ(0, m_mgr.RemoveSaBySpi(0x11));
    EXPECT_EQ(0, m_mgr.RemoveSaBySpi(0x21));
    EXPECT_EQ(0, m_mgr.HandIkeStatus());
    EXPECT_FALSE(log.Contains("recv ike msg notify")) << "a deleted session was told";
    _IkeStateInfo left;
    EXPECT_EQ(-1, m_mgr.PopStatus(&left)) << "every record was handled";
    EXPECT_EQ(0u, m_mgr.SaCount());
}

// IKE's threads look a gateway up by its address (for an SA, for a policy,
// for a library text naming it) while the configuration deletes the gateway
// and adds it again: the session a lookup hands over stays alive as long as
// the record holding it (under ASan or TSan: no use after free). Other
// gateways listed ahead of it make each lookup's walk long enough for a
// whole delete to fall inside it.
TEST_F(IkeTablesTest, LookupsByAddressHoldAGatewayDeletedMeanwhile)
{
    const char kMoving[] = "moving";
    const int kOthers = 1000;
    const int kRounds = 200;
    for (int i = 0; i < kOthers; i++) {
        std::string addr = "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        IPSecAuthServer* other = MakeSession(("other" + std::to_string(i)).c_str(), addr.c_str(), 1);
        ASSERT_NE(nullptr, other);
        // Negotiating: the walk over address records asks each of them too.
        other->m_ServerIkeState = IKE_SV_INITING;
    }
    auto atCurrentAddress = [&] { return MakeSession(kMoving, kGateway, 1); };
    // Negotiating with the record of an address other than its current one:
    // found by that record. (With no current address, its delete would ping
    // the gateway's addresses to choose one.)
    auto byAddressRecord = [&]() -> IPSecAuthServer* {
        IPSecAuthServer* ps = MakeSession(kMoving, "10.1.1.2", 1);
        if (ps == nullptr) return nullptr;
        ps->AddIpSecConf(kGateway, std::make_shared<IPSecConfInfo>());
        ps->m_ServerIkeState = IKE_SV_INITING;
        return ps;
    };
    struct Found {
        IAuthServer* owner;
        CAuthServerRef hold;
    };
    struct Row {
        const char* what;
        std::function<IPSecAuthServer*()> make;
        std::function<Found()> lookup;
    } rows[] = {
        {"inbound SA", atCurrentAddress,
         [&] {
             IPSecEspSaPtr sa = TablesSa(0x51, IKE_DIRECTION_IN, 5);
             m_mgr.AddSa(sa);
             m_mgr.RemoveSaBySpi(0x51);
             Records();
             return Found{sa->powner, sa->ownerHold};
         }},
        {"inbound policy of a negotiating gateway", byAddressRecord,
         [&] {
             IPSecEspSpPtr sp = MakeSp(60, IKE_DIRECTION_IN, kLocal, 32, 5);
             m_mgr.AddSp(sp);
             m_mgr.RemoveSpByKey(60);
             return Found{sp->powner, sp->ownerHold};
         }},
        {"library text naming the address", atCurrentAddress,
         [&] {
             const std::string text = "[[" + std::string(kGateway) + "||192.168.0.0/16]] child deleted";
             _IkeStateInfo info(nullptr, IKE_STATE_ERR, 49, text.c_str());
             return Found{info.pOwner, info.ownerHold};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::atomic<bool> stop{false};
        std::atomic<int> finds{0};
        std::atomic<int> strays{0};
        std::thread looker([&] {
            while (!stop) {
                Found f = row.lookup();
                if (f.owner == nullptr) continue;
                // Read through the record's own reference only.
                if (f.hold.get() != f.owner || f.hold->server_id() != kMoving) strays++;
                finds++;
            }
        });
        // As the configuration's delete-gateway command does.
        auto drop = [&] {
            AuthServerInfo* record = CServerConfigStorage::Instance()->FindVPNServerByID(kMoving);
            if (record != nullptr) CServerConfigStorage::Instance()->DeleteAuthServerInfo(record);
            CAuthClientService::Instance()->DeleteAuthServer(kMoving);
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(60000));
        int round = 0;
        for (; round < kRounds; round++) {
            const int before = finds;
            if (row.make() == nullptr) break;
            // Deleted only once a lookup has found this one.
            while (finds == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (finds == before) break;
            drop();
        }
        drop();
        stop = true;
        looker.join();
        EXPECT_EQ(kRounds, round) << "a round found no gateway to delete";
        EXPECT_EQ(0, strays) << "a lookup handed over a session its record does not hold";
    }
}

TEST_F(IkeTablesTest, PolicyChecks)
{
    struct Case {
        int mode, proto, answer;
    } cases[] = {{2, 3, 0}, {1, 3, 1}, {2, 2, 4}, {1, 2, 5}};
    for (const Case& c : cases) {
        IPSecEspSpPtr sp = MakeSp(1, IKE_DIRECTION_OUT, "1.2.3.0", 24, 1);
        sp->mode = static_cast<uint8_t>(c.mode);
        sp->proto = static_cast<uint8_t>(c.proto);
        EXPECT_EQ(c.answer, m_mgr.AddSpCheck(sp)) << c.mode << "/" << c.proto;
    }
    EXPECT_EQ(0u, m_mgr.GetKey(nullptr));
    IPSecEspSpPtr sp = MakeSp(4000000000u, IKE_DIRECTION_OUT, "1.2.3.0", 24, 1);
    EXPECT_EQ("4000000000", m_mgr.GetKeyStr(sp));
}

}  // namespace

// Lookups from many threads while a gateway's rules are replaced and
// another gateway logs out.
#include <gtest/gtest.h>

#include <libxml/tree.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AuthClientService.h"
#include "AuthTestKit.h"
#include "GateWayProxyList.h"
#include "NetCfgPolicy.h"
#include "Policy/tests/PolicyTestKit.h"
#include "PolicyManager.h"
#include "TerminalCfgLists.h"

using namespace policytest;

namespace {

TEST(PolicyThreads, LookupsWhileRulesAreReplacedAndAGatewayLogsOut)
{
    PolicyManager& pm = *PolicyManager::Instance();
    auto* a = new authtest::FakeSession(authtest::AddGateway("A", 1, {"127.0.0.1:1"}));
    auto* b = new authtest::FakeSession(authtest::AddGateway("B", 1, {"127.0.0.1:1"}));
    ASSERT_TRUE(CAuthClientService::Instance()->AddAuthServer(a));
    ASSERT_TRUE(CAuthClientService::Instance()->AddAuthServer(b));
    // A's NetInfo: its network, and a rule for gateway B that A may not file.
    const std::string body = Document("netinfo", R"({"netinfos": [{"gateways": [{"apps": [
        {"proxy_type": 1, "id": "a", "ip": "10.1.0.0", "mask": "255.255.0.0", "port_end": 65535},
        {"proxy_type": 1, "id": "b", "ip": "10.2.0.0", "mask": "255.255.0.0", "port_end": 65535,
         "cascade_gateway_id": "B"}]}]}]})");
    ASSERT_FALSE(body.empty());
    CChannelBasePTR chB = std::make_shared<NullChannel>(b);
    auto fileB = [&] {
        pm.AddPolicy(AppRule(b, "10.2.0.0", "255.255.0.0", 0, 65535));
        RuleSpec t;
        t.type = TUN_PROXY;
        t.ip = "10.2.0.0";
        t.mask = "255.255.0.0";
        t.proto = 255;
        pm.AddPolicy(MakeChannelRule(b, t, chB));
    };
    fileB();

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; t++) {
        readers.emplace_back([&, t] {
            for (uint32_t i = 0; !stop; i++) {
                uint32_t addrA = htonl(0x0A010000u | ((i * 7 + t) & 0xFF));
                uint32_t addrB = htonl(0x0A020000u | ((i * 5 + t) & 0xFF));
                IAuthServer* sa = pm.GetAppAuthServer(_stAppNetAddr(&addrA, 4, 80, 6, 1)).get();
                IAuthServer* sb = pm.GetAppAuthServer(_stAppNetAddr(&addrB, 4, 80, 6, 1)).get();
                CChannelBasePTR ca = pm.GetTunnelChannel(_stAppNetAddr(&addrA, 4, 80, 6, 3), false);
                CChannelBasePTR cb = pm.GetTunnelChannel(_stAppNetAddr(&addrB, 4, 80, 6, 3), false);
                // Each network is only ever answered by its own gateway.
                if ((sa && sa != a) || (sb && sb != b) || ca || (cb && cb != chB)) wrong++;
                lookups++;
            }
        });
    }
    // A's NetInfo is replaced again and again.
    std::atomic<int> applied{0};
    std::thread netinfo([&] {
        for (int round = 0; round < 200; round++) {
            applied += CNetCfgPolicy::Instance()->Update(a, body.data(), (int)body.size(), 0) == 0;
        }
    });
    // B logs out and in.
    std::thread logout([&] {
        for (int round = 0; round < 100; round++) {
            pm.RemovePolicyByServer(b);
            fileB();
        }
        pm.RemovePolicyByServer(b);
    });
    netinfo.join();
    logout.join();
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(applied.load(), 200);
    EXPECT_GT(lookups.load(), 0);

    // After the logout no lookup answers for B, cached or not.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t addr = htonl(0x0A020000u | i);
        ASSERT_FALSE(pm.GetAppAuthServer(_stAppNetAddr(&addr, 4, 80, 6, 1))) << i;
        ASSERT_FALSE(pm.GetTunnelChannel(_stAppNetAddr(&addr, 4, 80, 6, 3), false)) << i;
    }
    pm.ClearAllPolicyList();
    chB.reset();
    authtest::ResetGateways();
}

// The list walkers copy whole entries while the lists are replaced under
// them: every copy is one entry as it was written (its port matches its
// address), never a freed or half-written one.
TEST(PolicyThreads, ListWalksWhileTheListsAreReplaced)
{
    // An IESetting element of n entries "10.0.0.i" on port i.
    auto setting = [](int n) {
        xmlNodePtr ie = xmlNewNode(nullptr, BAD_CAST "IESetting");
        xmlNodePtr list = xmlNewChild(ie, nullptr, BAD_CAST "ExcludeSvrList", nullptr);
        for (int i = 1; i <= n; i++) {
            xmlNodePtr s = xmlNewChild(list, nullptr, BAD_CAST "ExcludeSvr", nullptr);
            xmlNewProp(s, BAD_CAST "ip", BAD_CAST("10.0.0." + std::to_string(i)).c_str());
            xmlNewProp(s, BAD_CAST "port", BAD_CAST std::to_string(i).c_str());
        }
        return ie;
    };
    auto record = [](int i) {
        GateWayProxy* p = new GateWayProxy();
        snprintf(p->GateWayIp, sizeof(p->GateWayIp), "192.0.2.%d", i);
        p->GateWayPort = (uint16_t)i;
        GateWayIP g;
        snprintf(g.szIp, sizeof(g.szIp), "10.9.0.%d", i);
        p->m_listGateWayIP.push_back(g);
        return p;
    };
    CExcludeSvrList& ex = *CExcludeSvrList::Instance();
    CGateWayProxyList& gw = *CGateWayProxyList::Instance();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, walks{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            while (!stop) {
                ExcludeSvr e;
                // A walk ends at the list's end or at its replacement; the
                // cap only guards the test against a cursor that never ends.
                for (int r = ex.GetFirstItem(&e), steps = 0; r == 0 && steps < 64; r = ex.GetNextItem(&e), steps++) {
                    if (std::string(e.Ip) != "10.0.0." + std::to_string(e.port)) wrong++;
                }
                GateWayProxy p;
                for (int r = gw.GetFirstItem(&p), steps = 0; r == 0 && steps < 64; r = gw.GetNextItem(&p), steps++) {
                    char addr[24];
                    snprintf(addr, sizeof(addr), "10.9.0.%d", p.GateWayPort);
                    if (p.m_listGateWayIP.size() != 1 || strcmp(p.m_listGateWayIP.front().szIp, addr) != 0) wrong++;
                }
                walks++;
            }
        });
    }
    for (int round = 0; round < 400; round++) {
        xmlNodePtr ie = setting(1 + round % 9);
        ex.Update(ie);
        xmlFreeNode(ie);
        if (round % 5 == 0) gw.Clear();
        gw.SetGateWayProxy(record(round % 200 + 1));
    }
    // Wait until the readers have walked the final lists too.
    for (int seen = walks; walks < seen + 8;) std::this_thread::yield();
    stop = true;
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    gw.Clear();
}

}  // namespace

// What the library hands the host through its callback table, the reqids
// that tie SAs to policies, and the policy database.
#include "app_ike/config/peer_cfg_policy.h"
#include "app_ike/config/shunt.h"
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/sp/secpolicy.h"
#include "trace/ike_debug.h"

#include "IkeHostRecorder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives the library's kernel-facing functions against a host table that records its calls, then
// compares the records, return codes and reference counts with what went in. Small helpers turn
// address text into hosts, selector lists and policies. The fixture brings up the kernel
// interface, the reqids and the policy database for each test. Hosts live in smart pointers, but
// policies, lists and child configurations are counted or freed by hand, so each sp_delete stands
// for one reference that the test holds.
struct BridgeHostDeleter {
    void operator()(host_t* h) const { host_delete(h); }
};
using BridgeHost = std::unique_ptr<host_t, BridgeHostDeleter>;

BridgeHost BridgeHostOf(const char* addr, vkr_u16_t port)
{
    return BridgeHost(host_new_from_string_and_port(addr, port));
}

vkr_list_t* BridgeTsList(std::initializer_list<const char*> nets)
{
    vkr_list_t* list = vkr_list_new(2);
    for (const char* net : nets) {
        std::string text(net);
        size_t slash = text.find('/');
        BridgeHost h = BridgeHostOf(text.substr(0, slash).c_str(), 0);
        int prefix = std::stoi(text.substr(slash + 1));
        // The selector type follows the family that the parser chose for the text, so callers pass
        // IPv4 and IPv6 nets in the same way.
        vkr_list_append(list, ts_new_from_subnet(h.get(), static_cast<vkr_u8_t>(prefix),
                                                 h->addr.address.sa_family == AF_INET6 ? TS_IPV6_ADDR_SUBNET
                                                                                       : TS_IPV4_ADDR_SUBNET,
                                                 0, 0, 0));
    }
    return list;
}

// An outbound policy between two gateways with the given selectors.
secpolicy_t* BridgePolicy(vkr_i16_t dir, std::initializer_list<const char*> local,
                          std::initializer_list<const char*> remote, const char* local_gw = "10.0.0.1",
                          vkr_u16_t local_port = 0)
{
    BridgeHost l = BridgeHostOf(local_gw, local_port);
    BridgeHost r = BridgeHostOf("10.0.0.2", 0);
    vkr_list_t* lt = BridgeTsList(local);
    vkr_list_t* rt = BridgeTsList(remote);
    // The remote host and selectors go before the local ones here; swapping them would turn round
    // the source and destination that the tests compare. The 7 comes back as the priority in the
    // host's record and in the printed line.
    secpolicy_t* sp = sp_new_set_param(0, 7, dir, r.get(), l.get(), rt, lt, 0, POLICY_IPSEC, MODE_TUNNEL,
                                       PROTO_X_ESP, IPSEC_LEVEL_UNIQUE, VKR_TRUE, 0, 0);
    // The lists are given up here although the policy's selectors are read long afterwards, so the
    // policy cannot depend on this function's hold on them.
    ts_list_delete(lt);
    ts_list_delete(rt);
    return sp;
}

class IkeHostBridge : public testing::Test {
protected:
    // The scope is built with the fixture, so the library is already up at this point. A fatal
    // failure in SetUp makes googletest skip the test body, which would otherwise run without
    // reqids or a policy database.
    void SetUp() override { ASSERT_TRUE(m_host.ok()); }
    // Destroyed after the test body has ended, so policies that a test frees in its last lines
    // still find the reqids and the policy database in place.
    IkeHostScope m_host;
};

TEST_F(IkeHostBridge, SaRecordsCarryTheTextForms)
{
    // The last two rows probe the length limit of the text. The row with 2001:db8 has 38 address
    // characters plus 6 for "[4500]", 44 in all, and arrives whole. The last has 39 plus 7 for
    // "[65535]", 46 in all, of which 45 arrive, so its closing bracket is cut off.
    struct {
        const char* src;
        const char* dst;
        vkr_u16_t port;
        const char* src_text;
        const char* dst_text;
    } cases[] = {
        {"10.0.0.1", "10.0.0.2", 4500, "10.0.0.1[4500]", "10.0.0.2[4500]"},
        {"10.0.0.1", "10.0.0.2", 0, "10.0.0.1[any]", "10.0.0.2[any]"},
        {"2001:db8:1111:2222:3333:4444:5555:6666", "::1", 4500, "2001:db8:1111:2222:3333:4444:5555:6666[4500]",
         "::1[4500]"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "::1", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe[65535",
         "::1[65535]"},
    };
    vkr_u8_t enc[16] = {1, 2, 3};
    vkr_u8_t auth[32] = {4, 5, 6};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src_text);
        // Take returns every record of a slot since the last clearing; without this the second row
        // would find two installations and fail the count of one.
        IkeHostRecorder::Calls().clear();
        BridgeHost src = BridgeHostOf(c.src, c.port);
        BridgeHost dst = BridgeHostOf(c.dst, c.port);
        BridgeHost oa = BridgeHostOf("192.168.0.9", 0);
        kernel_send_sa_args_t args{};
        args.encap_proto = PROTO_ESP;
        args.encap_mode = ENC_MODE_NAT_TUNNEL;
        args.p_src_addr = src.get();
        args.p_dst_addr = dst.get();
        args.spi = htonl(0x01020304);
        args.reqid = 9;
        args.enc_alg = 129;
        args.auth_alg = 20;
        args.enc_key = {enc, sizeof(enc)};
        args.auth_key = {auth, sizeof(auth)};
        args.lifetime = 3600;
        // This is 2^32 + 5. The record's field keeps the low 32 bits, so 5 is expected below and
        // not the largest 32-bit value.
        args.lifebytes = 0x100000005ull;
        args.p_natt_oa = oa.get();
        args.direction = 1;
        ASSERT_EQ(0, ike_kernel_add_sa(&args));
        // The same arguments serve for both calls, which is what lets the two SA ids be compared
        // as a whole further down.
        ASSERT_EQ(0, ike_kernel_delete_sa(&args));
        auto added = IkeHostRecorder::Take("add_sa");
        auto deleted = IkeHostRecorder::Take("delete_sa");
        ASSERT_EQ(1u, added.size());
        ASSERT_EQ(1u, deleted.size());
        const dynamic_ipsec_sa_id_st& id = added[0].sa_id;
        EXPECT_STREQ(c.src_text, id.src);
        EXPECT_STREQ(c.dst_text, id.dst);
        EXPECT_EQ(c.port, id.sport);
        EXPECT_EQ(c.port, id.dport);
        EXPECT_EQ(htonl(0x01020304), id.spi) << "the SPI stays in network order";
        // The host gets 3 for ESP here, not 50, which is the IP protocol number of ESP.
        EXPECT_EQ(3, id.proto);
        EXPECT_EQ(1, id.direction);
        // The comparison also covers the bytes behind the end of the address texts, so leftovers
        // in those buffers would fail it even where the readable ids agree.
        EXPECT_EQ(0, memcmp(&id, &deleted[0].sa_id, sizeof(id))) << "a deletion names the SA as its installation";
        const dynamic_ipsec_add_sa_st& sa = added[0].sa;
        EXPECT_EQ(9u, sa.reqid);
        EXPECT_EQ(3, sa.mode);
        EXPECT_EQ(129, sa.enc_alg);
        EXPECT_EQ(16u, sa.enc_key_len);
        EXPECT_EQ(20, sa.int_alg);
        EXPECT_EQ(32u, sa.int_key_len);
        EXPECT_EQ(3600u, sa.lifetime);
        EXPECT_EQ(5u, sa.lifemegabytes) << "narrowed to 32 bits";
        EXPECT_EQ(1, sa.encap);
    }
}

TEST_F(IkeHostBridge, PolicyRecordsAndDeletionsMatch)
{
    // Only this policy's local gateway has a port, so the record's source text ends in [500] with
    // sport 500, while its destination ends in [any] with dport 0.
    secpolicy_t* out = BridgePolicy(SP_DIR_OUT, {"192.168.1.0/24"}, {"10.20.0.0/16"}, "10.0.0.1", 500);
    secpolicy_t* fwd = BridgePolicy(SP_DIR_FWD, {"10.20.0.0/16"}, {"192.168.1.0/24"});
    ASSERT_NE(nullptr, out);
    ASSERT_NE(nullptr, fwd);
    // The record is expected to show the policy's own priority, 7, and not the 99 passed here.
    ASSERT_EQ(0, ike_kernel_add_sp(out, 99));
    ASSERT_EQ(0, ike_kernel_add_sp(fwd, 0));
    ASSERT_EQ(0, ike_kernel_delete_sp_ex(out));
    auto added = IkeHostRecorder::Take("add_sp");
    auto deleted = IkeHostRecorder::Take("delete_sp");
    // Each policy has one local and one remote selector, so each installation makes a single
    // record; with more selectors these counts would grow.
    ASSERT_EQ(2u, added.size());
    ASSERT_EQ(1u, deleted.size());
    const dynamic_ipsec_policy_id_st& id = added[0].policy_id;
    EXPECT_EQ(sp_get_uniqueid(out), id.policy_id);
    EXPECT_EQ(2, id.direction);
    EXPECT_STREQ("192.168.1.0/24[any]", id.src_ts);
    EXPECT_STREQ("10.20.0.0/16[any]", id.dst_ts);
    EXPECT_EQ(0, memcmp(&id, &deleted[0].policy_id, sizeof(id)));
    const dynamic_ipsec_add_policy_st& p = added[0].policy;
    EXPECT_EQ(POLICY_IPSEC, p.policy);
    EXPECT_EQ(MODE_TUNNEL, p.mode);
    EXPECT_EQ(PROTO_X_ESP, p.proto);
    EXPECT_EQ(7u, p.priority);
    EXPECT_EQ(out->reqid_esp, p.reqid);
    EXPECT_NE(0u, p.reqid);
    EXPECT_STREQ("10.0.0.1[500]", p.src);
    EXPECT_STREQ("10.0.0.2[any]", p.dst);
    EXPECT_EQ(500, p.sport);
    EXPECT_EQ(0, p.dport);
    EXPECT_EQ(3, added[1].policy_id.direction) << "a forward policy goes like the others";
    // Neither policy went into the policy database, so the test still holds the references from
    // their creation and has to drop them itself.
    sp_delete(out);
    sp_delete(fwd);
}

TEST_F(IkeHostBridge, NetworkSlotsGetPlainAddresses)
{
    BridgeHost vip = BridgeHostOf("172.16.0.5", 4500);
    BridgeHost net = BridgeHostOf("10.30.0.0", 0);
    char iface[] = "tun7";
    EXPECT_EQ(0, ike_kernel_add_vip(vip.get(), 32, iface));
    EXPECT_EQ(0, ike_kernel_del_vip(vip.get(), 32, nullptr));
    EXPECT_EQ(0, ike_kernel_add_route(net.get(), 16, nullptr, vip.get(), nullptr));
    EXPECT_EQ(0, ike_kernel_del_route(net.get(), 16, nullptr, vip.get(), nullptr));
    EXPECT_EQ(0, ike_kernel_flush_sps());
    EXPECT_EQ(0, ike_kernel_bypass_socket(5, AF_INET));
    EXPECT_EQ(0, ike_kernel_enable_udp_decap(6, AF_INET, 4500));
    // Zeroed first, so the interface name that is not set arrives as an empty text. That differs
    // from the null interface pointers above, which the recorder writes as "(null)".
    dynamic_ipsec_vip_t vd{};
    strcpy(vd.vip, "172.16.0.5");
    vd.prefix = 32;
    strcpy(vd.dns, "10.0.0.53");
    EXPECT_EQ(0, dynamic_net_add_vip_dns(&vd));
    // The packet contains zero bytes, so the expected row builds its string with an explicit
    // length; read as a C string it would end after the first four bytes.
    unsigned char esp[] = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1};
    EXPECT_EQ(0, kernel_dynamic_write_esp_in_udp_packet(esp, sizeof(esp)));

    // One row for each library call above, in the same order, because the loop compares by index.
    // A call that is added or moved above needs its row added or moved here.
    struct {
        const char* slot;
        std::vector<std::string> texts;
        std::vector<int> numbers;
    } want[] = {
        {"add_vip", {"172.16.0.5", "tun7"}, {32}},
        {"del_vip", {"172.16.0.5", "(null)"}, {32}},
        {"add_route", {"10.30.0.0", "(null)", "172.16.0.5", "(null)"}, {16}},
        {"del_route", {"10.30.0.0", "(null)", "172.16.0.5", "(null)"}, {16}},
        {"flush_sps", {}, {}},
        {"bypass", {}, {5, AF_INET}},
        {"udp_decap", {}, {6, AF_INET, 4500}},
        {"add_vip_dns", {"172.16.0.5", "10.0.0.53", ""}, {32}},
        {"esp", {std::string(reinterpret_cast<char*>(esp), sizeof(esp))}, {}},
    };
    const auto& calls = IkeHostRecorder::Calls();
    // Has to be fatal: with a different number of calls, the loop would read past the end of the
    // rows or leave some of them unchecked.
    ASSERT_EQ(sizeof(want) / sizeof(want[0]), calls.size());
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(want[i].slot, calls[i].slot) << i;
        EXPECT_EQ(want[i].texts, calls[i].texts) << want[i].slot;
        EXPECT_EQ(want[i].numbers, calls[i].numbers) << want[i].slot;
    }
}

TEST_F(IkeHostBridge, MissingTableOrSlotGivesMinusOneAndNoCall)
{
    BridgeHost a = BridgeHostOf("10.0.0.1", 4500);
    kernel_send_sa_args_t args{};
    args.p_src_addr = a.get();
    args.p_dst_addr = a.get();
    // The scope has already bound this table, so the null counts only because the library looks at
    // the slot at the time of the call and not when the table is set.
    m_host.table().dynamic_ipsec_add_sa = nullptr;
    m_host.table().dynamic_net_add_route = nullptr;
    EXPECT_EQ(-1, ike_kernel_add_sa(&args)) << "null slot";
    EXPECT_EQ(-1, ike_kernel_add_route(a.get(), 32, nullptr, a.get(), nullptr));
    // This slot is still filled; it is the null record that gives -1 here.
    EXPECT_EQ(-1, dynamic_net_del_vip_dns(nullptr));
    EXPECT_EQ(-1, ike_kernel_query_sa(&args, nullptr)) << "the host reports no usage";
    EXPECT_EQ(-1, ike_kernel_query_sp(nullptr, nullptr));
    EXPECT_EQ(0, ike_kernel_update_sa(&args)) << "accepted without effect";
    kernel_dynamic_set_callback(nullptr);
    EXPECT_EQ(-1, ike_kernel_delete_sa(&args)) << "no table";
    EXPECT_EQ(-1, ike_kernel_flush_sps());
    EXPECT_EQ(-1, kernel_dynamic_write_esp_in_udp_packet(nullptr, 0));
    // Covers every call so far, so neither the queries nor the update that returned 0 reached a
    // slot of the host.
    EXPECT_TRUE(IkeHostRecorder::Calls().empty());
    // Bound again because the next check needs the host to answer. The result set to 17 lasts
    // beyond this test, until the next scope puts it back to 0.
    kernel_dynamic_set_callback(&m_host.table());
    IkeHostRecorder::Result() = 17;
    EXPECT_EQ(17, ike_kernel_flush_sps()) << "the host's result comes back unchanged";
}

// An allocation counts as three uses, so a value is free again only after three releases. Traced:
// 1 and 2 are handed out and 1 is fully released, yet 3 comes next, because the search goes on
// upwards from the last value. It comes back to 1 only after KERNEL_REQID_MAX, and with nothing
// free it gives 0.
TEST_F(IkeHostBridge, ReqidsWrapAndComeBackAfterThreeReleases)
{
    // sixteen thousand allocations: their trace lines are not under test
    vkr_i32_t level = ike_debug_get_debug_level();
    ike_debug_set_debug_level(LEVEL_ERROR);
    EXPECT_EQ(1u, ike_kernel_reqid_hash_add()) << "the first reqid";
    EXPECT_EQ(2u, ike_kernel_reqid_hash_add());
    for (int i = 0; i < 3; i++) {
        ike_kernel_reqid_hash_del(1);
    }
    // A release too many for 1, which is already free, and a release of 0 must both change
    // nothing: the values that follow still run on from 3 without a gap, and 1 can still be had
    // after the wrap.
    ike_kernel_reqid_hash_del(1);
    ike_kernel_reqid_hash_del(0);
    for (vkr_u32_t want = 3; want <= KERNEL_REQID_MAX; want++) {
        ASSERT_EQ(want, ike_kernel_reqid_hash_add());
    }
    EXPECT_EQ(1u, ike_kernel_reqid_hash_add()) << "after the last value, 1 is free again";
    EXPECT_EQ(0u, ike_kernel_reqid_hash_add()) << "every value in use";
    ike_kernel_reqid_hash_del(2);
    ike_kernel_reqid_hash_del(2);
    EXPECT_EQ(0u, ike_kernel_reqid_hash_add()) << "two of three releases keep it in use";
    ike_kernel_reqid_hash_del(2);
    EXPECT_EQ(2u, ike_kernel_reqid_hash_add());
    // The scope's own code does not reset the trace level, so the test puts the old one back for
    // the tests after it.
    ike_debug_set_debug_level(level);
}

// A policy gives its reqid's last use back when it is freed: with every other
// value taken, the next allocation gets that reqid again.
TEST_F(IkeHostBridge, FreedPolicyGivesItsReqidBack)
{
    vkr_i32_t level = ike_debug_get_debug_level();
    ike_debug_set_debug_level(LEVEL_ERROR);
    secpolicy_t* sp = BridgePolicy(SP_DIR_OUT, {"10.1.0.0/16"}, {"10.9.0.0/16"});
    ASSERT_NE(nullptr, sp);
    vkr_u32_t reqid = sp_get_reqid_esp(sp);
    ASSERT_NE(0u, reqid);
    // the two other policies of its triple let go first
    ike_kernel_reqid_hash_del(reqid);
    // Two of the reqid's three uses are now gone, and the last one belongs to the policy itself.
    ike_kernel_reqid_hash_del(reqid);
    // The condition does the work: each round takes one more value until 0 reports that none is
    // left. The bound on i ends the loop even if 0 never came.
    for (vkr_u32_t i = 0; i < KERNEL_REQID_MAX && ike_kernel_reqid_hash_add() != 0; i++) {
    }
    EXPECT_EQ(0u, ike_kernel_reqid_hash_add()) << "every value in use";
    sp_delete(sp);
    // Freeing the policy gave back the third use. All other values are still taken, so this reqid
    // is the only one that the allocation can return.
    EXPECT_EQ(reqid, ike_kernel_reqid_hash_add());
    ike_debug_set_debug_level(level);
}

TEST_F(IkeHostBridge, DeletionGoesSelectorPairBySelectorPair)
{
    secpolicy_t* sp = BridgePolicy(SP_DIR_IN, {"10.1.0.0/16", "10.2.0.0/16"}, {"10.3.0.0/16", "10.4.0.0/16", "10.5.0.0/16"});
    ASSERT_NE(nullptr, sp);
    // Nothing was installed beforehand, and the deletions are still handed over: two local nets
    // times three remote nets make six records.
    EXPECT_EQ(0, ike_kernel_delete_sp_ex(sp));
    auto deleted = IkeHostRecorder::Take("delete_sp");
    ASSERT_EQ(6u, deleted.size());
    // Index 5 is the last local net with the last remote net, whichever of the two the library
    // walks in its outer loop.
    EXPECT_STREQ("10.2.0.0/16[any]", deleted[5].policy_id.src_ts);
    EXPECT_STREQ("10.5.0.0/16[any]", deleted[5].policy_id.dst_ts);
    sp_delete(sp);
}

TEST_F(IkeHostBridge, PolicyDatabaseLookupsAndCap)
{
    secpolicy_t* ab = BridgePolicy(SP_DIR_OUT, {"10.1.0.0/16", "10.2.0.0/16"}, {"10.9.0.0/16"});
    ASSERT_NE(nullptr, ab);
    EXPECT_GE(sp_get_uniqueid(ab), 2u) << "generated ids start at 2";
    // Insertion takes over the creator's reference and adds none: the count below is 2 with one
    // look-up open. The database then owns the policy until sp_remove, which leaves that reference
    // to the caller, so the final sp_delete drops it.
    ASSERT_EQ(0, sp_insert(ab));
    BridgeHost l = BridgeHostOf("10.0.0.1", 0);
    BridgeHost r = BridgeHostOf("10.0.0.2", 0);
    BridgeHost l_port = BridgeHostOf("10.0.0.1", 500);
    struct {
        const char* what;
        vkr_i16_t dir;
        host_t* local;
        std::initializer_list<const char*> local_tss;
        bool found;
    } cases[] = {
        {"A alone", SP_DIR_OUT, l.get(), {"10.1.0.0/16"}, true},
        {"B alone", SP_DIR_OUT, l.get(), {"10.2.0.0/16"}, true},
        {"A and C", SP_DIR_OUT, l.get(), {"10.1.0.0/16", "10.3.0.0/16"}, false},
        {"another direction", SP_DIR_IN, l.get(), {"10.1.0.0/16"}, false},
        {"another endpoint port", SP_DIR_OUT, l_port.get(), {"10.1.0.0/16"}, false},
    };
    for (const auto& c : cases) {
        vkr_list_t* lt = BridgeTsList(c.local_tss);
        vkr_list_t* rt = BridgeTsList({"10.9.0.0/16"});
        secpolicy_t* got = sp_lookup_by_ts_list(c.dir, c.local, r.get(), lt, rt);
        EXPECT_EQ(c.found ? ab : nullptr, got) << c.what;
        // Gives back the look-up's reference; without this the two rows that find the policy would
        // raise the count checked below from 2 to 4. Rows without a match pass null here.
        sp_delete(got);
        ts_list_delete(lt);
        ts_list_delete(rt);
    }
    secpolicy_t* by_id = sp_lookup_by_uniqueid(sp_get_uniqueid(ab));
    EXPECT_EQ(ab, by_id);
    EXPECT_EQ(2u, sp_get_cur(ab)) << "a look-up holds a reference";
    sp_delete(by_id);

    // the cap counts policies in threes
    std::vector<secpolicy_t*> more;
    // The first policy is already in, so this loop adds 56. Counted in threes, 57 to 59 policies
    // make 19 whole triples, under the limit of 20; the 60th completes the twentieth and the check
    // turns false.
    while (spd_uni_get_nelem() < 57) {
        secpolicy_t* sp = BridgePolicy(SP_DIR_OUT, {"10.1.0.0/16"}, {"10.8.0.0/16"});
        // These policies share their selectors and endpoints, and insertion still accepts them
        // side by side.
        ASSERT_EQ(0, sp_insert(sp));
        more.push_back(sp);
    }
    EXPECT_TRUE(spd_policy_limit_check()) << "57 policies";
    while (spd_uni_get_nelem() < 60) {
        secpolicy_t* sp = BridgePolicy(SP_DIR_OUT, {"10.1.0.0/16"}, {"10.8.0.0/16"});
        ASSERT_EQ(0, sp_insert(sp)) << "insertion itself never refuses for the count";
        more.push_back(sp);
        if (spd_uni_get_nelem() < 60) {
            EXPECT_TRUE(spd_policy_limit_check()) << spd_uni_get_nelem() << " policies: fewer than 20 triples";
        }
    }
    EXPECT_FALSE(spd_policy_limit_check()) << "60 policies";
    EXPECT_EQ(0, sp_remove(ab));
    EXPECT_EQ(nullptr, sp_lookup_by_uniqueid(sp_get_uniqueid(ab)));
    sp_delete(ab);
}

TEST_F(IkeHostBridge, PolicyCopiesLinesAndClearing)
{
    secpolicy_t* v4 = BridgePolicy(SP_DIR_FWD, {"192.168.1.0/24"}, {"10.20.0.0/16"});
    secpolicy_t* v6 = BridgePolicy(SP_DIR_OUT, {"2001:db8::/32"}, {"2001:db9::/32"});
    ASSERT_NE(nullptr, v4);
    ASSERT_NE(nullptr, v6);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, sp_print(v4));
    EXPECT_EQ(0, sp_print(v6));
    std::string out = testing::internal::GetCapturedStdout();
    // One string for both calls: a full line for the IPv4 policy, then a fixed line for the IPv6
    // one that names none of its addresses.
    std::string want = "sp " + std::to_string(sp_get_uniqueid(v4)) +
                       ": 10.0.0.1-10.0.0.2,  192.168.1.0/24[0-0]-10.20.0.0/16[0-0]  any, reqid_ah 0, reqid_esp " +
                       std::to_string(sp_get_reqid_esp(v4)) + ", dir FWD, prio 7\nipv6, print nothing\n";
    EXPECT_EQ(want, out);

    secpolicy_t* copy = sp_clone(v4);
    ASSERT_NE(nullptr, copy);
    // The copy keeps the id and the reqid, so neither value tells it from the original; only its
    // selector entries are separate.
    EXPECT_EQ(sp_get_uniqueid(v4), sp_get_uniqueid(copy));
    EXPECT_EQ(sp_get_reqid_esp(v4), sp_get_reqid_esp(copy));
    EXPECT_NE(vkr_list_begin(sp_get_local_tss(v4))->p_data, vkr_list_begin(sp_get_local_tss(copy))->p_data)
        << "the selectors are copies";

    ASSERT_EQ(0, sp_insert(v4));
    // Insertion has taken over the creator's reference, so this second one keeps the policy alive
    // through the clearing. Without it the count would be read from a policy that may already be
    // freed.
    sp_get_ref(v4);
    EXPECT_EQ(0, spd_clear());
    EXPECT_EQ(0u, spd_uni_get_nelem());
    EXPECT_EQ(1u, sp_get_cur(v4)) << "the database's reference was dropped";
    ASSERT_EQ(0, sp_insert(v6)) << "still usable after clearing";
    EXPECT_EQ(1u, spd_uni_get_nelem());
    // Drops the extra reference taken before the clearing. The IPv6 policy is not deleted here,
    // because its only reference now belongs to the database.
    sp_delete(v4);
    sp_delete(copy);
}

TEST_F(IkeHostBridge, ChildPolicyTableKeepsTriples)
{
    ASSERT_EQ(0, child_cfg_init());
    child_cfg_t* child = child_cfg_new();
    child_cfg_set_name("c", child);
    secpolicy_pair_t* pairs[2];
    std::vector<secpolicy_t*> created; // the creators' references, dropped at the end
    // Iterates by reference so that the new pairs land in the array. Each round appends out, in
    // and forward, so created[3] is the out-policy of the second pair.
    for (secpolicy_pair_t*& pair : pairs) {
        pair = sp_pair_new(1);
        pair->p_sp_out = BridgePolicy(SP_DIR_OUT, {"10.1.0.0/16"}, {"10.2.0.0/16"});
        pair->p_sp_in = BridgePolicy(SP_DIR_IN, {"10.2.0.0/16"}, {"10.1.0.0/16"});
        pair->p_sp_fwd = BridgePolicy(SP_DIR_FWD, {"10.2.0.0/16"}, {"10.1.0.0/16"});
        created.insert(created.end(), {pair->p_sp_out, pair->p_sp_in, pair->p_sp_fwd});
    }
    secpolicy_t* out0 = pairs[0]->p_sp_out;
    ASSERT_EQ(0, child_cfg_sp_hash_add(child, pairs[0]));
    ASSERT_EQ(0, child_cfg_sp_hash_add(child, pairs[0]));
    // One reference is the creator's and one the table's; a second add that counted again would
    // make it 3.
    EXPECT_EQ(2u, sp_get_cur(out0)) << "a pair added twice takes its references once";
    ASSERT_EQ(0, child_cfg_sp_hash_add(child, pairs[1]));
    // The look-up returns the table's own list, so the lock is held until its elements have been
    // counted.
    child_cfg_sp_hash_lock();
    EXPECT_EQ(2u, vkr_list_get_nelem(child_cfg_sp_hash_find(child)));
    child_cfg_sp_hash_unlock();

    secpolicy_t* stranger = BridgePolicy(SP_DIR_OUT, {"10.9.0.0/16"}, {"10.8.0.0/16"});
    // Returns 0 although nothing matched, so the return value does not tell whether a pair was
    // removed; the count below does.
    EXPECT_EQ(0, child_cfg_sp_hash_del(child, stranger));
    child_cfg_sp_hash_lock();
    EXPECT_EQ(2u, vkr_list_get_nelem(child_cfg_sp_hash_find(child))) << "an unknown out-policy removes nothing";
    child_cfg_sp_hash_unlock();
    sp_delete(stranger);

    // The out-policy alone identifies the pair, and its in- and forward policies leave the table
    // together with it.
    EXPECT_EQ(0, child_cfg_sp_hash_del(child, out0));
    EXPECT_EQ(1u, sp_get_cur(out0)) << "the table's reference went with the pair";
    EXPECT_EQ(0, child_cfg_sp_hash_del(child, created[3]));
    child_cfg_sp_hash_lock();
    EXPECT_EQ(nullptr, child_cfg_sp_hash_find(child)) << "the last pair takes the entry with it";
    child_cfg_sp_hash_unlock();

    for (secpolicy_t* sp : created) {
        sp_delete(sp);
    }
    child_cfg_delete(child);
    child_cfg_final();
}

TEST_F(IkeHostBridge, ShuntsGoToTheHostDirectly)
{
    // The name has 41 characters, so a look-up with its first 31 can tell a comparison of the
    // whole name from one that stops at 31.
    const std::string name = "a-shunt-name-longer-than-thirty-one-bytes";
    child_cfg_t* child = child_cfg_new();
    child_cfg_set_name(name.c_str(), child);
    child_cfg_set_localtss("10.1.0.0/16", child);
    child_cfg_set_remotetss("10.2.0.0/16", child);
    child_cfg_set_proto("esp", child);
    ASSERT_EQ(0, shunt_init());
    EXPECT_EQ(-1, enable_child_cfg(nullptr));
    ASSERT_EQ(0, enable_child_cfg(child));
    EXPECT_EQ(1u, shunt_nelem());
    EXPECT_EQ(2u, child_cfg_get_cur(child)) << "the shunt holds a reference";
    EXPECT_EQ(0u, spd_uni_get_nelem()) << "shunts stay out of the policy database";
    auto added = IkeHostRecorder::Take("add_sp");
    // One selector pair in each of three directions gives three records.
    ASSERT_EQ(3u, added.size());
    const int add_dirs[] = {SP_DIR_OUT, SP_DIR_IN, SP_DIR_FWD};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(add_dirs[i], added[i].policy_id.direction);
        EXPECT_EQ(added[0].policy.reqid, added[i].policy.reqid) << "in and forward carry the out-policy's request id";
    }
    EXPECT_NE(0u, added[0].policy.reqid);
    // This look-up takes no reference: nothing is released for it here, and the count is still
    // back to 1 once the shunt is disabled.
    EXPECT_EQ(child, find_child_by_name(name.c_str()));
    EXPECT_EQ(nullptr, find_child_by_name(name.substr(0, 31).c_str())) << "the full name is compared";

    // An unknown name also returns 0, so only the number of shunts shows that nothing was removed.
    EXPECT_EQ(0, disable_child_cfg("unknown"));
    EXPECT_EQ(1u, shunt_nelem());
    ASSERT_EQ(0, disable_child_cfg(name.c_str()));
    EXPECT_EQ(0u, shunt_nelem());
    EXPECT_EQ(1u, child_cfg_get_cur(child));
    auto deleted = IkeHostRecorder::Take("delete_sp");
    ASSERT_EQ(3u, deleted.size());
    // Removal runs in the reverse order of installation, so the out-policy, whose reqid the other
    // two carry, goes last.
    const int del_dirs[] = {SP_DIR_FWD, SP_DIR_IN, SP_DIR_OUT};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(del_dirs[i], deleted[i].policy_id.direction);
    }
    EXPECT_STREQ("10.1.0.0/16[any]", deleted[1].policy_id.src_ts);
    EXPECT_STREQ("10.2.0.0/16[any]", deleted[2].policy_id.src_ts) << "the out-policy's source is the remote side";

    ASSERT_EQ(0, enable_child_cfg(child));
    // Drops the three installations just made, leaving only what the flush sends to be recorded.
    IkeHostRecorder::Calls().clear();
    EXPECT_EQ(0, shunt_final());
    EXPECT_EQ(3u, IkeHostRecorder::Take("delete_sp").size()) << "the flush removes each shunt from the host";
    EXPECT_EQ(0u, shunt_nelem());
    EXPECT_EQ(1u, child_cfg_get_cur(child));
    EXPECT_EQ(0, shunt_final()) << "no list left: nothing to do";
    child_cfg_delete(child);
}

} // namespace

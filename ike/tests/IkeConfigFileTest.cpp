// The configuration file reader and the registry it fills: the service's own
// file, then one small file per reader rule.
#include "app_ike/config/cfg_file.h"
#include "app_ike/config/global_config.h"
#include "app_ike/config/peer_cfg.h"

#include "IkeHostRecorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include "qg_testing/TestPaths.h"

namespace {

// Renders a whole selector list as text, so a test can compare it with one literal. The buffer
// starts as an empty string, so if nothing is written into it the result is "" and not stack
// garbage. The return makes a std::string copy, which outlives the local buffer.
std::string CfgTsText(vkr_list_t* list)
{
    char buf[256] = "";
    ts_list_string(list, buf, sizeof(buf));
    return buf;
}

// Returns a borrowed pointer to the first selector, or null for an empty list, so a caller that
// reads fields must check it first. The callers here never free the result.
traffic_selector_t* CfgFirstTs(vkr_list_t* list)
{
    return vkr_list_begin(list) != nullptr ? static_cast<traffic_selector_t*>(vkr_list_begin(list)->p_data) : nullptr;
}

// A registry lookup by child name; drops its references when it goes.
struct CfgEntry {
    peer_cfg_t* peer = nullptr;
    child_cfg_t* child = nullptr;
    // A failed lookup ends with both pointers null, which is the state found() tests and the
    // destructor sees. A successful one leaves this object holding one reference to the peer and
    // one to the child.
    explicit CfgEntry(const std::string& name)
    {
        if (ike_config_get_cfg_by_child_name(name.c_str(), &peer, &child) != 0) {
            peer = nullptr;
            child = nullptr;
        }
    }
    // Runs at scope end, also when an ASSERT leaves the test early, so no reference outlives its
    // test. A copied CfgEntry would drop the same references twice, so construct one per lookup
    // and don't copy it.
    ~CfgEntry()
    {
        child_cfg_delete(child);
        peer_cfg_delete(peer);
    }
    bool found() const { return peer != nullptr && child != nullptr; }
    // Call this only after found() is true, as it passes peer on unchecked. The result is not
    // released separately and should not be used after this object is gone.
    ike_cfg_t* ike() const { return peer_cfg_get_ike(peer); }
};

// Gives each test a private directory and a host recorder around the process-wide registry. m_host
// is a member, so it is built before SetUp and destroyed after TearDown, and the registry is
// therefore torn down while the recorder still exists.
class IkeConfigFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ike_cfg_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        ASSERT_TRUE(m_host.ok());
    }

    void TearDown() override
    {
        // The registry and the global settings belong to the process, not to the fixture. Without
        // both calls, entries or a worker count read by one test would still be there in the next.
        ike_config_final();
        global_config_reset();
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    // Writes the text as a file and reads it into a new registry.
    int Load(const std::string& text)
    {
        std::string path = m_dir + "/ike.cfg";
        // The stream is a temporary that is closed at the end of this statement, so the text is on
        // disk before the reader opens the path. Repeated loads overwrite the same file.
        std::ofstream(path, std::ios::binary) << text;
        // Drops the entries of the previous load; most cases reuse the child name c1 and could
        // otherwise find a stale one. It also runs before a test's first load, when nothing has
        // been read yet.
        ike_config_final();
        return ike_config_init(path.c_str());
    }

    IkeHostScope m_host;
    std::string m_dir;
};

// One gateway entry around the given phase-1 and child key lines.
std::string CfgEntryText(const std::string& ike_lines, const std::string& child_lines, const std::string& remote = "198.51.100.1")
{
    // The phase-1 lines go before the child-config line and the child lines after "name c1", so
    // each lands in its own section. Each argument must end in a newline or be empty. Child lines
    // may also repeat a key or open further sections, which several cases below rely on.
    return "isakmp-config\nname gw\nlocal-address 192.0.2.1\nremote-address " + remote + "\n" + ike_lines +
           "child-config\nname c1\n" + child_lines;
}

TEST_F(IkeConfigFile, ServiceFileLoadsIntoTheRegistry)
{
    // Reads the file from the source tree directly, without Load, since no text has to be written
    // first.
    ASSERT_EQ(0, ike_config_init((std::string(IKE_TESTS_DIR) + "/data/service_ike.cfg").c_str()));

    EXPECT_STREQ("/opt/velmar/cert/ca.cer", global_config_get_rootcert());
    EXPECT_STREQ("/opt/velmar/cert/enc.cer", global_config_get_enccert());
    EXPECT_STREQ("/opt/velmar/cert/enc.key", global_config_get_enckey());
    EXPECT_STREQ("/opt/velmar/cert/sign.cer", global_config_get_sigcert());
    EXPECT_STREQ("/opt/velmar/cert/sign.key", global_config_get_sigkey());
    EXPECT_EQ(4u, global_config_get_worker_num()) << "the service's worker-num has no effect";
    EXPECT_FALSE(global_config_get_responder_role()) << "the service's file leaves the library initiating only";
    // The argument acts as a fallback: here 300 comes back, while the "global settings" case
    // passes the same 300 but gets the 5 its text sets.
    EXPECT_EQ(300u, global_config_get_mode_config_lifetime(300)) << "the server's address lifetime stays fixed";

    CfgEntry first("[[198.51.100.7|10.20.0.0/16]]");
    CfgEntry second("[[198.51.100.7|10.30.0.0/16]]");
    CfgEntry modecfg("[[203.0.113.9||0.0.0.0/0]]");
    ASSERT_TRUE(first.found() && second.found() && modecfg.found());
    // Comparing pointers is enough, because both lookups return the registry's own object and not
    // a copy.
    EXPECT_EQ(first.peer, second.peer) << "two tunnels of one connection share its entry";
    EXPECT_NE(first.peer, modecfg.peer);

    ike_cfg_t* ike = first.ike();
    EXPECT_STREQ("[[198.51.100.7||]]", ike_cfg_get_name(ike));
    EXPECT_STREQ("192.0.2.10", ike_cfg_get_localaddr(ike));
    EXPECT_STREQ("198.51.100.7", ike_cfg_get_remoteaddr(ike));
    EXPECT_EQ(AUTH_CERT_DB, ike_cfg_get_auth(ike));
    EXPECT_TRUE(ike_cfg_get_dpdflag(ike));
    EXPECT_EQ(45u, ike_cfg_get_dpd_interval(ike));
    EXPECT_EQ(3u, ike_cfg_get_dpd_timeout(ike));
    EXPECT_EQ(120u, ike_cfg_get_nat_keepalive(ike));
    EXPECT_TRUE(ike_cfg_get_force_encap_flag(ike));
    EXPECT_TRUE(ike_cfg_get_natflag(ike));
    EXPECT_EQ(PRODUCT_IKEGM_V1, ike->local_prod_ver);
    EXPECT_EQ(PRODUCT_IKEGM_V1, ike->remote_prod_ver);
    EXPECT_EQ(PLATFORM_UNKNOWN, ike->local_platform) << "\"gch\" is no platform word";
    // Fatal on a mismatch, because set 0 is read right after.
    ASSERT_EQ(1u, ike_cfg_get_propset_cnt(ike));
    ike_prop_set_t* set = ike_cfg_get_propset(ike, 0);
    // The set keeps the reader's own algorithm numbers. Translation happens only in the getters
    // that take a version and a product: the stored 129 comes out as 127 for this product, while
    // integrity 20 stays 20.
    EXPECT_EQ(129, set->enc_alg);
    EXPECT_EQ(20, set->auth_alg);
    EXPECT_EQ(86400u, ike_cfg_get_propset_lifetime(set));
    EXPECT_EQ(127, ike_cfg_get_propset_enc(set, IKEGM, ike->local_prod_ver)) << "SM4 as GMv1 negotiates it";
    EXPECT_EQ(20, ike_cfg_get_propset_auth(set, IKEGM, ike->local_prod_ver));

    child_cfg_t* child = first.child;
    EXPECT_EQ(ENC_MODE_TUNNEL, child_cfg_get_mode(child));
    EXPECT_EQ(PROTO_X_ESP, child_cfg_get_proto(child));
    EXPECT_EQ(POLICY_IPSEC, child_cfg_get_policy(child));
    EXPECT_EQ(static_cast<vkr_u32_t>(IPSEC_LEVEL_UNIQUE), child_cfg_get_reqlevel(child));
    EXPECT_TRUE(child_cfg_get_auto_reconnect(child));
    EXPECT_FALSE(child_cfg_get_client_mode_config(child));
    EXPECT_EQ("172.16.5.0/24[any]", CfgTsText(child_cfg_get_localtss(child)));
    EXPECT_EQ("10.20.0.0/16[any]", CfgTsText(child_cfg_get_remotetss(child)));
    ASSERT_EQ(1u, child_cfg_get_propset_cnt(child));
    child_prop_set_t* cset = child_cfg_get_propset(child, 0);
    EXPECT_EQ(129, cset->esp_enc_alg);
    EXPECT_EQ(20, cset->esp_auth_alg);
    // -1 marks an algorithm slot that was not filled; this child uses ESP alone, so its AH slot
    // stays at -1.
    EXPECT_EQ(-1, cset->ah_auth_alg);
    EXPECT_EQ(3600u, child_cfg_get_propset_lifetime(cset));
    EXPECT_EQ(0u, child_cfg_get_propset_lifebytes(cset));
    EXPECT_EQ(127, child_cfg_get_propset_esp_enc(cset, IKEGM, PRODUCT_IKEGM_V1));
    EXPECT_EQ(20, child_cfg_get_propset_esp_auth(cset, IKEGM, PRODUCT_IKEGM_V1));

    // three policies per tunnel with real selectors, none for the any selectors
    auto added = IkeHostRecorder::Take("add_sp");
    // Two tunnels with real selectors give 2 x 3 = 6 calls. The mode-config child has any
    // selectors on both sides and adds none. Indexes 0 to 2 belong to the first tunnel and 3 to 5
    // to the second.
    ASSERT_EQ(6u, added.size());
    // The order in which a triple is installed. The checks below depend on it: added[1] is the
    // out-policy and added[2] the in-policy.
    const int dirs[] = {SP_DIR_FWD, SP_DIR_OUT, SP_DIR_IN};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(dirs[i], added[i].policy_id.direction) << i;
        EXPECT_EQ(added[0].policy.reqid, added[i].policy.reqid) << "one reqid serves the triple";
    }
    EXPECT_STREQ("172.16.5.0/24[any]", added[1].policy_id.src_ts);
    EXPECT_STREQ("10.20.0.0/16[any]", added[1].policy_id.dst_ts);
    EXPECT_STREQ("192.0.2.10[any]", added[1].policy.src);
    EXPECT_STREQ("198.51.100.7[any]", added[1].policy.dst);
    EXPECT_STREQ("10.20.0.0/16[any]", added[2].policy_id.src_ts) << "the in-policy swaps the sides";
    EXPECT_STREQ("198.51.100.7[any]", added[2].policy.src);
    // Entry 3 opens the second tunnel's triple. Under the unique level each tunnel has its own
    // reqid, even though both share one peer entry.
    EXPECT_NE(added[0].policy.reqid, added[3].policy.reqid);

    // Walks back from an installed policy to its configuration. The policy from the lookup, and
    // the peer and child found through it, are each released below.
    secpolicy_t* out = sp_lookup_by_uniqueid(added[1].policy_id.policy_id);
    ASSERT_NE(nullptr, out);
    peer_cfg_t* by_sp_peer = nullptr;
    child_cfg_t* by_sp_child = nullptr;
    ASSERT_EQ(0, ike_config_get_cfg_by_sp(out, &by_sp_peer, &by_sp_child));
    EXPECT_EQ(first.child, by_sp_child);
    child_cfg_delete(by_sp_child);
    peer_cfg_delete(by_sp_peer);
    sp_delete(out);

    ike_cfg_t* ike2 = modecfg.ike();
    EXPECT_FALSE(ike_cfg_get_dpdflag(ike2));
    EXPECT_EQ(PRODUCT_IKEGM_V3, ike2->remote_prod_ver);
    EXPECT_EQ(128, ike_cfg_get_propset(ike2, 0)->enc_alg);
    EXPECT_TRUE(child_cfg_get_client_mode_config(modecfg.child));
    // Any selectors on both sides are the reason this child had no share in the six policies
    // above.
    EXPECT_TRUE(ts_is_any(CfgFirstTs(child_cfg_get_localtss(modecfg.child))));
    EXPECT_TRUE(ts_is_any(CfgFirstTs(child_cfg_get_remotetss(modecfg.child))));
}

TEST_F(IkeConfigFile, ReaderRules)
{
    // One row of the table: the text is loaded into a new registry, then check looks up what it
    // needs there. The helpers below only build such checks; their lookups happen when the check
    // runs, not while the table is built.
    struct Case {
        const char* what;
        std::string text;
        std::function<void()> check;
    };
    // Expects exactly these phase-1 sets in this order. The inner lambda holds its own copy of
    // want, because the parameter is gone by the time the check runs. The count is asserted first,
    // so the loop never asks for a set that is missing.
    auto ike_sets = [](std::vector<ike_prop_set_t> want) {
        return [want] {
            CfgEntry e("c1");
            ASSERT_TRUE(e.found());
            ASSERT_EQ(want.size(), ike_cfg_get_propset_cnt(e.ike()));
            for (size_t i = 0; i < want.size(); i++) {
                const ike_prop_set_t* s = ike_cfg_get_propset(e.ike(), static_cast<vkr_u32_t>(i));
                EXPECT_EQ(want[i].enc_alg, s->enc_alg) << i;
                EXPECT_EQ(want[i].auth_alg, s->auth_alg) << i;
                // A lifetime line after the pairs reaches the sets already complete: one
                // "ike-lifetime 86400" gives {129, 20, 86400} and {128, 20, 86400}. Text without a
                // lifetime line leaves 0.
                EXPECT_EQ(want[i].lifetime, s->lifetime) << i;
            }
        };
    };
    // Expects a single child set. The protocol in force when the integrity line is read picks its
    // slot: after esp, SM3 gives 20 in the ESP slot; after ah, 20 in the AH slot; after esp-ah,
    // HMAC-SHA1-96 gives 2 in the AH slot only. With the protocol line last, the set still counts
    // as one but all three values stay -1.
    auto child_set = [](int enc, int esp_auth, int ah_auth) {
        return [=] {
            CfgEntry e("c1");
            ASSERT_TRUE(e.found());
            ASSERT_EQ(1u, child_cfg_get_propset_cnt(e.child));
            const child_prop_set_t* s = child_cfg_get_propset(e.child, 0);
            EXPECT_EQ(enc, s->esp_enc_alg);
            EXPECT_EQ(esp_auth, s->esp_auth_alg);
            EXPECT_EQ(ah_auth, s->ah_auth_alg);
        };
    };
    // The pointer given to f is covered by e's references, so f must not keep it after it returns.
    auto with_ike = [](std::function<void(ike_cfg_t*)> f) {
        return [f] {
            CfgEntry e("c1");
            ASSERT_TRUE(e.found());
            f(e.ike());
        };
    };
    auto with_child = [](std::function<void(child_cfg_t*)> f) {
        return [f] {
            CfgEntry e("c1");
            ASSERT_TRUE(e.found());
            f(e.child);
        };
    };
    // At 130 characters this is longer than the reader accepts for a key or for a value; the table
    // uses it once as each.
    std::string long_word(130, 'x');
    // Stored numbers that recur in the expectations: SM1 is 128, SM4 129, DES 2, AES 12 and
    // QX-USR1 201; SM3 is 20 and SHA1 1. Words match in either case, so "sm4" with "sm3" repeats
    // the pair "SM4" with "SM3" and adds no second set. For the life bytes, 1024 kilobytes are
    // stored as 1024 x 1024 = 1048576 bytes.
    const Case cases[] = {
        {"pairs give sets in the order they complete",
         CfgEntryText("ike-enc-alg SM4\nike-auth-alg SM3\nike-enc-alg SM1\nike-auth-alg SM3\nike-lifetime 86400\n", ""),
         ike_sets({{129, 20, 86400}, {128, 20, 86400}})},
        {"a repeated pair is one set",
         CfgEntryText("ike-enc-alg SM4\nike-auth-alg SM3\nike-enc-alg sm4\nike-auth-alg sm3\n", ""),
         ike_sets({{129, 20, 0}})},
        {"a lifetime before the pairs is pending for them",
         CfgEntryText("ike-lifetime 600\nike-auth-alg SHA1\nike-enc-alg AES\n", ""), ike_sets({{12, 1, 600}})},
        {"a sixth set is not added",
         CfgEntryText("ike-enc-alg SM1\nike-auth-alg SM3\nike-enc-alg SM4\nike-auth-alg SM3\nike-enc-alg DES\n"
                      "ike-auth-alg SM3\nike-enc-alg AES\nike-auth-alg SM3\nike-enc-alg QX-USR1\nike-auth-alg SM3\n"
                      "ike-enc-alg SM1\nike-auth-alg SHA1\n",
                      ""),
         ike_sets({{128, 20, 0}, {129, 20, 0}, {2, 20, 0}, {12, 20, 0}, {201, 20, 0}})},
        {"esp before the integrity", CfgEntryText("", "encap-proto esp\nchild-enc-alg SM4\nchild-auth-alg SM3\n"),
         child_set(129, 20, -1)},
        {"ah before the integrity", CfgEntryText("", "encap-proto ah\nchild-auth-alg SM3\n"), child_set(-1, -1, 20)},
        {"esp-ah before the integrity",
         CfgEntryText("", "encap-proto esp-ah\nchild-enc-alg SM1\nchild-auth-alg HMAC-SHA1-96\n"),
         child_set(128, -1, 2)},
        {"the integrity before the protocol",
         CfgEntryText("", "child-enc-alg SM4\nchild-auth-alg SM3\nencap-proto esp\n"), child_set(-1, -1, -1)},
        {"life bytes count kilobytes",
         CfgEntryText("", "encap-proto esp\nchild-enc-alg SM4\nchild-auth-alg SM3\nchild-lifebytes 1024\n"),
         with_child([](child_cfg_t* c) { EXPECT_EQ(1048576u, child_cfg_get_propset(c, 0)->lifebytes); })},
        {"a sixth child set is not added",
         CfgEntryText("",
                      "encap-proto esp\nchild-enc-alg SM1\nchild-auth-alg SM3\nchild-enc-alg SM4\n"
                      "child-auth-alg SM3\nchild-enc-alg DES\nchild-auth-alg SM3\nchild-enc-alg AES\n"
                      "child-auth-alg SM3\nchild-enc-alg QX-USR1\nchild-auth-alg SM3\nchild-enc-alg SM1\n"
                      "child-auth-alg SHA1\n"),
         with_child([](child_cfg_t* c) {
             ASSERT_EQ(5u, child_cfg_get_propset_cnt(c));
             // Index 4 is the fifth and last set and still holds QX-USR1, so the sixth pair, SM1
             // with SHA1, was left out and did not replace it.
             EXPECT_EQ(201, child_cfg_get_propset(c, 4)->esp_enc_alg);
         })},
        {"a slash after the bracket part gives neither protocol nor port",
         CfgEntryText("", "local-net 10.1.0.0/16[6]/80\nlocal-net 10.3.0.0/16\n"), with_child([](child_cfg_t* c) {
             vkr_list_t* l = child_cfg_get_localtss(c);
             ASSERT_EQ(2u, vkr_list_get_nelem(l));
             auto* odd = static_cast<traffic_selector_t*>(vkr_list_begin(l)->p_data);
             auto* plain = static_cast<traffic_selector_t*>(vkr_list_iter_next(vkr_list_begin(l))->p_data);
             // The second selector has no bracket part, so it serves as the pattern for "nothing
             // given". Address and prefix of the odd line are still used, hence the 16 below.
             EXPECT_EQ(plain->protocol, odd->protocol);
             EXPECT_EQ(plain->from_port, odd->from_port);
             EXPECT_EQ(plain->to_port, odd->to_port);
             EXPECT_EQ(16, odd->netbits);
         })},
        {"the all-zero IPv6 address with prefix 128 is dynamic",
         CfgEntryText("", "local-net ::/128\nremote-net ::/64\n"), with_child([](child_cfg_t* c) {
             EXPECT_TRUE(ts_is_dynamic(CfgFirstTs(child_cfg_get_localtss(c))));
             EXPECT_FALSE(ts_is_dynamic(CfgFirstTs(child_cfg_get_remotetss(c))));
         })},
        {"selector forms",
         CfgEntryText("",
                      "local-net 0.0.0.0/0\nlocal-net 0.0.0.0/32\nlocal-net 10.1.0.0/16[6/80]\n"
                      "local-net 10.9.0.0\nlocal-net 10.2.0.0/24[any/any]\nremote-net 2001:db8::/32[17/500]\n"),
         with_child([](child_cfg_t* c) {
             vkr_list_t* l = child_cfg_get_localtss(c);
             ASSERT_EQ(4u, vkr_list_get_nelem(l)) << "an address without a prefix adds nothing";
             vkr_list_iter_t* it = vkr_list_begin(l);
             auto* any = static_cast<traffic_selector_t*>(it->p_data);
             // The iterator is advanced inside each initialiser, so these declarations must stay
             // in list order.
             auto* dyn = static_cast<traffic_selector_t*>((it = vkr_list_iter_next(it))->p_data);
             auto* web = static_cast<traffic_selector_t*>((it = vkr_list_iter_next(it))->p_data);
             auto* net = static_cast<traffic_selector_t*>(vkr_list_iter_next(it)->p_data);
             EXPECT_TRUE(ts_is_any(any));
             EXPECT_FALSE(ts_is_dynamic(any));
             EXPECT_TRUE(ts_is_dynamic(dyn));
             EXPECT_EQ(6, web->protocol);
             // A single port in the brackets becomes a range of one: [6/80] gives protocol 6 and
             // ports 80 to 80.
             EXPECT_EQ(80, web->from_port);
             EXPECT_EQ(80, web->to_port);
             EXPECT_EQ(16, web->netbits);
             EXPECT_EQ(TS_IPV4_ADDR_SUBNET, web->type);
             // The word "any" is stored as 0, for the protocol as well as for the port.
             EXPECT_EQ(0, net->protocol);
             EXPECT_EQ(0, net->from_port);
             auto* v6 = CfgFirstTs(child_cfg_get_remotetss(c));
             ASSERT_NE(nullptr, v6);
             EXPECT_EQ(TS_IPV6_ADDR_SUBNET, v6->type);
             EXPECT_EQ(17, v6->protocol);
             EXPECT_EQ(500, v6->to_port);
         })},
        {"product versions: local sets both, remote only itself", CfgEntryText("local-product-version GMv3\n", ""),
         with_ike([](ike_cfg_t* i) {
             // The text has only the local line with the word GMv3, stored as 4, and the remote
             // side takes the same value.
             EXPECT_EQ(4, i->local_prod_ver);
             EXPECT_EQ(4, i->remote_prod_ver);
         })},
        {"a remote product number after the local word",
         CfgEntryText("local-product-version GMv3\nremote-product-version 7\n", ""), with_ike([](ike_cfg_t* i) {
             EXPECT_EQ(4, i->local_prod_ver);
             // The later remote line replaces only the remote value, and a plain number is stored
             // as it is.
             EXPECT_EQ(7, i->remote_prod_ver);
         })},
        {"fallbacks of numbers and words",
         CfgEntryText("dpd-interval 0\ndpd-timeout x\nplatform Linux\nversion ikev9\nlifetime-policy min\n", ""),
         with_ike([](ike_cfg_t* i) {
             // An interval of 0 is not taken and ends as 30; the timeout "x" is no number and ends
             // as 5.
             EXPECT_EQ(30u, i->dpd_interval);
             EXPECT_EQ(5u, i->dpd_timeout);
             EXPECT_EQ(PLATFORM_LINUX, i->local_platform);
             EXPECT_EQ(IKEGM, i->version) << "an unknown version word leaves it";
             EXPECT_EQ(USE_MIN_LIFETIME, i->lifetime_policy);
         })},
        {"an unknown platform word", CfgEntryText("platform beos\n", ""),
         with_ike([](ike_cfg_t* i) { EXPECT_EQ(PLATFORM_UNKNOWN, i->local_platform); })},
        {"child words and numbers",
         CfgEntryText("",
                      "policy-active BYPASS\nencap-mode Transport\nipsec-reqlevel sometimes\npriority 300\n"
                      "replay-window 128\nserver-mode-config on\ndns-address 10.0.0.53\n"),
         with_child([](child_cfg_t* c) {
             EXPECT_EQ(POLICY_BYPASS, c->policy);
             EXPECT_EQ(ENC_MODE_TRNS, c->mode);
             // "sometimes" is no known level word and leaves 0.
             EXPECT_EQ(0u, c->reqlevel);
             // 300 does not fit in 8 bits: 300 - 256 = 44.
             EXPECT_EQ(44, c->priority) << "cut to 8 bits";
             EXPECT_EQ(128u, c->replay_window);
             EXPECT_TRUE(c->server_mode_config);
             EXPECT_STREQ("10.0.0.53", c->dns_addr);
         })},
        {"blanks inside a value, '#' after text, indented comments",
         "ike-config\n  # isakmp-config\nisakmp-config\n\tname   my gw #2 \t \nlocal-address 192.0.2.1\n"
         "remote-address 198.51.100.1\n   # child-config\nchild-config\nname c1\n",
         with_ike([](ike_cfg_t* i) { EXPECT_STREQ("my gw #2", ike_cfg_get_name(i)); })},
        {"an overlong value is refused and its line skipped", CfgEntryText("", "name " + long_word + "\n"),
         with_child([](child_cfg_t* c) { EXPECT_STREQ("c1", c->name); })},
        {"an overlong key is refused and its line skipped", CfgEntryText("", long_word + " on\nauto-reconnect on\n"),
         with_child([](child_cfg_t* c) { EXPECT_TRUE(c->auto_reconnect); })},
        {"the rest of a line longer than the reader's buffer is no key line of its own",
         CfgEntryText("", "dns-address " + std::string(100, 'd') + std::string(200, ' ') + "auto-reconnect on\n" +
                              "replay-window 32\n"),
         with_child([](child_cfg_t* c) {
             // The line is 12 + 100 + 200 + 17 = 329 characters long. A reader that took each
             // bufferful as a line could meet "auto-reconnect on" as a key line of its own and
             // switch the flag on.
             EXPECT_FALSE(c->auto_reconnect);
             EXPECT_STREQ("", c->dns_addr) << "the overlong line is skipped whole";
             EXPECT_EQ(32u, c->replay_window) << "the next line is read";
         })},
        {"a trailing phase-1 section without child is dropped",
         CfgEntryText("", "") + "isakmp-config\nname lone\nlocal-address 192.0.2.1\nremote-address 198.51.100.9\n",
         [] {
             CfgEntry e("c1");
             EXPECT_TRUE(e.found());
             peer_cfg_t* lone = ike_config_get_peer_cfg_by_ike_name("lone");
             EXPECT_EQ(nullptr, lone);
             // The expected result is null. The call is there to drop the lookup's reference if an
             // entry is found after all, since EXPECT_EQ does not stop the check.
             peer_cfg_delete(lone);
         }},
        {"a global section between two children keeps both",
         CfgEntryText("",
                      "local-net 10.0.1.0/24\nglobal-config\nworker_num 2\nchild-config\nname c2\n"
                      "local-net 10.0.2.0/24\n"),
         [] {
             // c2 has no isakmp-config section of its own, so the entry opened before the global
             // section must still take children after it. The two children have different local
             // nets; equal selectors would make the second a duplicate.
             CfgEntry first("c1");
             CfgEntry second("c2");
             EXPECT_TRUE(first.found());
             EXPECT_TRUE(second.found());
             EXPECT_EQ(2u, global_config_get_worker_num());
         }},
        {"global settings",
         "global-config\nworker_num 8\nresponder_rekey on\nunique_policy keep_new\nmin_rekey_advance 30\n"
         "responder_role on\nmode_config_lifetime 5\n" +
             CfgEntryText("", ""),
         [] {
             EXPECT_EQ(8u, global_config_get_worker_num());
             EXPECT_TRUE(global_config_get_responder_rekey_flag());
             EXPECT_TRUE(global_config_get_responder_role());
             EXPECT_EQ(5u, global_config_get_mode_config_lifetime(300));
             EXPECT_EQ(KEEP_NEW, global_config_get_unique_policy());
             EXPECT_EQ(30u, global_config_get_min_rekey_advance());
             // The text names no signing key, and none set by an earlier case may show through.
             EXPECT_EQ(nullptr, global_config_get_sigkey());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, Load(c.text));
        // A fatal assertion inside a check leaves only that lambda, so the remaining cases still
        // run. A failed Load, in contrast, ends the whole test.
        c.check();
    }
}

// A worker count of none would start a library that never runs a job; one
// past the cap would start threads until the system refuses.
TEST_F(IkeConfigFile, WorkerCountsOutsideTheRangeKeepTheDefault)
{
    const struct {
        // The accepted range is 1 to 64, and 0, -3, 65, 100000 and a word all give the default 4.
        // The order matters: "0" comes right after "64", so the 4 shows that a new load goes back
        // to the default and does not keep the last good count.
        const char* value;
        vkr_u32_t want;
    } cases[] = {{"1", 1}, {"64", 64}, {"0", 4}, {"-3", 4}, {"65", 4}, {"100000", 4}, {"many", 4}};
    for (const auto& c : cases) {
        ASSERT_EQ(0, Load(std::string("global-config\nworker_num ") + c.value + "\n" + CfgEntryText("", "")));
        EXPECT_EQ(c.want, global_config_get_worker_num()) << c.value;
    }
}

TEST_F(IkeConfigFile, AnInvalidAddressDropsOneEntryOnly)
{
    // 300 is no valid octet, so entry b is dropped with both its children, including the one
    // opened after the first. Entries before and after it are kept, and the read still returns 0.
    std::string text = "isakmp-config\nname a\nlocal-address 192.0.2.1\nremote-address 198.51.100.1\n"
                       "child-config\nname ca\n"
                       "isakmp-config\nname b\nlocal-address 192.0.2.1\nremote-address 198.51.100.300\n"
                       "dpd-enable on\nchild-config\nname cb\nchild-config\nname cb2\n"
                       "isakmp-config\nname c\nlocal-address 192.0.2.1\nremote-address 198.51.100.3\n"
                       "child-config\nname cc\n";
    ASSERT_EQ(0, Load(text));
    // Each temporary entry drops its references at the end of its own statement.
    EXPECT_TRUE(CfgEntry("ca").found());
    EXPECT_FALSE(CfgEntry("cb").found());
    EXPECT_FALSE(CfgEntry("cb2").found());
    EXPECT_TRUE(CfgEntry("cc").found());
}

TEST_F(IkeConfigFile, EntriesWithOneAddressPairMerge)
{
    // The second section repeats the first one's local and remote address, so its children move
    // under the entry "first" and its own name and interval are lost. "dup" repeats both selectors
    // of "a", which leaves two children, a and b.
    std::string text = "isakmp-config\nname first\nlocal-address 192.0.2.1\nremote-address 198.51.100.1\n"
                       "dpd-interval 40\nchild-config\nname a\nlocal-net 10.0.1.0/24\nremote-net 10.0.2.0/24\n"
                       "isakmp-config\nname second\nlocal-address 192.0.2.1\nremote-address 198.51.100.1\n"
                       "dpd-interval 50\nchild-config\nname b\nlocal-net 10.0.3.0/24\nremote-net 10.0.4.0/24\n"
                       "child-config\nname dup\nlocal-net 10.0.1.0/24\nremote-net 10.0.2.0/24\n";
    ASSERT_EQ(0, Load(text));
    CfgEntry a("a");
    CfgEntry b("b");
    ASSERT_TRUE(a.found() && b.found());
    EXPECT_EQ(a.peer, b.peer);
    EXPECT_STREQ("first", ike_cfg_get_name(b.ike()));
    EXPECT_EQ(40u, ike_cfg_get_dpd_interval(b.ike())) << "the first entry's phase-1 settings stay";
    EXPECT_FALSE(CfgEntry("dup").found()) << "a child with the selectors of another is dropped";
    EXPECT_EQ(2u, vkr_list_get_nelem(peer_cfg_get_childs(a.peer)));
}

TEST_F(IkeConfigFile, RegistrationOfSelectorsAndAddresses)
{
    ASSERT_EQ(0, Load(CfgEntryText("", "local-net 0.0.0.0/32\nremote-net 10.0.2.0/24\n")));
    {
        // The inner block ends the lookup's references before the next Load tears this registry
        // down.
        CfgEntry e("c1");
        ASSERT_TRUE(e.found());
        EXPECT_EQ("192.0.2.1/32[any]", CfgTsText(child_cfg_get_localtss(e.child)))
            << "a dynamic local selector becomes the entry's local address";
    }
    ASSERT_EQ(0, Load(CfgEntryText("", "local-net 0.0.0.0/0\nremote-net 10.0.2.0/24\n")));
    EXPECT_TRUE(CfgEntry("c1").found()) << "a child with an any selector is registered";

    std::string zero_local = "isakmp-config\nname z\nlocal-address 0.0.0.0\nremote-address 198.51.100.1\n"
                             "child-config\nname cz\nlocal-net 10.0.1.0/24\nremote-net 10.0.2.0/24\n";
    EXPECT_EQ(-1, Load(zero_local)) << "an unspecified local address at the end fails the whole read";
    EXPECT_EQ(0, Load("")) << "an empty file reads, but a missing one does not";
    // Load does this itself; the direct ike_config_init call below bypasses Load.
    ike_config_final();
    EXPECT_EQ(-1, ike_config_init((m_dir + "/missing.cfg").c_str()));
}

TEST_F(IkeConfigFile, RemovingAnEntryRemovesItsPolicies)
{
    ASSERT_EQ(0, Load(CfgEntryText("", "local-net 10.0.1.0/24\nremote-net 10.0.2.0/24\nencap-proto esp\n"
                                       "ipsec-reqlevel unique\n")));
    // One tunnel with real selectors puts three policies into the local policy database as well as
    // on the host.
    ASSERT_EQ(3u, spd_uni_get_nelem());
    ASSERT_EQ(0, ike_config_delete_peer_cfg_by_ike_name("gw"));
    EXPECT_EQ(0u, spd_uni_get_nelem());
    auto added = IkeHostRecorder::Take("add_sp");
    auto deleted = IkeHostRecorder::Take("delete_sp");
    ASSERT_EQ(3u, deleted.size());
    // Removal runs in the reverse of the installation order. The out-policy is in the middle both
    // ways, so index 1 can be compared with index 1 below.
    const int dirs[] = {SP_DIR_IN, SP_DIR_OUT, SP_DIR_FWD};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(dirs[i], deleted[i].policy_id.direction);
    }
    EXPECT_STREQ(added[1].policy_id.src_ts, deleted[1].policy_id.src_ts);
    EXPECT_STREQ(added[1].policy_id.dst_ts, deleted[1].policy_id.dst_ts);
    EXPECT_FALSE(CfgEntry("c1").found());
}

TEST_F(IkeConfigFile, LookupsTakeReferences)
{
    // The wildcard entry comes first in the file, so a match on "real" cannot be the result of
    // file order.
    std::string text = "isakmp-config\nname wild\nlocal-address 192.0.2.1\nremote-address 0.0.0.0\n"
                       "child-config\nname cw\n"
                       "isakmp-config\nname real\nlocal-address 192.0.2.1\nremote-address 198.51.100.1\n"
                       "child-config\nname cr\n";
    ASSERT_EQ(0, Load(text));
    host_t* local = host_new_from_string_and_port("192.0.2.1", 500);
    host_t* remote = host_new_from_string_and_port("198.51.100.1", 500);
    host_t* other = host_new_from_string_and_port("198.51.100.2", 500);
    // The result is not released, because this lookup takes no reference: the count of 2 checked
    // further down would be 3 if it did.
    peer_cfg_t* got = ike_config_get_matched_peer_cfg(local, remote, IKEGM);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("real", ike_cfg_get_name(peer_cfg_get_ike(got))) << "a real remote address wins over a wildcard";
    got = ike_config_get_matched_peer_cfg(local, other, IKEGM);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("wild", ike_cfg_get_name(peer_cfg_get_ike(got)));
    EXPECT_EQ(nullptr, ike_config_get_matched_peer_cfg(other, remote, IKEGM));
    host_delete(local);
    host_delete(remote);
    host_delete(other);

    // A marker that is neither null nor a real object, so both a cleared and a filled output would
    // be noticed. It is only compared, never dereferenced.
    peer_cfg_t* peer = reinterpret_cast<peer_cfg_t*>(0x1);
    child_cfg_t* child = nullptr;
    EXPECT_EQ(-1, ike_config_get_cfg_by_child_name("nobody", &peer, &child));
    EXPECT_EQ(reinterpret_cast<peer_cfg_t*>(0x1), peer) << "a failed lookup leaves the outputs";
    {
        CfgEntry e("cr");
        ASSERT_TRUE(e.found());
        // One reference belongs to the registry and one to this lookup.
        EXPECT_EQ(2u, peer_cfg_get_cur(e.peer));
        EXPECT_EQ(2u, child_cfg_get_cur(e.child));
    }
    CfgEntry again("cr");
    EXPECT_EQ(2u, peer_cfg_get_cur(again.peer)) << "the lookup's references were dropped";
}

// Works on bare records without the fixture or a registry, so each record starts with the
// creator's single reference and the test must delete it.
TEST(IkeConfigRecords, ComparisonsAndReferences)
{
    ike_cfg_t* a = ike_cfg_new();
    ike_cfg_t* b = ike_cfg_new();
    ike_cfg_set_name("one", a);
    ike_cfg_set_name("two", b);
    ike_cfg_set_localaddr("192.0.2.1", a);
    ike_cfg_set_localaddr("192.0.2.1", b);
    EXPECT_TRUE(ike_cfg_equals(a, b)) << "names do not matter";
    ike_cfg_set_version("ikev1", b);
    EXPECT_FALSE(ike_cfg_equals(a, b));
    EXPECT_FALSE(ike_cfg_equals(a, nullptr));
    EXPECT_EQ(-1, ike_cfg_set_localaddr("192.0.2.1.5", a));
    EXPECT_STREQ("192.0.2.1", ike_cfg_get_localaddr(a)) << "an invalid address leaves the old one";
    ike_cfg_delete(a);
    ike_cfg_delete(b);

    child_cfg_t* x = child_cfg_new();
    child_cfg_t* y = child_cfg_new();
    child_cfg_set_name("x", x);
    child_cfg_set_name("y", y);
    // Both children get the same selectors in the same order; only their names differ.
    for (child_cfg_t* c : {x, y}) {
        child_cfg_set_localtss("10.0.1.0/24", c);
        child_cfg_set_localtss("10.0.5.0/24", c);
        child_cfg_set_remotetss("10.0.2.0/24", c);
    }
    EXPECT_EQ(1, compare_child(x, y)) << "equal selector lists";
    // y now has two remote selectors and x one, so the lists no longer match.
    child_cfg_set_remotetss("10.0.3.0/24", y);
    EXPECT_EQ(0, compare_child(x, y));
    child_cfg_set_name("x", y);
    // The lists still differ here, so an equal name alone makes two children count as the same.
    EXPECT_EQ(1, compare_child(x, y)) << "equal names";

    // child_cfg_delete drops one reference and returns 1 only when that was the last. x holds two
    // after this call, so it takes two deletes, the first returning 0.
    child_cfg_get_ref(x);
    EXPECT_EQ(0, child_cfg_delete(x)) << "a reference remains";
    EXPECT_EQ(1, child_cfg_delete(x));
    EXPECT_EQ(1, child_cfg_delete(y));
}

} // namespace

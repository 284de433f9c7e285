// Decoded proposal sets of a peer against the configured ones: the set
// chosen and what the connections record, the protocol and mode checks and
// the key lengths.
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_prop_match.h"
#include "trace/ike_log.h"

#include "IkeGmConfFixture.h"

#include <memory>
#include <string>
#include <vector>

namespace ike_prop_match_test {

// Runs the phase-1 and phase-2 matchers on tables of offered algorithm sets against a parsed
// configuration. Each row checks the return value, the ids and key lengths written to the
// connection, and what was reported. Reports arrive through the log callback, which appends to
// this list; the tests empty it before each row, so a refused row must leave exactly one entry and
// a matched row none.
std::vector<std::string> g_log;

void Collect(int, int code, char* text)
{
    // The code goes in front of the text, so one string carries both and a test can look for
    // either.
    g_log.push_back(std::to_string(code) + " " + text);
}

class IkePropMatch : public IkeGmConfFixture {
protected:
    void SetUp() override
    {
        // Sets up two phase-1 pairs, SM1 and SM4 each with SM3, and two child configurations: ESP
        // in tunnel mode, and ESP with AH in transport mode.
        ASSERT_NO_FATAL_FAILURE(SetUpConf(
            "isakmp-config\nname gw\nlocal-address 198.51.100.7\nremote-address 192.0.2.1\n"
            "local-product-version GMv1\nike-enc-alg SM1\nike-auth-alg SM3\nike-enc-alg SM4\nike-auth-alg SM3\n"
            "child-config\nname esp\nlocal-net 172.16.5.0/24\nremote-net 10.20.0.0/16\nencap-mode tunnel\n"
            "encap-proto esp\nchild-enc-alg SM4\nchild-auth-alg SM3\n"
            "child-config\nname both\nlocal-net 172.16.6.0/24\nremote-net 10.30.0.0/16\nencap-mode transport\n"
            "encap-proto esp-ah\nchild-enc-alg SM4\nchild-auth-alg SM3\n",
            {1, 0x1234, 0, VKR_TRUE}));
        g_log.clear();
        // Installed after the configuration is loaded, so messages from parsing do not count as
        // match reports.
        ike_log_set_callback(Collect);
    }

    void TearDown() override
    {
        ike_log_set_callback(nullptr);
        IkeGmConfFixture::TearDown();
    }
};

// Negotiated ids under GMv1: SM1 128, SM4 127, SM3 20; internal SM4 129.
TEST_F(IkePropMatch, PhaseOneTakesTheFirstOfferedSetThatIsConfigured)
{
    struct {
        const char* what;
        std::vector<ike_prop_set_t> offered;
        int result;
        // sym is the id as negotiated and internal_encr the one used inside: SM4 is 127 and 129,
        // SM1 is 128 in both. The comparison uses negotiated ids, so an offer of 129 is refused.
        // The zeros in refused rows mean that the connection stays unwritten.
        int sym, internal_encr;
    } cases[] = {
        {"one set", {{127, 20, 0}}, 0, 127, 129},
        {"only the second offered set matches", {{2, 2, 0}, {127, 20, 0}}, 0, 127, 129},
        {"both match: the first offered wins", {{128, 20, 0}, {127, 20, 0}}, 0, 128, 128},
        {"lifetime is not compared", {{127, 20, 999999}}, 0, 127, 129},
        {"nothing configured", {{12, 2, 0}}, -1, 0, 0},
        {"internal ids are not negotiated ids", {{129, 20, 0}}, -1, 0, 0},
        {"a configured cipher with a hash not configured beside it", {{127, 2, 0}}, -1, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share one connection, so the results are zeroed. Otherwise a refused row would
        // still show the ids of the row before.
        m_ph1->sym_alg = m_ph1->hash_alg = 0;
        m_ph1->internal_encr_alg = m_ph1->internal_hash_alg = m_ph1->internal_hmac_alg = 0;
        g_log.clear();
        EXPECT_EQ(c.result, ph1_cfg_match(m_ph1, c.offered.data(), static_cast<vkr_u8_t>(c.offered.size())));
        EXPECT_EQ(c.sym, m_ph1->sym_alg);
        EXPECT_EQ(c.internal_encr, m_ph1->internal_encr_alg);
        if (c.result == 0) {
            EXPECT_EQ(20, m_ph1->hash_alg);
            EXPECT_EQ(20, m_ph1->internal_hash_alg);
            EXPECT_EQ(20, m_ph1->internal_hmac_alg);
            EXPECT_TRUE(g_log.empty());
        } else {
            ASSERT_EQ(1u, g_log.size());
            EXPECT_NE(std::string::npos, g_log[0].find("算法配置不一致")) << g_log[0];
            // The report lists this side's sets by internal id, so SM4 appears as 129 here
            // although a peer offers it as 127.
            EXPECT_NE(std::string::npos,
                      g_log[0].find("本端配置<加密算法[128]-HASH算法[20]>,<加密算法[129]-HASH算法[20]>,"))
                << g_log[0];
        }
    }
    ike_prop_set_t any = {127, 20, 0};
    ike_conn_id_t id = {1, 0x99, 0, VKR_TRUE};
    // This connection has no peer configuration, so even a set that matches above must be refused.
    ike_conn_t* bare = ike_conn_new(&id, IKEGM);
    EXPECT_EQ(-1, ph1_cfg_match(bare, &any, 1)) << "no peer configuration";
    ike_conn_delete(bare, VKR_FALSE);
}

TEST_F(IkePropMatch, PhaseTwoChecksProtocolModeAndAlgorithms)
{
    struct {
        const char* what;
        bool both; // the child configuration of ESP and AH
        // The mode is compared after NAT is taken into account: with nat set, this side's tunnel
        // mode counts as 3, so a peer offering plain tunnel, 1, is refused.
        uint8_t proto_id, mode, nat;
        std::vector<child_prop_set_t> offered;
        int result;
        const char* report;
    } cases[] = {
        {"ESP tunnel", false, CHILD_PROTO_ESP, ENC_MODE_TUNNEL, 0, {{127, 20, 0, 0, 0}}, 0, nullptr},
        {"second offered set", false, CHILD_PROTO_ESP, ENC_MODE_TUNNEL, 0, {{2, 2, 0, 0, 0}, {127, 20, 0, 0, 0}}, 0,
         nullptr},
        {"behind NAT tunnel becomes 3", false, CHILD_PROTO_ESP, ENC_MODE_NAT_TUNNEL, 1, {{127, 20, 0, 0, 0}}, 0,
         nullptr},
        {"behind NAT plain tunnel refused", false, CHILD_PROTO_ESP, ENC_MODE_TUNNEL, 1, {{127, 20, 0, 0, 0}}, -1,
         "封装模式不一致,本端封装模式[tunnel<3>],对端封装模式[tunnel<1>]"},
        {"AH offered for ESP", false, CHILD_PROTO_AH, ENC_MODE_TUNNEL, 0, {{0, 0, 20, 0, 0}}, -1,
         "协议ID不一致,本端协议ID[3],对端协议ID[2]"},
        {"ESP and AH passes the protocol check for AH", true, CHILD_PROTO_AH, ENC_MODE_TRNS, 0, {{0, 0, 20, 0, 0}},
         0, nullptr},
        {"AH with an unconfigured algorithm", true, CHILD_PROTO_AH, ENC_MODE_TRNS, 0, {{0, 0, 2, 0, 0}}, -1,
         "对端配置<HASH算法[2]>,"},
        // with ESP and AH the configured integrity is AH's: ESP gets past the
        // protocol check and stops at the algorithms
        {"ESP and AH passes the protocol check for ESP", true, CHILD_PROTO_ESP, ENC_MODE_TRNS, 0,
         {{127, 20, 0, 0, 0}}, -1, "算法配置不一致"},
        {"unconfigured algorithms", false, CHILD_PROTO_ESP, ENC_MODE_TUNNEL, 0, {{12, 2, 0, 0, 0}}, -1,
         "对端配置<加密算法[12]-HASH算法[2]>,"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The owner frees the child connection even when an ASSERT below leaves the test early. A
        // new one for each row also means that no results need resetting.
        std::unique_ptr<child_conn_t, void (*)(child_conn_t*)> owner(
            child_conn_new(c.both ? m_both : m_esp, 0), [](child_conn_t* p) { child_conn_delete(p, VKR_FALSE); });
        child_conn_t* ph2 = owner.get();
        ph2->ph1 = m_ph1;
        ph2->proto_id = c.proto_id;
        ph2->mode = c.mode;
        ph2->nat_detected_flag = c.nat;
        g_log.clear();
        EXPECT_EQ(c.result, ph2_cfg_match(ph2, c.offered.data(), static_cast<vkr_u8_t>(c.offered.size())));
        if (c.result == 0) {
            bool esp = c.proto_id == CHILD_PROTO_ESP; // AH chooses no cipher
            // An AH match leaves the cipher and its key length at 0, while the hash and its
            // 32-byte key are set for both protocols.
            EXPECT_EQ(esp ? 127 : 0, ph2->sym_alg);
            EXPECT_EQ(20, ph2->hash_alg);
            EXPECT_EQ(esp ? 16 : 0, ph2->enc_key_len) << "SM4";
            EXPECT_EQ(32, ph2->hmac_key_len) << "HMAC-SM3";
            EXPECT_TRUE(g_log.empty());
        } else {
            ASSERT_EQ(1u, g_log.size());
            // The code must stand at the very start, and the space after it keeps a longer number
            // with the same first digits from matching.
            EXPECT_EQ(0u, g_log[0].find(std::to_string(IKE_E_COMMON_WARN) + " "));
            // Only refused rows carry a report text. It is null in the others, so it must not be
            // read outside this branch.
            EXPECT_NE(std::string::npos, g_log[0].find(c.report)) << g_log[0];
        }
    }
}

} // namespace ike_prop_match_test

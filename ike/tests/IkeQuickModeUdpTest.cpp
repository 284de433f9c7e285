// Two connections of this library negotiate main mode and then quick mode
// over UDP on the loopback: each host receives its inbound and outbound ESP
// SA and the policies, and the keys of one side's outbound SA are the
// other's inbound ones.
#include "app_ike/config/peer_cfg.h"
#include "app_ike/config/peer_cfg_policy.h"
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/phase2/ph2_start.h"
#include "app_ike/module/ike_module_internal.h"
#include "ike_module.h"
#include "app_ike/phase2/ph2_timers.h"
#include "pal/vkr_lock.h"
#include "trace/ike_log.h"

#include "IkeConnRig.h"
#include "IkeHostRecorder.h"
#include "IkeMmCreds.h"
#include "IkeSm2CertDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

namespace qm_udp_test {

std::vector<int> g_qm_codes;

void QmRecordLog(int, int code, char*)
{
    g_qm_codes.push_back(code);
}

int QmCount(int code)
{
    return static_cast<int>(std::count(g_qm_codes.begin(), g_qm_codes.end(), code));
}

class IkeQuickModeUdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; true"));
        ASSERT_EQ(0, vkr_mutex_init());
        m_host.reset(new IkeHostScope());
        ASSERT_TRUE(m_host->ok());
        ASSERT_EQ(0, child_cfg_init());
        ASSERT_EQ(0, child_conn_mgr_init());
        ASSERT_EQ(0, crypto_init());
        ASSERT_TRUE(crypto_load_plugins());
        ASSERT_TRUE(s_issued) << "certificates of the suite";
        m_alice.reset(new ike_mm_creds::Creds());
        m_bob.reset(new ike_mm_creds::Creds());
        ASSERT_TRUE(m_alice->Load(s_dir, "alice"));
        ASSERT_TRUE(m_bob->Load(s_dir, "bob"));
        ASSERT_EQ(0, ike_network_init());
        g_qm_codes.clear();
        ike_log_set_callback(QmRecordLog);
        ike_ph2_install();
    }

    void TearDown() override
    {
        ike_log_set_callback(nullptr);
        ike_ph2_uninstall();
        ike_conn_delete(m_init, VKR_FALSE);
        ike_conn_delete(m_resp, VKR_FALSE);
        child_cfg_delete(m_child_i);
        ike_network_final();
        crypto_final();
        child_conn_mgr_final();
        child_cfg_final();
        m_host.reset();
    }

    static void SetUpTestSuite()
    {
        s_dir = IkeMakeSm2CertDir("ike_qm_udp");
        s_issued = !s_dir.empty() && ike_mm_creds::IssuePairs(s_dir);
    }

    static void TearDownTestSuite()
    {
        if (!s_dir.empty()) IkeRemoveCertDir(s_dir);
        s_dir.clear();
        s_issued = false;
    }

    static packet_t* Receive() { return ike_conn_rig::Receive(); }

    // Both connections for a product version; the responder's peer
    // configuration holds the mirror of the initiator's child.
    void Make(int product, bool force_encap = false, const char* resp_local = "10.2.0.0/16",
              vkr_u8_t lifetime_policy = USE_INITIATOR_LIFETIME, vkr_u32_t resp_lifetime = 3600)
    {
        ike_cfg_t cfg = ike_conn_rig::Ph1Settings(product);
        cfg.nat_detected_flag = VKR_TRUE;
        cfg.force_encap = force_encap ? VKR_TRUE : VKR_FALSE;
        cfg.lifetime_policy = lifetime_policy;
        m_wire.clear();
        m_init = ike_conn_rig::NewConn(true, cfg, "127.0.0.1", "127.0.0.2");
        m_resp = ike_conn_rig::NewConn(false, cfg, "127.0.0.2", "127.0.0.1");
        m_child_i = ike_conn_rig::NewChildCfg("office#branch", "10.1.0.0/16", "10.2.0.0/16");
        child_cfg_t* head = ike_conn_rig::NewChildCfg("office#head", resp_local, "10.1.0.0/16");
        head->child_prop_set[0].lifetime = resp_lifetime;
        peer_cfg_add_one_child_cfg(m_resp->p_peer_cfg, head);
    }

    // Delivers `pkt` (deleted here) to the side it is for and returns what
    // that side sends back, null when it sends nothing.
    packet_t* Pass(packet_t* pkt, bool to_resp, int tamper_at = -1, bool expect_answer = true)
    {
        ike_conn_t* to = to_resp ? m_resp : m_init;
        vchar_t data = packet_get_data(pkt);
        size_t marker = host_get_port(packet_get_destination(pkt)) == 4500 ? 4 : 0;
        m_wire.emplace_back(static_cast<char*>(data.p_data) + marker, data.len - marker);
        EXPECT_EQ(0, ike_conn_rig::Deliver(to, to_resp ? m_bob->cfg : m_alice->cfg, pkt, 0, tamper_at));
        packet_delete(pkt);
        return expect_answer ? Receive() : nullptr;
    }

    // Main mode, then the quick mode the initiator's task starts: returns
    // quick-mode message 1.
    packet_t* Phase1()
    {
        crt_cfg = m_alice->cfg;
        EXPECT_EQ(0, ike_conn_initiate(m_init, m_child_i, nullptr, nullptr));
        crt_cfg = crt_cfg_t{};
        packet_t* pkt = Receive();
        EXPECT_EQ(TUNNEL_PH1_NEGOTIATING, ike_module_tunnel_status_of(m_init, "office#branch"));
        for (int n = 1; n <= 6 && pkt != nullptr; n++) pkt = Pass(pkt, n % 2 == 1);
        EXPECT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(m_init));
        EXPECT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(m_resp));
        return pkt;
    }

    // Quick mode from message 1 to the end; false when a message is missing.
    bool QuickMode(packet_t* msg1)
    {
        if (msg1 == nullptr) return false;
        packet_t* msg2 = Pass(msg1, true);
        if (msg2 == nullptr) return false;
        packet_t* msg3 = Pass(msg2, false);
        if (msg3 == nullptr) return false;
        Pass(msg3, true, -1, false);
        return true;
    }

    static child_conn_t* Child(ike_conn_t* conn, int index)
    {
        vkr_list_iter_t* it = vkr_list_begin(conn->p_child_conn_list);
        for (int i = 0; i < index && it != nullptr; i++) it = vkr_list_iter_next(it);
        return it != nullptr ? static_cast<child_conn_t*>(it->p_data) : nullptr;
    }

    static std::string s_dir;
    static bool s_issued;
    std::unique_ptr<IkeHostScope> m_host;
    std::unique_ptr<ike_mm_creds::Creds> m_alice, m_bob;
    ike_conn_t* m_init = nullptr;
    ike_conn_t* m_resp = nullptr;
    child_cfg_t* m_child_i = nullptr;
    std::vector<std::string> m_wire; // every datagram passed, in order
};

std::string IkeQuickModeUdp::s_dir;
bool IkeQuickModeUdp::s_issued;

// The SA a host received for one direction from one side's view.
const IkeHostCall* FindSa(const std::vector<IkeHostCall>& sas, const char* src, unsigned char direction)
{
    for (const IkeHostCall& c : sas) {
        if (std::string(c.sa_id.src).rfind(src, 0) == 0 && c.sa_id.direction == direction) return &c;
    }
    return nullptr;
}

}  // namespace qm_udp_test

using namespace qm_udp_test;

TEST_F(IkeQuickModeUdp, TunnelForEachProductVersion)
{
    struct {
        int product;
        bool nat; // encapsulation forced as behind a NAT: port 4500, modes 3 and 4
    } cases[] = {{PRODUCT_IKEGM_V1, false}, {PRODUCT_IKEGM_V2, false}, {PRODUCT_IKEGM_V3, true}};
    for (const auto& c : cases) {
        int product = c.product;
        SCOPED_TRACE(product);
        TearDown();
        SetUp();
        Make(product, c.nat);
        packet_t* msg1 = Phase1();
        EXPECT_EQ(TUNNEL_PH2_NEGOTIATING, ike_module_tunnel_status_of(m_init, "office#branch"));
        ASSERT_TRUE(QuickMode(msg1));
        EXPECT_EQ(TUNNEL_COMPLETED, ike_module_tunnel_status_of(m_init, "office#branch"));
        child_conn_t* ci = Child(m_init, 0);
        child_conn_t* cr = Child(m_resp, 0);
        ASSERT_NE(nullptr, ci);
        ASSERT_NE(nullptr, cr);
        EXPECT_EQ(PH2_STATUS_RUNNING, ci->status);
        EXPECT_EQ(PH2_STATUS_RUNNING, cr->status);
        EXPECT_EQ(2, QmCount(IKE_E_CHILD_ESTABLISHED));

        // initiator 127.0.0.1, responder 127.0.0.2: each SA once per host
        auto sas = IkeHostRecorder::Take("add_sa");
        ASSERT_EQ(4u, sas.size());
        const IkeHostCall* i_out = FindSa(sas, "127.0.0.1", 1);
        const IkeHostCall* i_in = FindSa(sas, "127.0.0.2", 0);
        const IkeHostCall* r_out = FindSa(sas, "127.0.0.2", 1);
        const IkeHostCall* r_in = FindSa(sas, "127.0.0.1", 0);
        ASSERT_TRUE(i_out && i_in && r_out && r_in);
        for (auto pair : {std::make_pair(i_out, r_in), std::make_pair(r_out, i_in)}) {
            EXPECT_EQ(pair.first->sa_id.spi, pair.second->sa_id.spi);
            EXPECT_EQ(pair.first->sa.enc_alg, pair.second->sa.enc_alg);
            EXPECT_EQ(pair.first->sa.int_alg, pair.second->sa.int_alg);
            EXPECT_EQ(pair.first->texts, pair.second->texts) << "the same keys";
            EXPECT_EQ(16u, pair.first->texts[0].size());
            EXPECT_EQ(32u, pair.first->texts[1].size());
            EXPECT_EQ(3600u, pair.first->sa.lifetime);
            EXPECT_EQ(c.nat ? ENC_MODE_NAT_TUNNEL : ENC_MODE_TUNNEL, pair.first->sa.mode);
            EXPECT_EQ(c.nat ? 4500 : 500, pair.first->sa_id.sport);
            EXPECT_EQ(c.nat ? 4500 : 500, pair.first->sa_id.dport);
        }
        EXPECT_NE(i_out->texts, i_in->texts) << "the SPI in the seed sets the directions apart";
        // each side's policy triple, selectors as its own view
        auto sps = IkeHostRecorder::Take("add_sp");
        ASSERT_EQ(6u, sps.size());
        int out_policies = 0;
        for (const IkeHostCall& c : sps) {
            if (c.policy_id.direction != 2) continue;
            out_policies++;
            bool initiator = std::string(c.policy_id.src_ts).rfind("10.1.", 0) == 0;
            EXPECT_STREQ(initiator ? "10.2.0.0/16[any]" : "10.1.0.0/16[any]", c.policy_id.dst_ts);
        }
        EXPECT_EQ(2, out_policies);

        // the independent decoder replays the nine messages and derives the
        // keys of both SPIs from SKEYID_d on its own
        ASSERT_EQ(9u, m_wire.size());
        std::string dir = "/tmp/ike_qm_wire_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&dir[0]));
        for (size_t n = 0; n < m_wire.size(); n++) {
            std::string name = n < 6 ? "/msg" + std::to_string(n + 1) : "/qm" + std::to_string(n - 5);
            qgtest::WriteFile(dir + name, m_wire[n]);
        }
        int status = 0;
        std::string out = ike_mm_creds::RunMmDecoder(dir, product, s_dir, &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("OK")) << out;
        for (const IkeHostCall* in : {i_in, r_in}) {
            char spi[9];
            snprintf(spi, sizeof(spi), "%08x", ntohl(in->sa_id.spi));
            std::string keys = in->texts[0] + in->texts[1];
            std::string hex;
            for (unsigned char ch : keys) {
                char b[3];
                snprintf(b, sizeof(b), "%02x", ch);
                hex += b;
            }
            EXPECT_NE(std::string::npos, out.find(std::string("keymat_") + spi + " " + hex)) << out;
        }
        IkeRemoveCertDir(dir);
    }
}

// Older children of the same configuration and selectors are retired only
// by a message 2 whose HASH verified: a damaged one leaves them running.
TEST_F(IkeQuickModeUdp, DamagedMessageTwoLeavesOlderChildRunning)
{
    Make(PRODUCT_IKEGM_V3);
    ASSERT_TRUE(QuickMode(Phase1()));
    child_conn_t* old_child = Child(m_init, 0);
    ASSERT_NE(nullptr, old_child);
    struct {
        const char* what;
        int tamper_at;
        bool closing;
        vkr_u32_t children;
    } cases[] = {
        // the second cipher block holds only HASH bytes (HMAC-SM3 from
        // byte 4 to 35 of the plaintext): the HASH check alone fails
        {"HASH damaged", IKE_HDR_LEN + 16, false, 1},
        {"intact", -1, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, start_nego_ph2(m_init, m_child_i, nullptr, nullptr));
        packet_t* msg2 = Pass(Receive(), true);
        ASSERT_NE(nullptr, msg2);
        g_qm_codes.clear();
        packet_t* msg3 = Pass(msg2, false, c.tamper_at, c.tamper_at < 0);
        EXPECT_EQ(c.tamper_at >= 0 ? 1 : 0, QmCount(IKE_E_HASH_VERIFY_FAIL));
        if (c.tamper_at >= 0) {
            // the peer hears of it: an informational exchange
            packet_t* note = Receive();
            ASSERT_NE(nullptr, note);
            EXPECT_EQ(5, static_cast<vkr_u8_t*>(packet_get_data(note).p_data)[18]);
            packet_delete(note);
        }
        EXPECT_EQ(c.closing, old_child->closing != 0);
        EXPECT_EQ(c.children, ike_conn_get_child_count(m_init));
        if (msg3 != nullptr) Pass(msg3, true, -1, false);
    }
}

// Without answers the message is sent six more times, failed sends
// included, then the child is given up with code 48.
TEST_F(IkeQuickModeUdp, RetransmissionsCountFailedSends)
{
    Make(PRODUCT_IKEGM_V2);
    packet_t* msg1 = Phase1();
    ASSERT_NE(nullptr, msg1);
    packet_delete(msg1);
    child_conn_t* child = Child(m_init, 0);
    ASSERT_NE(nullptr, child);
    ASSERT_EQ(PH2_STATUS_RECV_MSG2, child->status);
    ike_network_final();  // a dead network: every send fails
    for (int i = 1; i <= 6; i++) {
        ASSERT_EQ(0, ph2_retransmit(m_init, child, 1, VKR_TRUE)) << i;
        EXPECT_EQ(0, QmCount(IKE_E_CHILD_RETRANSMIT));
    }
    EXPECT_EQ(-1, ph2_retransmit(m_init, child, 1, VKR_TRUE)) << "nothing left on the connection";
    EXPECT_EQ(1, QmCount(IKE_E_CHILD_RETRANSMIT));
    EXPECT_EQ(0u, ike_conn_get_child_count(m_init));
    ASSERT_EQ(0, ike_network_init());
}

// A repeated message 1 brings the same message 2 again without a new child;
// a message 3 whose HASH fails ends the responder's child, and with it the
// responder's phase 1, which has nothing else to do.
TEST_F(IkeQuickModeUdp, RepeatedMessageOneAndDamagedMessageThree)
{
    Make(PRODUCT_IKEGM_V1);
    packet_t* msg1 = Phase1();
    ASSERT_NE(nullptr, msg1);
    ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1));
    packet_t* msg2 = Receive();
    ASSERT_NE(nullptr, msg2);
    ASSERT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1));
    packet_t* again = Receive();
    ASSERT_NE(nullptr, again);
    vchar_t a = packet_get_data(msg2), b = packet_get_data(again);
    EXPECT_TRUE(a.len == b.len && memcmp(a.p_data, b.p_data, a.len) == 0) << "the same datagram";
    EXPECT_EQ(1u, ike_conn_get_child_count(m_resp));
    packet_delete(again);
    packet_delete(msg1);
    packet_t* msg3 = Pass(msg2, false);
    ASSERT_NE(nullptr, msg3);
    g_qm_codes.clear();
    // the second cipher block of message 3 holds only HASH(3) bytes
    EXPECT_EQ(-1, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg3, 0, IKE_HDR_LEN + 16));
    EXPECT_EQ(1, QmCount(IKE_E_HASH_VERIFY_FAIL));
    EXPECT_EQ(0u, ike_conn_get_child_count(m_resp));
    EXPECT_EQ(2u, IkeHostRecorder::Take("add_sa").size()) << "only the initiator installed its pair";
    packet_delete(msg3);
}

// The responder refuses a message 1 whose selectors no configuration
// accepts, or whose lifetime the match policy finds different: the event,
// no message 2, no child left.
TEST_F(IkeQuickModeUdp, ResponderRefusesMessageOne)
{
    struct {
        const char* what;
        const char* resp_local;
        vkr_u8_t policy;
        vkr_u32_t resp_lifetime;
        int code;
    } cases[] = {
        {"other selectors", "10.9.0.0/16", USE_INITIATOR_LIFETIME, 3600, IKE_E_CHILD_CFG_NOT_MATCH},
        {"lifetimes differ under the match policy", "10.2.0.0/16", USE_MATCH_LIFETIME, 1800,
         IKE_E_IKE_LIFETIME_POLICY_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(PRODUCT_IKEGM_V2, false, c.resp_local, c.policy, c.resp_lifetime);
        packet_t* msg1 = Phase1();
        ASSERT_NE(nullptr, msg1);
        g_qm_codes.clear();
        EXPECT_EQ(-1, ike_conn_rig::Deliver(m_resp, m_bob->cfg, msg1)) << "nothing left on the responder";
        EXPECT_EQ(1, QmCount(c.code));
        EXPECT_EQ(0u, ike_conn_get_child_count(m_resp));
        packet_delete(msg1);
    }
}

// A child that replaces an older one installs its inbound SA at once and
// leaves the outbound one to the delayed install, which finds it by its
// unique id; an unknown id installs nothing.
TEST_F(IkeQuickModeUdp, RekeyedChildInstallsOutboundLater)
{
    Make(PRODUCT_IKEGM_V3);
    ASSERT_TRUE(QuickMode(Phase1()));
    ASSERT_EQ(0, start_nego_ph2(m_init, m_child_i, nullptr, nullptr));
    child_conn_t* successor = Child(m_init, 1);
    ASSERT_NE(nullptr, successor);
    successor->rekey = VKR_TRUE;
    IkeHostRecorder::Calls().clear();
    ASSERT_TRUE(QuickMode(Receive()));
    auto Outbound = [](unsigned int spi) {
        int n = 0;
        for (const IkeHostCall& c : IkeHostRecorder::Take("add_sa")) n += c.sa_id.direction == 1 && c.sa_id.spi == spi;
        return n;
    };
    EXPECT_EQ(0, Outbound(successor->esp_spi_out)) << "not yet";
    EXPECT_EQ(3u, IkeHostRecorder::Take("add_sa").size()) << "the initiator's inbound and the responder's pair";
    set_out_key(m_init, successor->unique_id + 1000);
    EXPECT_EQ(0, Outbound(successor->esp_spi_out));
    set_out_key(m_init, successor->unique_id);
    EXPECT_EQ(1, Outbound(successor->esp_spi_out));
    EXPECT_EQ(1, successor->delay_set_out_key);
    EXPECT_FALSE(successor->rekey);
}

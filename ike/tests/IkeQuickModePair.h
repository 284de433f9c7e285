// Two connections of this library between 127.0.0.1 and 127.0.0.2 with
// the quick-mode machine plugged in and the host's calls recorded: main
// mode and quick mode carried by hand, datagram by datagram, through the
// library's sockets. What the quick-mode and the renewal tests share.
#ifndef IKE_TESTS_IKE_QUICK_MODE_PAIR_H
#define IKE_TESTS_IKE_QUICK_MODE_PAIR_H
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
#include "support/standin_crypter.h"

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

inline std::vector<int> g_qm_codes;
inline std::vector<std::string> g_qm_texts;  // beside the codes, in order

inline void QmRecordLog(int, int code, char* text)
{
    g_qm_codes.push_back(code);
    g_qm_texts.push_back(text);
}

inline int QmCount(int code)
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
        // SM1 and the GMv4 cipher have no public definition: the stand-in
        // carries their ids
        ASSERT_TRUE(standin_crypter_register());
        ASSERT_TRUE(crypto_load_plugins());
        ASSERT_TRUE(s_issued) << "certificates of the suite";
        m_alice.reset(new ike_mm_creds::Creds());
        m_bob.reset(new ike_mm_creds::Creds());
        ASSERT_TRUE(m_alice->Load(s_dir, "alice"));
        ASSERT_TRUE(m_bob->Load(s_dir, "bob"));
        ASSERT_EQ(0, ike_network_init());
        g_qm_codes.clear();
        g_qm_texts.clear();
        ike_log_set_callback(QmRecordLog);
        ike_ph2_install();
    }

    void TearDown() override
    {
        ike_log_set_callback(nullptr);
        ike_log_set_language(LOG_LANG_CHN);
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
        cfg.ike_prop_set[0].enc_alg = m_ph1_cipher;
        cfg.nat_detected_flag = VKR_TRUE;
        cfg.force_encap = force_encap ? VKR_TRUE : VKR_FALSE;
        cfg.lifetime_policy = lifetime_policy;
        m_wire.clear();
        m_init = ike_conn_rig::NewConn(true, cfg, "127.0.0.1", "127.0.0.2", m_initiator_cookie);
        m_resp = ike_conn_rig::NewConn(false, cfg, "127.0.0.2", "127.0.0.1", m_initiator_cookie);
        m_child_i = ike_conn_rig::NewChildCfg("office#branch", "10.1.0.0/16", "10.2.0.0/16");
        child_cfg_t* head = ike_conn_rig::NewChildCfg("office#head", resp_local, "10.1.0.0/16");
        head->child_prop_set[0].lifetime = resp_lifetime;
        m_child_i->child_prop_set[0].esp_enc_alg = m_ph2_cipher;
        head->child_prop_set[0].esp_enc_alg = m_ph2_cipher;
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

    static inline std::string s_dir;
    static inline bool s_issued;
    std::unique_ptr<IkeHostScope> m_host;
    std::unique_ptr<ike_mm_creds::Creds> m_alice, m_bob;
    ike_conn_t* m_init = nullptr;
    ike_conn_t* m_resp = nullptr;
    child_cfg_t* m_child_i = nullptr;
    vkr_i32_t m_ph1_cipher = ENCR_SM4; // the ciphers Make offers on both sides
    vkr_i32_t m_ph2_cipher = ENCR_SM4;
    vkr_u64_t m_initiator_cookie = 0x3131313131313131ull;
    std::vector<std::string> m_wire; // every datagram passed, in order
};

// The SA a host received for one direction from one side's view.
inline const IkeHostCall* FindSa(const std::vector<IkeHostCall>& sas, const char* src, unsigned char direction)
{
    for (const IkeHostCall& c : sas) {
        if (std::string(c.sa_id.src).rfind(src, 0) == 0 && c.sa_id.direction == direction) return &c;
    }
    return nullptr;
}

}  // namespace qm_udp_test

#endif

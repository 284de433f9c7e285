// Two phase-1 connections of this library on the loopback addresses
// 127.0.0.1 and 127.0.0.2, their SM2 credentials, and the helpers that carry
// a datagram from the library's sockets into a connection's message
// processing: what the main-mode tests and the exchanges after it share.
#ifndef IKE_TESTS_IKE_CONN_PAIR_H
#define IKE_TESTS_IKE_CONN_PAIR_H

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/phase1/ike_mm.h"
#include "app_ike/phase1/ike_send.h"
#include "pal/vkr_lock.h"
#include "trace/ike_log.h"

#include "IkeConnRig.h"
#include "IkeMmCreds.h"
#include "IkeSm2CertDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mm_udp_test {

// Fills the host's bypass callback slot: it leaves the socket alone and answers 0, so no kernel
// IPsec is needed for the loopback exchange.
inline int MmUdpBypass(int, int)
{
    return 0;
}

inline int MmUdpDecap(int, int, unsigned short)
{
    return 0;
}

// Fixture that brings the library up and down around each test, while the certificate directory
// lives in statics for the whole suite.
class IkeMainModeUdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The trailing "true" makes the shell exit with 0 even if the address already exists or
        // cannot be added, so this asserts only that the shell ran.
        ASSERT_EQ(0, system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; true"));
        m_cb = dynamic_kernel_callback_t{};
        m_cb.dynamic_ipsec_bypass_socket = MmUdpBypass;
        m_cb.dynamic_ipsec_enable_udp_decap = MmUdpDecap;
        // The library is handed the address of a member, so TearDown sets the callback back to
        // null before the fixture is destroyed.
        kernel_dynamic_set_callback(&m_cb);
        ASSERT_EQ(0, vkr_mutex_init());
        ike_kernel_if_register();
        ASSERT_EQ(0, crypto_init());
        ASSERT_TRUE(crypto_load_plugins());
        // Issuing happens in the static suite setup, which leaves its result in this flag; a
        // failure there stops each test here, before any credentials are loaded.
        ASSERT_TRUE(s_issued) << "certificates of the suite";
        m_dir = s_dir;
        ASSERT_TRUE(m_alice.Load(m_dir, "alice"));
        ASSERT_TRUE(m_bob.Load(m_dir, "bob"));
        ASSERT_EQ(0, ike_network_init());
    }

    void TearDown() override
    {
        // The network goes down first, while the kernel callbacks and the crypto plugins are still
        // in place.
        ike_network_final();
        kernel_dynamic_set_callback(nullptr);
        crypto_final();
    }

    // Issuing the pairs is the slow part: once for each suite.
    static void SetUpTestSuite()
    {
        s_dir = IkeMakeSm2CertDir("ike_mm_udp");
        // An empty directory name means the directory could not be made; the && then skips issuing
        // and leaves the flag false.
        s_issued = !s_dir.empty() && ike_mm_creds::IssuePairs(s_dir);
    }

    static void TearDownTestSuite()
    {
        if (!s_dir.empty()) IkeRemoveCertDir(s_dir);
        // Suites derived from this fixture share these statics, so they are reset for the next
        // suite to start from nothing.
        s_dir.clear();
        s_issued = false;
    }

    static inline std::string s_dir;
    static inline bool s_issued;

    // Fills one side of a phase 1 by hand. The configuration, credentials and log name are stored
    // as plain pointers, so they must outlive p.
    static void Side(ike_ph1_t* p, const ike_cfg_t* cfg, const crt_cfg_t* creds, const char* log, const char* local,
                     const char* remote)
    {
        p->p_log = log;
        p->p_ike_cfg = cfg;
        p->p_creds = creds;
        host_t* l = host_new_from_string_and_port(local, 500);
        host_t* r = host_new_from_string_and_port(remote, 500);
        // The host structures are copied by value, which is why the two temporaries can be deleted
        // right after.
        p->local = *l;
        p->remote = *r;
        host_delete(l);
        host_delete(r);
    }

    // The next datagram on either of the library's IPv4 sockets, within a
    // deadline for the whole wait.
    static packet_t* Receive() { return ike_conn_rig::Receive(); }

    std::string m_dir;
    dynamic_kernel_callback_t m_cb{};
    ike_mm_creds::Creds m_alice, m_bob;
};


}  // namespace mm_udp_test

namespace mm_conn_test {

inline std::vector<int> g_codes;
inline std::vector<std::string> g_texts;

// Keeps code and text at the same index of the two vectors; the text is copied into a string, so
// the caller may reuse its buffer.
inline void RecordLog(int, int code, char* text)
{
    g_codes.push_back(code);
    g_texts.push_back(text);
}

// Unlike the log vectors, these counters are not cleared by SetUp below, so a test has to set them
// to zero or compare with an earlier value.
inline int g_dpd_sends;
inline int g_exchanges;

inline vkr_i32_t CountExchange(ike_conn_t*, message_t*)
{
    g_exchanges++;
    return 0;
}

inline vkr_i32_t CountDpd(ike_conn_t*, vkr_u16_t, vkr_u32_t)
{
    g_dpd_sends++;
    return 0;
}

using ike_conn_rig::Deliver;
using ike_conn_rig::NewConn;

// Offset of the body of the n-th payload (from 0) of an ISAKMP message.
inline int PayloadBody(packet_t* pkt, int n)
{
    vchar_t data = packet_get_data(pkt);
    const vkr_u8_t* p = static_cast<const vkr_u8_t*>(data.p_data);
    int at = IKE_HDR_LEN;
    // Bytes 2 and 3 of a payload header hold its length in network order, header included, so
    // adding it lands on the next payload. With n = 1 and a first payload of 60 bytes the result
    // is IKE_HDR_LEN + 60 + 4. The walk stops early once fewer than four bytes remain.
    for (int i = 0; i < n && at + 4 <= static_cast<int>(data.len); i++) at += (p[at + 2] << 8) | p[at + 3];
    return at + 4;
}

inline bool SameBytes(packet_t* a, packet_t* b)
{
    vchar_t x = packet_get_data(a), y = packet_get_data(b);
    // Lengths are compared first, so memcmp never reads beyond the shorter datagram.
    return x.len == y.len && memcmp(x.p_data, y.p_data, x.len) == 0;
}

class IkeConnMainModeUdp : public mm_udp_test::IkeMainModeUdp {
protected:
    void SetUp() override
    {
        IkeMainModeUdp::SetUp();
        m_cfg = ike_cfg_t();
        m_cfg.version = IKEGM;
        m_cfg.local_prod_ver = PRODUCT_IKEGM_V3;
        m_cfg.ike_prop_set_cnt = 1;
        m_cfg.ike_prop_set[0] = {ENCR_SM4, HASH_SM3, 86400};
        m_cfg.nat_detected_flag = VKR_TRUE;
        m_cfg.force_encap = VKR_TRUE;
        m_cfg.dpd_interval = 30;
        m_cfg.dpd_timeout = 5;
        g_codes.clear();
        g_texts.clear();
        // Set before the connections are made, so that whatever their creation logs is recorded
        // too.
        ike_log_set_callback(RecordLog);
        m_init = NewConn(true, m_cfg, "127.0.0.1", "127.0.0.2");
        // The responder gets the same configuration with the two addresses swapped, so each end's
        // remote is the other's local.
        m_resp = NewConn(false, m_cfg, "127.0.0.2", "127.0.0.1");
        m_child = child_cfg_new();
    }

    void TearDown() override
    {
        ike_log_set_callback(nullptr);
        // The connections go before the child configuration, which a queued task may still
        // reference, and before the base class shuts down network and crypto.
        ike_conn_delete(m_init, VKR_FALSE);
        ike_conn_delete(m_resp, VKR_FALSE);
        child_cfg_delete(m_child);
        IkeMainModeUdp::TearDown();
    }

    // Starts the initiator: message 1 is on the wire.
    packet_t* Start()
    {
        // Both ends run in one process and share the global crt_cfg, so the initiator's
        // credentials are put there only for this call and cleared afterwards.
        crt_cfg = m_alice.cfg;
        EXPECT_EQ(0, ike_conn_initiate(m_init, m_child, nullptr, nullptr));
        crt_cfg = crt_cfg_t{};
        return Receive();
    }

    ike_cfg_t m_cfg{};
    ike_conn_t* m_init = nullptr;
    ike_conn_t* m_resp = nullptr;
    child_cfg_t* m_child = nullptr;
};

}  // namespace mm_conn_test

#endif

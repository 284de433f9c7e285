// Two negotiations of this library complete main mode over UDP on the
// loopback, through the library's own sockets and send path: port 500 first,
// then, with a NAT found, message 5 and 6 on port 4500 behind the marker.
#include "app_ike/crypto/crypto.h"
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/phase1/ike_mm.h"
#include "app_ike/phase1/ike_send.h"
#include "pal/vkr_lock.h"

#include "IkeMmCreds.h"
#include "IkeSm2CertDir.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <memory>
#include <vector>

namespace mm_udp_test {

int MmUdpBypass(int, int)
{
    return 0;
}

int MmUdpDecap(int, int, unsigned short)
{
    return 0;
}

class IkeMainModeUdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; true"));
        m_cb = dynamic_kernel_callback_t{};
        m_cb.dynamic_ipsec_bypass_socket = MmUdpBypass;
        m_cb.dynamic_ipsec_enable_udp_decap = MmUdpDecap;
        kernel_dynamic_set_callback(&m_cb);
        ASSERT_EQ(0, vkr_mutex_init());
        ike_kernel_if_register();
        ASSERT_EQ(0, crypto_init());
        ASSERT_TRUE(crypto_load_plugins());
        m_dir = IkeMakeSm2CertDir("ike_mm_udp");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_TRUE(ike_mm_creds::IssuePairs(m_dir));
        ASSERT_TRUE(m_alice.Load(m_dir, "alice"));
        ASSERT_TRUE(m_bob.Load(m_dir, "bob"));
        ASSERT_EQ(0, ike_network_init());
    }

    void TearDown() override
    {
        ike_network_final();
        kernel_dynamic_set_callback(nullptr);
        crypto_final();
        if (!m_dir.empty()) IkeRemoveCertDir(m_dir);
    }

    static void Side(ike_ph1_t* p, const ike_cfg_t* cfg, const crt_cfg_t* creds, const char* log, const char* local,
                     const char* remote)
    {
        p->p_log = log;
        p->p_ike_cfg = cfg;
        p->p_creds = creds;
        host_t* l = host_new_from_string_and_port(local, 500);
        host_t* r = host_new_from_string_and_port(remote, 500);
        p->local = *l;
        p->remote = *r;
        host_delete(l);
        host_delete(r);
    }

    // The next datagram on either of the library's IPv4 sockets, within a
    // deadline for the whole wait.
    packet_t* Receive()
    {
        ike_network_t* net = ike_network_get();
        pollfd fds[2] = {{net->ipv4_net_fd, POLLIN, 0}, {net->ipv4_natt_fd, POLLIN, 0}};
        if (poll(fds, 2, 5000) <= 0) return nullptr;
        packet_t* pkt = nullptr;
        int fd = (fds[0].revents & POLLIN) ? fds[0].fd : fds[1].fd;
        return ike_network_recv_packets(fd, &pkt) == 0 ? pkt : nullptr;
    }

    std::string m_dir;
    dynamic_kernel_callback_t m_cb{};
    ike_mm_creds::Creds m_alice, m_bob;
};

}  // namespace mm_udp_test

using namespace mm_udp_test;

TEST_F(IkeMainModeUdp, CompletesOverLoopback)
{
    struct {
        int product;
        bool force_encap;
    } cases[] = {{PRODUCT_IKEGM_V1, false}, {PRODUCT_IKEGM_V2, false}, {PRODUCT_IKEGM_V3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        ike_cfg_t cfg = ike_cfg_t();
        cfg.version = IKEGM;
        cfg.local_prod_ver = static_cast<vkr_u8_t>(c.product);
        cfg.ike_prop_set_cnt = 1;
        cfg.ike_prop_set[0] = {ENCR_SM4, HASH_SM3, 86400};
        cfg.nat_detected_flag = VKR_TRUE;
        cfg.force_encap = c.force_encap ? VKR_TRUE : VKR_FALSE;
        std::unique_ptr<ike_ph1_t> i(new ike_ph1_t()), r(new ike_ph1_t());
        Side(i.get(), &cfg, &m_alice.cfg, "initiator", "127.0.0.1", "127.0.0.2");
        Side(r.get(), &cfg, &m_bob.cfg, "responder", "127.0.0.2", "127.0.0.1");
        memset(i->ck_i, 0x31, 8);
        memset(r->ck_r, 0x32, 8);

        typedef vkr_i32_t (*Step)(ike_ph1_t*, const vkr_u8_t*, vkr_u32_t);
        Step steps[] = {ike_mm_recv_msg1, ike_mm_recv_msg2, ike_mm_recv_msg3,
                        ike_mm_recv_msg4, ike_mm_recv_msg5, ike_mm_recv_msg6};
        ASSERT_EQ(0, ike_mm_build_msg1(i.get()));
        for (int n = 1; n <= 6; n++) {
            ike_ph1_t* from = n % 2 ? i.get() : r.get();
            ike_ph1_t* to = n % 2 ? r.get() : i.get();
            ASSERT_EQ(0, ike_send_ph1(from)) << "message " << n;
            packet_t* pkt = Receive();
            ASSERT_NE(nullptr, pkt) << "message " << n;
            vkr_u16_t port = host_get_port(packet_get_destination(pkt));
            vchar_t data = packet_get_data(pkt);
            const vkr_u8_t* bytes = static_cast<const vkr_u8_t*>(data.p_data);
            vkr_u32_t len = data.len;
            bool late_natt = c.force_encap && n >= 5;
            EXPECT_EQ(late_natt ? 4500 : 500, port) << "message " << n;
            if (port == 4500) {
                ASSERT_GE(len, 4u);
                EXPECT_EQ(0, memcmp(bytes, "\0\0\0\0", 4)) << "the non-ESP marker";
                bytes += 4;
                len -= 4;
            }
            ASSERT_EQ(len, from->tx_len);
            EXPECT_EQ(0, steps[n - 1](to, bytes, len)) << "message " << n;
            // The responder follows the initiator's address and port (a NAT
            // may map them anew) only now that the message passed its checks.
            if (to == r.get()) {
                ike_ph1_follow_peer(to, packet_get_source(pkt), packet_get_destination(pkt));
            }
            packet_delete(pkt);
        }
        EXPECT_EQ(PH1_STATUS_RUNNING, i->status);
        EXPECT_EQ(PH1_STATUS_RUNNING, r->status);
        EXPECT_EQ(0, memcmp(i->skeyid_e, r->skeyid_e, 32));
        EXPECT_EQ(c.force_encap ? 2 : 0, r->nat_detected_flag & 2) << "forced encapsulation looks like a NAT";
        ike_ph1_clear(i.get());
        ike_ph1_clear(r.get());
    }
}

// Two negotiations of this library complete main mode over UDP on the
// loopback, through the library's own sockets and send path: port 500 first,
// then, with a NAT found, message 5 and 6 on port 4500 behind the marker.
#include "IkeConnPair.h"

#include <cstdio>
#include <functional>
#include <vector>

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
        Step steps[] = {ph1_parse_msg1_install_msg2_gm, ph1_parse_msg2_install_msg3_gm, ph1_parse_msg3_install_msg4_gm,
                        ph1_parse_msg4_install_msg5_gm, ph1_parse_msg5_install_msg6_gm, ph1_parse_msg6_start_ph2_gm};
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

// ---- the same exchange driven through the phase-1 connection object ----

using namespace mm_conn_test;

// Both connections complete main mode through their message processing; a
// message that fails its checks moves neither the state nor the peer's
// address, while one that passes does (message 5 arrives on port 4500).
TEST_F(IkeConnMainModeUdp, CompletesAndFollowsPeerOnlyAfterChecks)
{
    packet_t* pkt = Start();
    ASSERT_NE(nullptr, pkt);
    EXPECT_EQ(PH1_STATUS_RECV_MSG2, ike_conn_get_state(m_init));
    for (int n = 1; n <= 6; n++) {
        SCOPED_TRACE(n);
        bool to_resp = n % 2 == 1;
        ike_conn_t* to = to_resp ? m_resp : m_init;
        const crt_cfg_t& creds = to_resp ? m_bob.cfg : m_alice.cfg;
        if (n == 3) {
            // A message 3 from another port whose signature (the sixth
            // payload) was altered: refused, nothing moves.
            EXPECT_EQ(0, Deliver(to, creds, pkt, 41000, PayloadBody(pkt, 5) + 8));
            EXPECT_EQ(PH1_STATUS_RECV_MSG3, ike_conn_get_state(to));
            EXPECT_EQ(500, host_get_port(ike_conn_get_remote_host(to)));
            EXPECT_EQ(1, to->err_cnt);
            EXPECT_EQ(1, std::count(g_codes.begin(), g_codes.end(), static_cast<int>(IKE_E_PK_VERIFY_FAIL)))
                << "the host hears of the refused signature";
        }
        ASSERT_EQ(0, Deliver(to, creds, pkt));
        packet_delete(pkt);
        if (n == 5) {
            EXPECT_EQ(4500, host_get_port(ike_conn_get_remote_host(m_resp))) << "followed after the checks";
            EXPECT_EQ(4500, host_get_port(ike_conn_get_local_host(m_resp)));
        }
        if (n < 6) {
            pkt = Receive();
            ASSERT_NE(nullptr, pkt);
        }
    }
    EXPECT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(m_init));
    EXPECT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(m_resp));
    EXPECT_EQ(0, m_resp->err_cnt);
    EXPECT_EQ(1u, ike_conn_get_task_count(m_init)) << "the child waits for the quick-mode machine";
    ASSERT_NE(nullptr, ike_conn_get_remote_id(m_init));
    EXPECT_EQ(2, std::count(g_codes.begin(), g_codes.end(), static_cast<int>(IKE_E_IKE_ESTABLISHED)));
    // each side tells the host its own success, by its log string and addresses
    for (ike_conn_t* conn : {m_init, m_resp}) {
        char log[128];
        char pair[2 * HOST_STRING_SIZE + 4];
        char want[512];
        host_pair_string(ike_conn_get_local_host(conn), ike_conn_get_remote_host(conn), pair, sizeof(pair));
        snprintf(want, sizeof(want), "阶段一协商成功: %s(%s)", ike_conn_log_string(conn, log, sizeof(log)), pair);
        EXPECT_EQ(1, std::count(g_texts.begin(), g_texts.end(), std::string(want))) << want;
    }
}

// Repeats: a copy of the last message handled brings the answer again
// byte for byte without using up a resend; an older copy is ignored; other
// main-mode messages on an established responder re-send message 6 six
// times, and the seventh removes the connection.
TEST_F(IkeConnMainModeUdp, RepeatedMessagesAndMessageSixResends)
{
    packet_t* msg1 = Start();
    ASSERT_NE(nullptr, msg1);
    ASSERT_EQ(0, Deliver(m_resp, m_bob.cfg, msg1));
    packet_t* msg2 = Receive();
    ASSERT_NE(nullptr, msg2);
    EXPECT_EQ(0, Deliver(m_resp, m_bob.cfg, msg1));
    packet_t* again = Receive();
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(SameBytes(msg2, again));
    EXPECT_EQ(0u, m_resp->p_ph1->retran_cnt);
    packet_delete(again);

    packet_t* pkt = msg2;
    packet_t* msg3 = nullptr;
    packet_t* msg5 = nullptr;
    for (int n = 2; n <= 5; n++) {
        bool to_resp = n % 2 == 1;
        ASSERT_EQ(0, Deliver(to_resp ? m_resp : m_init, to_resp ? m_bob.cfg : m_alice.cfg, pkt)) << n;
        if (n == 3) msg3 = pkt;
        else if (n == 5) msg5 = pkt;
        else packet_delete(pkt);
        pkt = Receive();
        ASSERT_NE(nullptr, pkt) << n;
    }
    packet_t* msg6 = pkt;
    ASSERT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(m_resp));
    // message 3 is older than the last one handled: nothing is sent
    EXPECT_EQ(0, Deliver(m_resp, m_bob.cfg, msg3));
    EXPECT_EQ(0u, m_resp->p_ph1->retran_cnt);
    int last = static_cast<int>(packet_get_data(msg5).len) - 1;
    for (int i = 1; i <= 7; i++) {
        SCOPED_TRACE(i);
        vkr_i32_t rc = Deliver(m_resp, m_bob.cfg, msg5, 0, last - i);  // each one new
        if (i <= 6) {
            ASSERT_EQ(0, rc);
            packet_t* resent = Receive();
            ASSERT_NE(nullptr, resent);
            EXPECT_TRUE(SameBytes(msg6, resent));
            packet_delete(resent);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(1, m_resp->del_flag);
        }
    }
    packet_delete(msg1);
    packet_delete(msg3);
    packet_delete(msg5);
    packet_delete(msg6);
}

// Without an answer the initiator sends message 1 six more times, then
// gives the connection up; a timer of an older message sends nothing.
TEST_F(IkeConnMainModeUdp, ResendsSixTimesThenGivesUp)
{
    packet_t* msg1 = Start();
    ASSERT_NE(nullptr, msg1);
    EXPECT_EQ(0, ike_conn_retransmit(m_init, 0, 3, VKR_TRUE)) << "a message this side never sent";
    EXPECT_EQ(0u, m_init->p_ph1->retran_cnt);
    for (int i = 1; i <= 6; i++) {
        ASSERT_EQ(0, ike_conn_retransmit(m_init, 0, 1, VKR_TRUE)) << i;
        packet_t* resent = Receive();
        ASSERT_NE(nullptr, resent) << i;
        EXPECT_TRUE(SameBytes(msg1, resent));
        packet_delete(resent);
    }
    EXPECT_EQ(0, m_init->del_flag);
    EXPECT_EQ(-1, ike_conn_retransmit(m_init, 0, 1, VKR_TRUE));
    EXPECT_EQ(1, m_init->del_flag);
    EXPECT_EQ(1, std::count(g_codes.begin(), g_codes.end(), static_cast<int>(IKE_E_IKE_RETRANSMIT)));
    packet_delete(msg1);
}

// A quick-mode or informational message before phase 1 stands reaches no
// machine and leaves the connection as it was, with the event.
TEST_F(IkeConnMainModeUdp, MessagesOutOfPlaceAreIgnored)
{
    packet_t* msg1 = Start();
    ASSERT_NE(nullptr, msg1);
    vchar_t data = packet_get_data(msg1);
    struct {
        const char* what;
        vkr_u8_t exchange;
    } cases[] = {{"quick mode", 32}, {"informational", 5}};
    ike_conn_set_exchange_handler(32, CountExchange);
    ike_conn_set_exchange_handler(5, CountExchange);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_exchanges = 0;
        g_codes.clear();
        static_cast<vkr_u8_t*>(data.p_data)[18] = c.exchange;
        static_cast<vkr_u8_t*>(data.p_data)[20] = 1;  // a message id, as those exchanges carry
        EXPECT_EQ(0, Deliver(m_init, m_alice.cfg, msg1));
        EXPECT_EQ(PH1_STATUS_RECV_MSG2, ike_conn_get_state(m_init));
        EXPECT_EQ(0, m_init->del_flag);
        EXPECT_EQ(0, m_init->err_cnt);
        EXPECT_EQ(0, g_exchanges);
        EXPECT_EQ(std::vector<int>{IKE_E_COMMON_WARN}, g_codes);
    }
    ike_conn_set_exchange_handler(32, nullptr);
    ike_conn_set_exchange_handler(5, nullptr);
    packet_delete(msg1);
}

// Keep-alive: one byte 0xff from the connection's address to the peer's.
TEST_F(IkeConnMainModeUdp, KeepaliveIsOneByte)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    host_t* r = host_new_from_string_and_port("127.0.0.2", ntohs(sa.sin_port));
    ike_conn_set_remote_host(m_init, r);
    host_delete(r);
    EXPECT_EQ(0, ike_conn_send_keepalive(m_init));
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    unsigned char buf[16];
    ASSERT_EQ(1, recv(fd, buf, sizeof(buf), 0));
    EXPECT_EQ(0xff, buf[0]);
    close(fd);
}

// DPD: a peer heard from within the interval gets no request; after the
// configured number of unanswered requests the connection is given up.
TEST_F(IkeConnMainModeUdp, DeadPeerDetectionTiming)
{
    ike_conn_set_dpd_sender(CountDpd);
    vkr_u32_t now = static_cast<vkr_u32_t>(time(nullptr));
    struct {
        const char* what;
        vkr_u32_t heard_ago;
        bool acked;
        vkr_u32_t unanswered;
        vkr_i32_t rc;
        int sends;
        vkr_u32_t unanswered_after;
    } cases[] = {
        {"heard from 10 s ago", 10, false, 0, 0, 0, 0},
        {"idle, the last request answered", 100, true, 3, 0, 1, 1},
        {"idle, four unanswered", 100, false, 4, 0, 1, 5},
        {"idle, five unanswered", 100, false, 5, -1, 0, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_dpd_sends = 0;
        m_init->status = PH1_STATUS_RUNNING;
        m_init->del_flag = 0;
        m_init->packet_time = now - c.heard_ago;
        m_init->dpd_ack_flag = c.acked ? VKR_TRUE : VKR_FALSE;
        m_init->dpd_snd_cnt = c.unanswered;
        EXPECT_EQ(c.rc, ike_conn_send_dpd(m_init, IKE_DPD_R_U_THERE, 0));
        EXPECT_EQ(c.sends, g_dpd_sends);
        EXPECT_EQ(c.unanswered_after, m_init->dpd_snd_cnt);
        EXPECT_EQ(c.rc != 0, m_init->del_flag != 0);
    }
    ike_conn_set_dpd_sender(nullptr);
}

// A first message the responder refuses, for whatever reason, leaves
// nothing behind: the connection asks to be removed (it has no timer that
// would ever remove it). The intact message is still taken afterwards.
TEST_F(IkeConnMainModeUdp, RefusedFirstMessageLeavesNoConnection)
{
    packet_t* msg1 = Start();
    ASSERT_NE(nullptr, msg1);
    vchar_t data = packet_get_data(msg1);
    const std::vector<vkr_u8_t> intact(static_cast<vkr_u8_t*>(data.p_data), static_cast<vkr_u8_t*>(data.p_data) + data.len);
    const int vid = PayloadBody(msg1, 1) - 4;  // the first vendor ID after the SA
    ASSERT_EQ(IKE_NP_VID, intact[IKE_HDR_LEN]);
    auto length = [](std::vector<vkr_u8_t>& m) {
        for (int k = 0; k < 4; k++) m[24 + k] = static_cast<vkr_u8_t>(m.size() >> (24 - 8 * k));
    };
    struct {
        const char* what;
        std::function<void(std::vector<vkr_u8_t>&)> alter;
    } cases[] = {
        {"longer than a message buffer", [&](std::vector<vkr_u8_t>& m) { m.resize(5000); length(m); }},
        {"version 1.0", [](std::vector<vkr_u8_t>& m) { m[17] = 0x10; }},
        {"informational", [](std::vector<vkr_u8_t>& m) { m[18] = 5; m[23] = 1; }},
        {"quick mode", [](std::vector<vkr_u8_t>& m) { m[18] = 32; m[23] = 1; }},
        {"vendor ID shorter than its header", [&](std::vector<vkr_u8_t>& m) { m[vid + 2] = 0; m[vid + 3] = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<vkr_u8_t> bytes = intact;
        c.alter(bytes);
        packet_t* bad = packet_new_from_data(host_clone(packet_get_source(msg1)), host_clone(packet_get_destination(msg1)),
                                             vchar_new_data(bytes.data(), static_cast<vkr_u32_t>(bytes.size())));
        EXPECT_EQ(-1, Deliver(m_resp, m_bob.cfg, bad)) << "removed by the caller";
        EXPECT_EQ(PH1_STATUS_INIT, ike_conn_get_state(m_resp));
        packet_delete(bad);
    }
    EXPECT_EQ(0, Deliver(m_resp, m_bob.cfg, msg1));
    EXPECT_EQ(PH1_STATUS_RECV_MSG3, ike_conn_get_state(m_resp));
    packet_delete(msg1);
}

// After main mode between two connections of this library on the loopback:
// the informational exchange (DELETE, DPD, notifications) and mode
// configuration, every message through the library's sockets and the
// receiving connection's message processing.
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/context/ike_process.h"
#include "app_ike/jobs/ike_conn_jobs.h"
#include "base/atomics.h"
#include "event/vkr_event.h"
#include "pal/vkr_thread.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/info/ike_info_seal.h"
#include "app_ike/keys/ph1_keys.h"
#include "app_ike/modecfg/ike_mode_config.h"
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/phase2/ph2_start.h"
#include "app_ike/phase1/ike_send.h"
#include "app_ike/context/ike_notify_queue.h"

#include "IkeConnPair.h"
#include "IkeConnTableFixture.h"
#include "IkeHostRecorder.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace info_pair_test {

// Two established connections; the exchanges after main mode plugged in and
// the host's calls recorded.
class IkeInfoPair : public mm_conn_test::IkeConnMainModeUdp {
protected:
    void SetUp() override
    {
        IkeConnMainModeUdp::SetUp();
        m_host.reset(new IkeHostScope());
        ASSERT_TRUE(m_host->ok());
        ASSERT_EQ(0, atomics_init());
        vchar_hash_seed();
        ASSERT_EQ(0, ike_conn_mgr_init());
        ike_info_install();
        ike_mode_config_install();
    }

    void TearDown() override
    {
        ike_info_uninstall();
        ike_conn_set_exchange_handler(IKE_EXCH_TRANSACTION, nullptr);
        ike_conn_mgr_flush(VKR_FALSE);
        ike_conn_mgr_final();
        atomics_final();
        IkeConnMainModeUdp::TearDown();
        m_host.reset();
    }

    // A fresh pair in place of the current one.
    void Renew()
    {
        ike_conn_delete(m_init, VKR_FALSE);
        ike_conn_delete(m_resp, VKR_FALSE);
        m_init = mm_conn_test::NewConn(true, m_cfg, "127.0.0.1", "127.0.0.2");
        m_resp = mm_conn_test::NewConn(false, m_cfg, "127.0.0.2", "127.0.0.1");
    }

    const crt_cfg_t& CredsOf(ike_conn_t* conn) { return conn == m_resp ? m_bob.cfg : m_alice.cfg; }

    // Main mode to the end; the initiator's last step may send more.
    void Establish()
    {
        packet_t* pkt = Start();
        ASSERT_NE(nullptr, pkt);
        for (int n = 1; n <= 6; n++) {
            ike_conn_t* to = n % 2 ? m_resp : m_init;
            Keep(pkt);
            ASSERT_EQ(0, mm_conn_test::Deliver(to, CredsOf(to), pkt)) << n;
            packet_delete(pkt);
            pkt = nullptr;
            if (n < 6) {
                pkt = Receive();
                ASSERT_NE(nullptr, pkt) << n;
            }
        }
        ASSERT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(m_init));
        ASSERT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(m_resp));
    }

    // The next datagram on the wire goes to `to`; its message processing's
    // result, -99 when nothing came. The exchange type is kept.
    vkr_i32_t Carry(ike_conn_t* to, int* exchange = nullptr)
    {
        packet_t* pkt = Receive();
        if (pkt == nullptr) return -99;
        vchar_t data = packet_get_data(pkt);
        const vkr_u8_t* bytes = static_cast<const vkr_u8_t*>(data.p_data);
        size_t skip = host_get_port(packet_get_destination(pkt)) == 4500 ? 4 : 0;
        if (exchange != nullptr && data.len > skip + 19) *exchange = bytes[skip + 18] | (bytes[skip + 19] << 8);
        Keep(pkt);
        vkr_i32_t rc = mm_conn_test::Deliver(to, CredsOf(to), pkt);
        packet_delete(pkt);
        return rc;
    }

    // The initiator asks for an address; the responder hands one out with
    // the DNS server 10.0.0.53 and these subnets.
    void ModeConfigBetween(std::initializer_list<const char*> subnets)
    {
        m_child->client_mode_config = VKR_TRUE;
        child_cfg_t* server = child_cfg_new();
        server->server_mode_config = VKR_TRUE;
        strcpy(server->dns_addr, "10.0.0.53");
        for (const char* net : subnets) {
            ASSERT_EQ(0, child_cfg_set_localtss(net, server));
        }
        ASSERT_NE(nullptr, peer_cfg_add_one_child_cfg(m_resp->p_peer_cfg, server));
    }

    // The ISAKMP message of a datagram, for the independent decoder.
    void Keep(packet_t* pkt)
    {
        vchar_t data = packet_get_data(pkt);
        size_t skip = host_get_port(packet_get_destination(pkt)) == 4500 ? 4 : 0;
        m_wire.emplace_back(static_cast<const char*>(data.p_data) + skip, data.len - skip);
    }

    // An established child with one ESP SA pair, linked to the connection.
    child_conn_t* AddChild(ike_conn_t* conn, vkr_u32_t spi_in, vkr_u32_t spi_out)
    {
        child_conn_t* child = child_conn_new(nullptr, conn == m_init ? 0 : 1);
        child->proto_id = CHILD_PROTO_ESP;
        child->esp_spi_in = spi_in;
        child->esp_spi_out = spi_out;
        child->status = PH2_STATUS_RUNNING;
        child->local_addr = *ike_conn_get_local_host(conn);
        child->remote_addr = *ike_conn_get_remote_host(conn);
        ike_conn_add_child_conn(conn, child);
        return child;
    }

    int Codes(int code) { return static_cast<int>(std::count(mm_conn_test::g_codes.begin(), mm_conn_test::g_codes.end(), code)); }

    std::unique_ptr<IkeHostScope> m_host;
    std::vector<std::string> m_wire;
};

}  // namespace info_pair_test

using namespace info_pair_test;

// Closing either side sends its phase-1 DELETE (exchange 5, encrypted); the
// other side reports it and is deleted, whichever role it has.
TEST_F(IkeInfoPair, DeleteEitherWayEndsTheOtherSide)
{
    for (bool initiator_closes : {true, false}) {
        SCOPED_TRACE(initiator_closes ? "initiator closes" : "responder closes");
        if (!initiator_closes) Renew();
        Establish();
        ike_conn_t* closer = initiator_closes ? m_init : m_resp;
        ike_conn_t* other = initiator_closes ? m_resp : m_init;
        mm_conn_test::g_codes.clear();
        ASSERT_EQ(0, ike_conn_close(closer));
        int exchange = 0;
        EXPECT_EQ(-1, Carry(other, &exchange)) << "the connection is to be deleted";
        EXPECT_EQ(5 | (1 << 8), exchange) << "informational, encrypted";
        EXPECT_EQ(1, other->del_flag);
        EXPECT_EQ(0, closer->del_flag);
        EXPECT_EQ(1, Codes(IKE_E_NOTIFY_IKE_DELETE));
    }
}

// The phase 1 expires: its close job sends the DELETE, which ends the peer's
// connection too, and deletes it from the table with the expiry event.
TEST_F(IkeInfoPair, CloseJobSendsDeleteAndDeletes)
{
    Establish();
    ike_conn_id_t id = m_init->conn_id;
    ASSERT_EQ(0, ike_conn_mgr_checkin(m_init));
    m_init = nullptr;  // the table's now
    ASSERT_EQ(1u, ike_conn_mgr_get_count());
    close_ike_conn_job_t* job = close_ike_conn_job_new(&id);
    ASSERT_NE(nullptr, job);
    mm_conn_test::g_codes.clear();
    EXPECT_EQ(-1, job->pub_job.p_execute(&job->pub_job));
    ike_job_delete(&job->pub_job);
    EXPECT_EQ(0u, ike_conn_mgr_get_count());
    EXPECT_EQ(1, Codes(IKE_E_IKE_EXPIRED));
    EXPECT_EQ(-1, Carry(m_resp));
    EXPECT_EQ(1, m_resp->del_flag);
}

// The host stops the child configuration on either side: the connection
// left without children sends its phase-1 DELETE, which ends the other side.
TEST_F(IkeInfoPair, StopSendsDeleteEitherWay)
{
    char tmpl[] = "/tmp/ike_info_stop_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    std::ofstream(dir + "/ike.cfg") << "isakmp-config\nname gw\nlocal-address 127.0.0.1\nremote-address 127.0.0.2\n"
                                       "child-config\nname c1\nlocal-net 10.1.0.0/16\nremote-net 10.2.0.0/16\n";
    ASSERT_EQ(0, ike_config_init((dir + "/ike.cfg").c_str()));
    peer_cfg_t* peer = nullptr;
    child_cfg_t* c1 = nullptr;
    ASSERT_EQ(0, ike_config_get_cfg_by_child_name("c1", &peer, &c1));
    child_cfg_delete(m_child);
    m_child = c1;  // the initiator's queued task is of c1
    for (bool initiator_stops : {true, false}) {
        SCOPED_TRACE(initiator_stops ? "initiator stops" : "responder stops");
        Renew();
        Establish();
        if (!initiator_stops) {
            child_conn_t* child = AddChild(m_resp, htonl(0x4000), htonl(0x4001));
            child->p_child_cfg = c1;
            child_cfg_get_ref(c1);
        }
        ike_conn_t*& stopper = initiator_stops ? m_init : m_resp;
        ike_conn_t* other = initiator_stops ? m_resp : m_init;
        ASSERT_EQ(0, ike_conn_mgr_checkin(stopper));
        stopper = nullptr;  // the table's now
        mm_conn_test::g_codes.clear();
        EXPECT_EQ(0, ike_conn_mgr_stop_config("c1", 0));
        EXPECT_EQ(0u, ike_conn_mgr_get_count()) << "left without children, the connection goes";
        if (!initiator_stops) {
            EXPECT_EQ(0, Carry(other)) << "the child's DELETE comes first";
        }
        EXPECT_EQ(-1, Carry(other));
        EXPECT_EQ(1, other->del_flag);
        EXPECT_EQ(1, Codes(IKE_E_NOTIFY_IKE_DELETE));
    }
    peer_cfg_delete(peer);
    ike_config_final();
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

// R-U-THERE and its ACK between the two: sequence numbers as the peer sent
// them, a stale request still answered but not counted, a stale ACK ignored.
TEST_F(IkeInfoPair, DpdRequestsAndAcks)
{
    Establish();
    m_init->dpd_seq_s = 7;
    struct {
        const char* what;
        bool from_init;
        vkr_u16_t type;
        vkr_u32_t seq;
        vkr_u32_t resp_seq_r;
        vkr_u32_t init_seq_s;
        bool init_acked;
    } cases[] = {
        {"first request 7", true, IKE_DPD_R_U_THERE, 7, 8, 7, false},
        {"stale request 5", true, IKE_DPD_R_U_THERE, 5, 8, 7, false},
        {"ack of another request", false, IKE_DPD_R_U_THERE_ACK, 6, 8, 7, false},
        {"ack of 7", false, IKE_DPD_R_U_THERE_ACK, 7, 8, 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_t* to = c.from_init ? m_resp : m_init;
        to->packet_time = 1;
        ASSERT_EQ(0, install_send_dpd_info(c.from_init ? m_init : m_resp, c.type, c.seq));
        EXPECT_EQ(0, Carry(to));
        EXPECT_EQ(c.resp_seq_r, m_resp->dpd_seq_r);
        EXPECT_EQ(c.init_seq_s, m_init->dpd_seq_s);
        EXPECT_EQ(c.init_acked, m_init->dpd_ack_flag != 0);
        bool counted = (c.from_init && c.seq == 7) || (!c.from_init && c.init_acked);
        EXPECT_EQ(counted, to->packet_time != 1) << "a counted message proves the peer alive";
    }
}

// ESP from the peer proves it alive as an IKE message does: the library asks
// the host when the child's inbound policy last carried traffic and sends an
// R-U-THERE only when neither came within the DPD interval.
TEST_F(IkeInfoPair, DpdRequestOnlyOnAnIdleTunnel)
{
    Establish();
    child_conn_t* child = child_conn_new(nullptr, 0);
    ASSERT_NE(nullptr, child);
    ASSERT_EQ(0, ike_conn_add_child_conn(m_init, child));
    secpolicy_pair_t* pair = sp_pair_new(1);
    ASSERT_NE(nullptr, pair);
    pair->p_sp_in = sp_new();
    pair->p_sp_out = sp_new();
    pair->p_sp_in->sp_uniqueid = 77;
    pair->p_sp_out->sp_uniqueid = 78;
    child->p_sp_pair_list = vkr_list_new(1);
    ASSERT_NE(nullptr, vkr_list_append(child->p_sp_pair_list, pair));

    const vkr_u32_t interval = m_cfg.dpd_interval;
    struct {
        const char* what;
        vkr_u32_t ikeAge;  // seconds since the peer's last IKE message
        vkr_u32_t espAge;  // since its last ESP packet; 0: none yet
        bool asked;
    } cases[] = {
        {"idle: neither IKE nor ESP", interval + 5, 0, true},
        {"ESP from the peer a moment ago", interval + 5, 1, false},
        {"ESP, but longer ago than the interval", interval + 5, interval + 2, true},
        {"an IKE message a moment ago", 1, 0, false},
        {"an IKE message exactly one interval ago", interval, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const vkr_u32_t now = static_cast<vkr_u32_t>(time(nullptr));
        m_init->packet_time = now - c.ikeAge;
        IkeHostRecorder::UseTime() = c.espAge != 0 ? now - c.espAge : 0;
        IkeHostRecorder::Calls().clear();
        m_init->dpd_ack_flag = VKR_TRUE;
        EXPECT_EQ(0, ike_conn_send_dpd(m_init, IKE_DPD_R_U_THERE, 0));
        std::vector<IkeHostCall> asked = IkeHostRecorder::Take("query_sp");
        ASSERT_EQ(1u, asked.size()) << "the inbound policy is asked after, the outbound one not";
        EXPECT_EQ(77u, asked[0].policy_id.policy_id);
        EXPECT_EQ(c.asked, !m_init->dpd_ack_flag) << "an R-U-THERE waits for its ACK";
        if (c.asked) {
            ASSERT_EQ(0, Carry(m_resp)) << "the request reaches the peer";
            EXPECT_EQ(m_init->dpd_seq_s + 1, m_resp->dpd_seq_r);
        }
    }
}

// The peer stops answering: the configured number of R-U-THEREs go out,
// each one a message the peer can read, then the connection gives up with
// the DPD event.
TEST_F(IkeInfoPair, SilentPeerEndsInDpdEvent)
{
    Establish();
    m_init->packet_time = static_cast<vkr_u32_t>(time(nullptr)) - 100;
    m_init->dpd_ack_flag = VKR_TRUE;
    int sent = 0;
    vkr_i32_t rc = 0;
    for (int round = 0; round < 10 && rc == 0; round++) {
        rc = ike_conn_send_dpd(m_init, IKE_DPD_R_U_THERE, 0);
        if (rc == 0) {
            vkr_u32_t before = m_resp->dpd_seq_r;
            ASSERT_EQ(0, Carry(m_resp)) << "the request reaches the peer";
            EXPECT_EQ(m_init->dpd_seq_s + 1, m_resp->dpd_seq_r);
            EXPECT_TRUE(before == 0 || before == m_resp->dpd_seq_r);
            sent++;
        }
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(static_cast<int>(m_cfg.dpd_timeout), sent);
    EXPECT_EQ(1, Codes(IKE_E_DPD_REQUEST));
    EXPECT_EQ(1, m_init->del_flag);
}

// Notifications under the phase-1 keys: INITIAL_CONTACT marks the exchange
// and deletes nothing; INVALID_SPI naming a child's SPI removes that child,
// and the connection with it when nothing else is left; a phase-2 DELETE
// removes the child it names and an unknown SPI changes nothing.
TEST_F(IkeInfoPair, NotificationsAndChildDeletes)
{
    const vkr_u32_t kSpi = htonl(0x1000a), kOther = htonl(0x2000b), kUnknown = htonl(0x3000c);
    struct {
        const char* what;
        std::function<vkr_i32_t(ike_conn_t*, child_conn_t*)> send;
        vkr_i32_t rc;
        bool child_left;
        int code;
        bool contact;
    } cases[] = {
        {"INITIAL_CONTACT", [](ike_conn_t* c, child_conn_t*) { return send_notify_ex(c, nullptr, INFO_TYPE_INITIAL_CONTACT); },
         0, true, -1, true},
        {"phase-2 DELETE, unknown SPI",
         [&](ike_conn_t*, child_conn_t* ch) { return ph2_install_send_del_msg(ch, kUnknown, 0); }, 0, true, -1, false},
        {"phase-2 DELETE", [&](ike_conn_t*, child_conn_t* ch) { return ph2_install_send_del_msg(ch, kSpi, 0); }, 0,
         false, IKE_E_NOTIFY_CHILD_DELETE, false},
        {"INVALID_SPI about the child of that quick mode",
         [](ike_conn_t* c, child_conn_t* ch) { return send_notify(c, INFO_TYPE_INVALID_SPI, 0, 0, ch->msg_id); },
         -1, false, IKE_E_NOTIFY_ERROR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Renew();
        Establish();
        AddChild(m_resp, kSpi, kOther);
        child_conn_t* mine = AddChild(m_init, kOther, kSpi);
        mine->msg_id = htonl(0x77);
        mm_conn_test::g_codes.clear();
        IkeHostRecorder::Calls().clear();
        ASSERT_EQ(0, c.send(m_init, mine));
        EXPECT_EQ(c.rc, Carry(m_resp));
        EXPECT_EQ(c.child_left ? 1u : 0u, ike_conn_get_child_count(m_resp));
        EXPECT_EQ(c.child_left ? 0u : 2u, IkeHostRecorder::Take("delete_sa").size()) << "both SAs of a removed child";
        if (c.code >= 0) {
            EXPECT_EQ(1, Codes(c.code));
        }
        EXPECT_EQ(c.rc != 0, m_resp->del_flag != 0);
        EXPECT_EQ(c.contact, m_resp->initial_contact_flag != 0);
    }
}

// Once phase-1 keys exist, a notification in the clear (here NO_PROPOSAL_CHOSEN,
// which anyone who saw the cookies could send) is refused and deletes nothing.
TEST_F(IkeInfoPair, UnprotectedNotifyChangesNothing)
{
    Establish();
    m_init->p_ph1->keymat_ready = VKR_FALSE;  // the sender forges the plain form
    ASSERT_EQ(0, send_notify_ex(m_init, nullptr, INFO_TYPE_NO_PROPOSAL_CHOSEN));
    m_init->p_ph1->keymat_ready = VKR_TRUE;
    int exchange = 0;
    mm_conn_test::g_codes.clear();
    EXPECT_EQ(0, Carry(m_resp, &exchange));
    EXPECT_EQ(5, exchange) << "informational, in the clear";
    EXPECT_EQ(0, m_resp->del_flag);
    EXPECT_EQ(0, Codes(IKE_E_NOTIFY_ERROR));
    EXPECT_EQ(1, Codes(IKE_E_PARSE_INFO_MSG_FAIL));
}

// Malformed payloads sealed under the phase-1 keys, as a peer holding them
// could send: each is refused without acting and the connection stays.
TEST_F(IkeInfoPair, MalformedPayloadsUnderTheKeys)
{
    std::vector<vkr_u8_t> cookies(16);
    memcpy(cookies.data(), &m_init->conn_id.initiator_cookie, 8);
    struct {
        const char* what;
        vkr_u8_t exchange;
        vkr_u8_t np;
        std::vector<vkr_u8_t> body;
        int code;
    } cases[] = {
        {"R-U-THERE of 28 bytes", 5, IKE_NP_NOTIFY, {0, 0, 0, 28, 0, 0, 0, 1, 1, 16, 0x8d, 0x28}, IKE_E_PARSE_INFO_MSG_FAIL},
        {"payload type 13 after the HASH", 5, IKE_NP_VID, {0, 0, 0, 8, 1, 2, 3, 4}, IKE_E_PARSE_INFO_MSG_FAIL},
        {"DELETE longer than the message", 5, IKE_NP_DELETE, {0, 0, 0, 60, 0, 0, 0, 1, 1, 16, 0, 3}, -1},
        {"reply with a 20-byte address", 6, IKE_NP_ATTR, {0, 0, 0, 32, 2, 0, 0, 0, 0, 1, 0, 20}, -1},
    };
    Establish();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.np == IKE_NP_NOTIFY || c.np == IKE_NP_DELETE) c.body.insert(c.body.end(), cookies.begin(), cookies.end());
        if (c.np == IKE_NP_ATTR) c.body.resize(32, 7);
        vkr_u8_t mid[4] = {0, 0, 1, static_cast<vkr_u8_t>(c.exchange)};
        mm_conn_test::g_codes.clear();
        m_init->dpd_seq_r = 0;
        ASSERT_EQ(0, ike_info_seal_send(m_resp, c.exchange, mid, c.np, c.body.data(), static_cast<vkr_u32_t>(c.body.size()),
                                        VKR_FALSE));
        EXPECT_EQ(0, Carry(m_init));
        EXPECT_EQ(0, m_init->del_flag);
        EXPECT_EQ(0u, m_init->dpd_seq_r);
        EXPECT_EQ(nullptr, m_init->vip.p_ts_reply);
        if (c.code >= 0) {
            EXPECT_EQ(1, Codes(c.code));
        }
    }
}

// Quick mode between the pair for the length of one test: ESP with SM4 and
// HMAC-SM3 in tunnel mode on every child configuration of the two sides.
struct QuickModeScope {
    QuickModeScope(child_cfg_t* client, ike_conn_t* server)
    {
        EXPECT_EQ(0, child_conn_mgr_init());
        Espify(client);
        for (vkr_list_iter_t* it = vkr_list_begin(server->p_peer_cfg->p_child_cfgs); it != nullptr;
             it = vkr_list_iter_next(it)) {
            Espify(static_cast<child_cfg_t*>(it->p_data));
        }
        ike_ph2_install();
    }
    ~QuickModeScope()
    {
        ike_ph2_uninstall();
        child_conn_mgr_final();
    }
    static void Espify(child_cfg_t* c)
    {
        child_cfg_set_policy("ipsec", c);
        child_cfg_set_mode("tunnel", c);
        child_cfg_set_proto("esp", c);
        c->child_prop_set_cnt = 1;
        c->child_prop_set[0] = {ENCR_SM4, AUTH_HMAC_SM3, 0, 3600, 0};
    }
};

// Mode configuration: the client's request follows main mode; the server
// answers 8.0.0.2/32 for 300 s with its DNS server and subnets. Once quick
// mode would stand, the address, one route per subnet with the subnet's own
// prefix and the address-with-DNS record reach the client's host; they
// leave it with the phase 1.
TEST_F(IkeInfoPair, ModeConfigAssignsAddressAndRoutes)
{
    ModeConfigBetween({"10.1.0.0/16", "192.168.7.0/24"});
    QuickModeScope quick(m_child, m_resp);
    Establish();
    int exchange = 0;
    ASSERT_EQ(0, Carry(m_resp, &exchange)) << "the request";
    EXPECT_EQ(6 | (1 << 8), exchange);
    EXPECT_TRUE(m_resp->vip.server);
    // the reply, first with one byte of its ciphertext altered: dropped
    // without closing anything, as a forgery would be
    packet_t* reply = Receive();
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(0, mm_conn_test::Deliver(m_init, m_alice.cfg, reply, 0, static_cast<int>(packet_get_data(reply).len) - 20));
    EXPECT_EQ(0, m_init->del_flag);
    EXPECT_EQ(nullptr, m_init->vip.p_ts_reply);
    ASSERT_EQ(0, mm_conn_test::Deliver(m_init, m_alice.cfg, reply));
    packet_delete(reply);

    const virtual_ip_t& vip = m_init->vip;
    char text[64];
    ASSERT_NE(nullptr, vip.p_ts_reply);
    EXPECT_STREQ("8.0.0.2/32[any]", ts_string(vip.p_ts_reply, text, sizeof(text)));
    ASSERT_NE(nullptr, vip.p_host_dns);
    EXPECT_STREQ("10.0.0.53", host_ip_string(vip.p_host_dns, text, sizeof(text)));
    EXPECT_EQ(300u, vip.life_time);
    EXPECT_EQ(300u, m_init->life_time) << "phase 1 lives no longer than the address";
    ASSERT_EQ(2u, vkr_list_get_nelem(vip.p_ts_list));
    EXPECT_TRUE(vip.install_ip);

    // Quick mode with the assigned address and the first network; the
    // initiator installs the address once message 2 has verified.
    IkeHostRecorder::Calls().clear();
    ASSERT_EQ(0, Carry(m_resp, &exchange)) << "quick mode message 1";
    EXPECT_EQ(32 | (1 << 8), exchange);
    EXPECT_TRUE(IkeHostRecorder::Take("add_vip").empty()) << "nothing before quick mode stands";
    ASSERT_EQ(0, Carry(m_init, &exchange)) << "quick mode message 2";
    ASSERT_EQ(0, Carry(m_resp, &exchange)) << "quick mode message 3";
    vkr_list_iter_t* first = vkr_list_begin(m_init->p_child_conn_list);
    ASSERT_NE(nullptr, first);
    child_conn_t* child = static_cast<child_conn_t*>(first->p_data);
    EXPECT_STREQ("8.0.0.2/32[any]", ts_string(child->p_local_ts, text, sizeof(text)));
    EXPECT_STREQ("10.1.0.0/16[any]", ts_string(child->p_remote_ts, text, sizeof(text)));
    EXPECT_FALSE(vip.install_ip);
    std::vector<std::vector<std::string>> routes;
    std::vector<int> prefixes;
    for (const auto& call : IkeHostRecorder::Take("add_route")) {
        routes.push_back({call.texts[0], call.texts[2]});
        prefixes.push_back(call.numbers[0]);
    }
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"10.1.0.0", "8.0.0.2"}, {"192.168.7.0", "8.0.0.2"}}), routes);
    EXPECT_EQ((std::vector<int>{16, 24}), prefixes) << "each subnet's own prefix";
    auto vips = IkeHostRecorder::Take("add_vip");
    ASSERT_EQ(1u, vips.size());
    EXPECT_EQ("8.0.0.2", vips[0].texts[0]);
    EXPECT_EQ(32, vips[0].numbers[0]);
    auto dns = IkeHostRecorder::Take("add_vip_dns");
    ASSERT_EQ(1u, dns.size());
    EXPECT_STREQ("8.0.0.2", dns[0].vip.vip);
    EXPECT_EQ(32, dns[0].vip.prefix);
    EXPECT_STREQ("10.0.0.53", dns[0].vip.dns);
    EXPECT_STREQ("127.0.0.1", dns[0].vip.local_addr);
    EXPECT_STREQ("127.0.0.2", dns[0].vip.remote_addr);

    IkeHostRecorder::Calls().clear();
    ike_conn_delete(m_init, VKR_TRUE);
    m_init = nullptr;
    std::vector<std::string> removed;
    for (const auto& call : IkeHostRecorder::Calls()) removed.push_back(call.slot);
    // the child's SAs and policies go first, then what mode configuration installed
    EXPECT_EQ((std::vector<std::string>{"delete_sa", "delete_sa", "delete_sp", "delete_sp", "delete_sp", "del_route",
                                        "del_route", "del_vip", "del_vip_dns"}),
              removed);
}

// A decoder that shares no code with the library derives the phase-1 keys
// from the captured main mode and reads what followed: the mode-config
// request and reply, an R-U-THERE and the phase-1 DELETE, HASH(1) checked.
TEST_F(IkeInfoPair, IndependentDecoderReadsTheExchanges)
{
    ModeConfigBetween({"10.1.0.0/16"});
    Establish();
    ASSERT_EQ(0, Carry(m_resp));
    ASSERT_EQ(0, Carry(m_init));
    ASSERT_EQ(0, install_send_dpd_info(m_init, IKE_DPD_R_U_THERE, 3));
    ASSERT_EQ(0, Carry(m_resp));
    ASSERT_EQ(0, ike_conn_close(m_resp));
    ASSERT_EQ(-1, Carry(m_init));
    ASSERT_EQ(10u, m_wire.size());

    char tmpl[] = "/tmp/ike_info_dec_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    for (size_t n = 0; n < m_wire.size(); n++) {
        FILE* f = fopen((dir + "/msg" + std::to_string(n + 1)).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(m_wire[n].data(), 1, m_wire[n].size(), f);
        fclose(f);
    }
    int status = 0;
    std::string out = ike_mm_creds::RunMmDecoder(dir, PRODUCT_IKEGM_V3, s_dir, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
    vkr_u32_t life = 300;
    char life_hex[9];
    snprintf(life_hex, sizeof(life_hex), "%02x%02x%02x%02x", reinterpret_cast<unsigned char*>(&life)[0],
             reinterpret_cast<unsigned char*>(&life)[1], reinterpret_cast<unsigned char*>(&life)[2],
             reinterpret_cast<unsigned char*>(&life)[3]);
    std::string cookies = m_wire[1].size() >= 16 ? "" : "?";
    char buf[4];
    for (int i = 0; i < 16; i++) {
        snprintf(buf, sizeof(buf), "%02x", static_cast<unsigned char>(m_wire[1][i]));
        cookies += buf;
    }
    for (const std::string& want :
         {std::string("exchange 6 attributes 1 1=0 5=0 3=0 16384=0"),
          "exchange 6 attributes 2 1:08000002 2:ffffffff 5:" + std::string(life_hex) +
              " 3:0a000035 16384:040000000a010000ffff0000",
          std::string("exchange 5 dpd 36136 seq 3"), "exchange 5 delete protocol 1 spi " + cookies,
          std::string("OK")}) {
        EXPECT_NE(std::string::npos, out.find(want + "\n")) << want << "\n" << out;
    }
}

// A second main mode between the same two ends completes on the initiator
// while the first one is established in the table: the uniqueness rule keeps
// one. The connection that goes tells its peer: the replaced old one with
// its phase-1 DELETE, an abandoned new one with AUTHENTICATION_FAILED.
TEST_F(IkeInfoPair, UniquenessTellsThePeerOfTheConnectionThatGoes)
{
    struct {
        const char* what;
        uint64_t new_cookie; // the old one's is 0x3131313131313131
        bool contact;        // the new exchange announced INITIAL_CONTACT
        bool new_kept;
    } cases[] = {
        {"smaller cookie replaces the old one", 0x1111111111111111ull, false, true},
        {"INITIAL_CONTACT replaces whatever the cookies", 0x5151515151515151ull, true, true},
        {"larger cookie is abandoned", 0x5151515151515151ull, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Renew();
        Establish();
        ike_conn_id_t old_id = m_init->conn_id;
        ASSERT_EQ(0, ike_conn_mgr_checkin(m_init));
        ike_conn_t* old_resp = m_resp;
        m_init = mm_conn_test::NewConn(true, m_cfg, "127.0.0.1", "127.0.0.2");
        m_resp = mm_conn_test::NewConn(false, m_cfg, "127.0.0.2", "127.0.0.1");
        m_init->conn_id.initiator_cookie = c.new_cookie;
        m_init->initial_contact_flag = c.contact ? 1 : 0;
        packet_t* pkt = Start();
        ASSERT_NE(nullptr, pkt);
        for (int n = 1; n <= 6; n++) {
            ike_conn_t* to = n % 2 ? m_resp : m_init;
            vkr_i32_t rc = mm_conn_test::Deliver(to, CredsOf(to), pkt);
            packet_delete(pkt);
            pkt = nullptr;
            if (n < 6) {
                ASSERT_EQ(0, rc) << n;
                pkt = Receive();
                ASSERT_NE(nullptr, pkt) << n;
            } else {
                EXPECT_EQ(c.new_kept ? 0 : -1, rc) << "message 6 completes or abandons the new one";
            }
        }
        mm_conn_test::g_codes.clear();
        ike_conn_t* old_init = ike_conn_mgr_checkout(&old_id);
        EXPECT_EQ(!c.new_kept, old_init != nullptr) << "the old one stays only when the new one gives way";
        if (old_init != nullptr) ike_conn_mgr_checkin(old_init);
        int exchange = 0;
        if (c.new_kept) {
            EXPECT_EQ(-1, Carry(old_resp, &exchange)) << "the old one's DELETE";
            EXPECT_EQ(1, old_resp->del_flag);
            EXPECT_EQ(1, Codes(IKE_E_NOTIFY_IKE_DELETE));
        } else {
            EXPECT_EQ(-1, Carry(m_resp, &exchange)) << "the new one's notification";
            EXPECT_EQ(1, Codes(IKE_E_NOTIFY_ERROR));
            EXPECT_EQ(0, old_resp->del_flag);
        }
        EXPECT_EQ(5 | (1 << 8), exchange) << "informational, under the keys";
        ike_conn_delete(old_resp, VKR_FALSE);
        ike_conn_mgr_flush(VKR_FALSE);
    }
}

// INITIAL_CONTACT goes with message 5 only on a first contact: when the
// initiator's table holds no established phase 1 to the peer (it was
// restarted). The responder then replaces its old phase 1 of the pair, which
// sends its DELETE; an initiator that still has its old one announces
// nothing.
TEST_F(IkeInfoPair, InitialContactFromARestartedPeerReplacesTheOldPhase1)
{
    m_cfg.initial_contact = VKR_TRUE;
    for (bool restarted : {true, false}) {
        SCOPED_TRACE(restarted ? "initiator restarted" : "initiator still has its phase 1");
        Renew();
        Establish();
        EXPECT_EQ(1, m_resp->initial_contact_flag) << "the very first exchange announces it";
        // the side that kept its old phase 1 has it in the table
        ike_conn_t*& kept = restarted ? m_resp : m_init;
        ike_conn_t* forgotten = restarted ? m_init : m_resp;
        ike_conn_id_t kept_id = kept->conn_id;
        ASSERT_EQ(0, ike_conn_mgr_checkin(kept));
        kept = mm_conn_test::NewConn(!restarted, m_cfg, restarted ? "127.0.0.2" : "127.0.0.1",
                                     restarted ? "127.0.0.1" : "127.0.0.2");
        ike_conn_t*& other = restarted ? m_init : m_resp;
        other = mm_conn_test::NewConn(restarted, m_cfg, restarted ? "127.0.0.1" : "127.0.0.2",
                                      restarted ? "127.0.0.2" : "127.0.0.1");
        m_init->conn_id.initiator_cookie = 0x4141414141414141ull;
        m_resp->conn_id.initiator_cookie = 0x4141414141414141ull;
        m_resp->conn_id.responder_cookie = 0x4242424242424242ull;
        mm_conn_test::g_codes.clear();
        packet_t* pkt = Start();
        ASSERT_NE(nullptr, pkt);
        for (int n = 1; n <= 5; n++) {
            ike_conn_t* to = n % 2 ? m_resp : m_init;
            ASSERT_EQ(0, mm_conn_test::Deliver(to, CredsOf(to), pkt)) << n;
            packet_delete(pkt);
            pkt = Receive();
            ASSERT_NE(nullptr, pkt) << n;
        }
        EXPECT_EQ(restarted ? 1 : 0, Codes(IKE_E_NOTIFY_INITIAL_CONTACT));
        ike_conn_t* old_conn = ike_conn_mgr_checkout(&kept_id);
        EXPECT_EQ(!restarted, old_conn != nullptr) << "the responder's old phase 1 goes";
        if (old_conn != nullptr) ike_conn_mgr_checkin(old_conn);
        if (restarted) {
            packet_delete(pkt);  // message 6
            EXPECT_EQ(-1, Carry(forgotten)) << "the old phase 1's DELETE";
            EXPECT_EQ(1, forgotten->del_flag);
        } else {
            EXPECT_EQ(0, m_resp->initial_contact_flag) << "not announced";
            packet_delete(pkt);
        }
        ike_conn_delete(forgotten, VKR_FALSE);
        ike_conn_mgr_flush(VKR_FALSE);
    }
}

// The host stops one of two child configurations on a connection: the
// connection stays for the other, and the peer hears a phase-2 DELETE for
// the stopped child and removes its half, the other child untouched.
TEST_F(IkeInfoPair, StopOfOneChildSendsItsDelete)
{
    char tmpl[] = "/tmp/ike_info_stop1_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    std::ofstream(dir + "/ike.cfg") << "isakmp-config\nname gw\nlocal-address 127.0.0.1\nremote-address 127.0.0.2\n"
                                       "child-config\nname c1\nlocal-net 10.1.0.0/16\nremote-net 10.2.0.0/16\n"
                                       "child-config\nname c2\nlocal-net 10.1.0.0/16\nremote-net 10.3.0.0/16\n";
    ASSERT_EQ(0, ike_config_init((dir + "/ike.cfg").c_str()));
    const char* names[] = {"c1", "c2"};
    const vkr_u32_t spis[] = {htonl(0x5100), htonl(0x5200)};
    Establish();
    for (int i = 0; i < 2; i++) {
        peer_cfg_t* peer = nullptr;
        child_cfg_t* cfg = nullptr;
        ASSERT_EQ(0, ike_config_get_cfg_by_child_name(names[i], &peer, &cfg));
        AddChild(m_init, spis[i], spis[i] + htonl(1))->p_child_cfg = cfg;  // takes the reference
        AddChild(m_resp, spis[i] + htonl(1), spis[i]);
        peer_cfg_delete(peer);
    }
    ike_conn_id_t id = m_init->conn_id;
    ASSERT_EQ(0, ike_conn_mgr_checkin(m_init));
    m_init = nullptr;  // the table's now
    IkeHostRecorder::Calls().clear();
    EXPECT_EQ(0, ike_conn_mgr_stop_config("c1", 0));
    ike_conn_t* kept = ike_conn_mgr_checkout(&id);
    ASSERT_NE(nullptr, kept) << "the connection stays for c2";
    EXPECT_EQ(1u, ike_conn_get_child_count(kept));
    EXPECT_TRUE(ike_conn_find_exist_child_cfg_by_name(kept, "c2"));
    ike_conn_mgr_checkin(kept);
    EXPECT_EQ(2u, IkeHostRecorder::Take("delete_sa").size()) << "the stopped child's SAs leave the host";
    EXPECT_EQ(0, Carry(m_resp)) << "the phase-2 DELETE";
    ASSERT_EQ(1u, ike_conn_get_child_count(m_resp));
    EXPECT_EQ(spis[1], static_cast<child_conn_t*>(vkr_list_begin(m_resp->p_child_conn_list)->p_data)->esp_spi_out);
    ike_conn_mgr_flush(VKR_FALSE);
    ike_config_final();
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

// A main-mode message that fails a check with a named notification gets
// that notification back: in the clear (40 bytes) before the phase-1 keys
// exist, under the keys after (the sender's own keys open it). The peer
// acts on neither: the plain one is unproven, and the protected one is
// under an IV the peer never reached.
TEST_F(IkeInfoPair, FailedMainModeCheckSendsItsNotification)
{
    struct {
        const char* what;
        int message; // damaged on its way
        int offset;  // of the damaged byte in the ISAKMP message
        vkr_u8_t flags;
        vkr_u16_t type;
    } cases[] = {
        {"message 2 with wrong header flags", 2, 19, 0, INFO_TYPE_INVALID_FLAGS},
        {"message 6 whose HASH payload is garbled", 6, IKE_HDR_LEN, 1, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Renew();
        packet_t* pkt = Start();
        ASSERT_NE(nullptr, pkt);
        for (int n = 1; n <= c.message; n++) {
            ike_conn_t* to = n % 2 ? m_resp : m_init;
            int skip = host_get_port(packet_get_destination(pkt)) == 4500 ? 4 : 0;
            vkr_i32_t rc = mm_conn_test::Deliver(to, CredsOf(to), pkt, 0, n == c.message ? c.offset + skip : -1);
            packet_delete(pkt);
            pkt = nullptr;
            if (n < c.message) {
                ASSERT_EQ(0, rc) << n;
                pkt = Receive();
                ASSERT_NE(nullptr, pkt) << n;
            }
        }
        pkt = Receive();
        ASSERT_NE(nullptr, pkt) << "the notification";
        vchar_t data = packet_get_data(pkt);
        const vkr_u8_t* bytes = static_cast<const vkr_u8_t*>(data.p_data);
        size_t skip = host_get_port(packet_get_destination(pkt)) == 4500 ? 4 : 0;
        ASSERT_GE(data.len, skip + IKE_HDR_LEN);
        EXPECT_EQ(5, bytes[skip + 18]) << "informational";
        EXPECT_EQ(c.flags, bytes[skip + 19]);
        const vkr_u8_t* notify = bytes + skip + IKE_HDR_LEN;
        std::unique_ptr<ike_info_rx_t> opened(new ike_info_rx_t());
        if (c.flags == 0) {
            EXPECT_EQ(skip + 40, data.len);
            EXPECT_EQ(IKE_NP_NOTIFY, bytes[skip + 16]);
        } else {
            ASSERT_EQ(IKE_INFO_OPEN_OK, ike_info_open(m_init, bytes + skip, static_cast<vkr_u32_t>(data.len - skip),
                                                      opened.get()));
            EXPECT_EQ(IKE_NP_NOTIFY, opened->hash_np);
            notify = opened->p_body;
        }
        EXPECT_EQ(c.type, (notify[10] << 8) | notify[11]);
        mm_conn_test::g_codes.clear();
        EXPECT_EQ(0, mm_conn_test::Deliver(m_resp, m_bob.cfg, pkt));
        packet_delete(pkt);
        EXPECT_EQ(0, m_resp->del_flag);
        EXPECT_EQ(0, Codes(IKE_E_NOTIFY_ERROR));
    }
}

// The client's mode-config request is lost: it is re-sent byte for byte
// like a main-mode message, and a re-sent request is answered; once the
// reply is in, nothing more is re-sent. When no reply ever comes, the
// resends stop at the phase-1 limit with the retransmission event.
TEST_F(IkeInfoPair, ModeConfigRequestIsRetransmitted)
{
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        Renew();
        ModeConfigBetween({"10.1.0.0/16"});
        Establish();
        packet_t* lost = Receive();
        ASSERT_NE(nullptr, lost) << "the first request";
        const vkr_u8_t seq = static_cast<vkr_u8_t>(m_init->p_ph1->msg_seq);
        mm_conn_test::g_codes.clear();
        if (answered) {
            ASSERT_EQ(0, ike_conn_retransmit(m_init, 0, seq, VKR_TRUE));
            packet_t* again = Receive();
            ASSERT_NE(nullptr, again) << "the request again";
            EXPECT_TRUE(mm_conn_test::SameBytes(lost, again));
            EXPECT_EQ(0, mm_conn_test::Deliver(m_resp, m_bob.cfg, again));
            packet_delete(again);
            ASSERT_EQ(0, Carry(m_init)) << "the reply";
            ASSERT_NE(nullptr, m_init->vip.p_ts_reply);
            EXPECT_EQ(0, ike_conn_retransmit(m_init, 0, seq, VKR_TRUE));
            ike_network_t* net = ike_network_get();
            pollfd fds[2] = {{net->ipv4_net_fd, POLLIN, 0}, {net->ipv4_natt_fd, POLLIN, 0}};
            EXPECT_EQ(0, poll(fds, 2, 0)) << "loopback delivers at once: nothing was re-sent";
        } else {
            int resent = 0;
            vkr_i32_t rc = 0;
            for (int round = 0; round < 10 && rc == 0; round++) {
                rc = ike_conn_retransmit(m_init, 0, seq, VKR_TRUE);
                packet_t* again = rc == 0 ? Receive() : nullptr;
                if (again != nullptr) {
                    EXPECT_TRUE(mm_conn_test::SameBytes(lost, again));
                    resent++;
                    packet_delete(again);
                }
            }
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(6, resent);
            EXPECT_EQ(1, Codes(IKE_E_IKE_RETRANSMIT));
            EXPECT_EQ(1, m_init->del_flag);
        }
        packet_delete(lost);
    }
}

// ---- phase-1 DELETEs naming other connections, on the table with workers ----

namespace info_table_test {

constexpr auto kInfoLimit = std::chrono::seconds(10);

class IkeInfoTable : public IkeConnTableFixture {
protected:
    void SetUp() override
    {
        IkeConnTableFixture::SetUp();
        ASSERT_EQ(0, vkr_thread_init());
        ASSERT_EQ(0, vkr_event_init_ex(VKR_FALSE));
        ASSERT_EQ(0, ike_process_runtime_init(&m_proc));
        ASSERT_EQ(0, ike_worker_pool_start(m_proc.p_pool, 2, VKR_FALSE));
    }
    void TearDown() override
    {
        ike_worker_pool_stop(m_proc.p_pool);
        ike_process_runtime_final();
        vkr_event_final();
        vkr_thread_final();
        IkeConnTableFixture::TearDown();
    }

    // An established initiator connection to that peer identity, checked in.
    static ike_conn_id_t Make(uint64_t ck, const char* peer)
    {
        ike_conn_t* conn = ike_conn_mgr_checkout_new(IKEGM, VKR_TRUE);
        EXPECT_NE(nullptr, conn);
        conn->conn_id.initiator_cookie = ck;
        conn->conn_id.responder_cookie = ck + 1;
        host_t* l = host_new_from_string_and_port("198.51.100.7", 500);
        host_t* r = host_new_from_string_and_port("192.0.2.1", 500);
        ike_conn_set_local_host(conn, l);
        ike_conn_set_remote_host(conn, r);
        host_delete(l);
        host_delete(r);
        ike_conn_set_local_id(conn, identification_new_from_encoding(ID_FQDN, vchar_new_data("me.example", 10)));
        ike_conn_set_remote_id(conn,
                               identification_new_from_encoding(ID_FQDN, vchar_new_data(peer, static_cast<vkr_u32_t>(strlen(peer)))));
        conn->status = PH1_STATUS_RUNNING;
        ike_conn_id_t id = conn->conn_id;
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        return id;
    }

    static bool Present(const ike_conn_id_t& id)
    {
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        if (conn != nullptr) ike_conn_mgr_checkin(conn);
        return conn != nullptr;
    }

    ike_process_t m_proc{};
};

}  // namespace info_table_test

using namespace info_table_test;

// A DELETE received on A names B (same peer) and C (another peer) while
// another worker holds B: the worker holding A does not wait for B, B goes
// by a job of its own once it is free, and C, not the sender's to remove,
// stays.
TEST_F(IkeInfoTable, DeleteOfOtherConnectionsNeverWaitsAndStaysWithThePeer)
{
    ike_conn_id_t a = Make(0x1000, "gw.example");
    ike_conn_id_t b = Make(0x2000, "gw.example");
    ike_conn_id_t c = Make(0x3000, "other.example");
    ASSERT_EQ(3u, ike_conn_mgr_get_count());
    std::vector<unsigned char> del = {0, 0, 0, 44, 0, 0, 0, 1, 1, 16, 0, 2};
    for (const ike_conn_id_t* named : {&b, &c}) {
        size_t at = del.size();
        del.resize(at + 16);
        memcpy(&del[at], &named->initiator_cookie, 8);
        memcpy(&del[at + 8], &named->responder_cookie, 8);
    }
    ike_conn_t* held_b = ike_conn_mgr_checkout(&b);  // another worker's
    ASSERT_NE(nullptr, held_b);
    ike_conn_t* conn_a = ike_conn_mgr_checkout(&a);
    ASSERT_NE(nullptr, conn_a);
    auto parsed = std::async(std::launch::async, [&] { return parse_del(del.data(), del.size(), conn_a); });
    bool returned = parsed.wait_for(kInfoLimit) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the worker waited for a connection another one holds";
    ike_conn_mgr_checkin(held_b);
    EXPECT_EQ(44, parsed.get());
    EXPECT_EQ(0, conn_a->del_flag);
    ike_conn_mgr_checkin(conn_a);
    auto deadline = std::chrono::steady_clock::now() + kInfoLimit;
    while (Present(b) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(Present(b)) << "removed by its own job";
    EXPECT_TRUE(Present(a));
    EXPECT_TRUE(Present(c)) << "another peer's connection";
}

// A DELETE ends this phase 1 only when it names both its cookies; a pair
// that shares one of them is no connection and changes nothing.
TEST_F(IkeInfoTable, DeleteOfThisPhase1NeedsBothCookies)
{
    ike_conn_id_t a = Make(0x1000, "gw.example");
    struct {
        const char* what;
        uint64_t initiator, responder;
    } rows[] = {
        {"own initiator cookie, another responder cookie", a.initiator_cookie, a.responder_cookie + 0x99},
        {"another initiator cookie, own responder cookie", a.initiator_cookie + 0x99, a.responder_cookie},
    };
    for (const auto& row : rows) {
        std::vector<unsigned char> del = {0, 0, 0, 28, 0, 0, 0, 1, 1, 16, 0, 1};
        del.resize(28);
        memcpy(&del[12], &row.initiator, 8);
        memcpy(&del[20], &row.responder, 8);
        ike_conn_t* conn_a = ike_conn_mgr_checkout(&a);
        ASSERT_NE(nullptr, conn_a);
        EXPECT_EQ(28, parse_del(del.data(), del.size(), conn_a)) << row.what;
        EXPECT_EQ(0, conn_a->del_flag) << row.what;
        EXPECT_FALSE(conn_a->peer_deleted) << row.what;
        ike_conn_mgr_checkin(conn_a);
        EXPECT_TRUE(Present(a)) << row.what;
    }
}

// The timed jobs armed so far (no timer loop runs here): taken out of the
// process's queue, each with its delay in seconds.
std::vector<std::pair<ike_job_t*, long>> TakeArmedJobs(ike_process_t* proc)
{
    std::vector<std::pair<ike_job_t*, long>> jobs;
    vkr_mutex_take(proc->p_nq_mutex, -1);
    for (int n = 0; n < 1000; n++) {
        ike_notify_item_t* item = ike_notify_queue_pop(proc->p_notify_queue);
        if (item == nullptr) break;
        jobs.emplace_back(item->p_job, static_cast<long>(item->tv.tv_sec));
        ike_notify_item_delete(item);
    }
    vkr_mutex_give(proc->p_nq_mutex);
    return jobs;
}

// A phase 1 the peer deletes keeps its children only while a successor
// with the same peer is in main mode, and then no longer than the longest
// main mode: its close is armed for that time, and when it runs the phase 1
// goes with its children. Without a successor it goes at once.
TEST_F(IkeInfoTable, DeletedByThePeerWaitsForItsSuccessorOnlyAsLongAsAMainMode)
{
    const vkr_u32_t longestMainMode = IKE_PH1_RETRANSMIT_MAX * IKE_PH1_RETRANSMIT_INTERVAL;
    for (bool successor : {false, true}) {
        SCOPED_TRACE(successor ? "a successor in main mode" : "no successor");
        ike_conn_id_t a = Make(successor ? 0x5000 : 0x4000, "gw.example");
        ike_conn_t* conn = ike_conn_mgr_checkout(&a);
        ASSERT_NE(nullptr, conn);
        child_conn_t* child = child_conn_new(nullptr, 0);
        child->status = PH2_STATUS_RUNNING;
        child->local_addr = *ike_conn_get_local_host(conn);
        child->remote_addr = *ike_conn_get_remote_host(conn);
        ike_conn_add_child_conn(conn, child);
        ike_conn_mgr_checkin(conn);
        if (successor) {
            // An initiator to the same peer, half open from its second check-in.
            ike_conn_t* next = ike_conn_mgr_checkout_new(IKEGM, VKR_TRUE);
            ASSERT_NE(nullptr, next);
            host_t* r = host_new_from_string_and_port("192.0.2.1", 500);
            ike_conn_set_remote_host(next, r);
            ASSERT_EQ(0, ike_conn_mgr_checkin(next));
            ike_conn_id_t id = *ike_conn_get_ike_conn_id(next);
            ASSERT_EQ(next, ike_conn_mgr_checkout(&id));
            ASSERT_EQ(0, ike_conn_mgr_checkin(next));
            ASSERT_EQ(1u, ike_conn_mgr_get_half_open_count(r));
            host_delete(r);
        }
        for (auto& job : TakeArmedJobs(&m_proc)) ike_job_delete(job.first);

        std::vector<unsigned char> del = {0, 0, 0, 28, 0, 0, 0, 1, 1, 16, 0, 1};
        del.resize(28);
        memcpy(&del[12], &a.initiator_cookie, 8);
        memcpy(&del[20], &a.responder_cookie, 8);
        conn = ike_conn_mgr_checkout(&a);
        ASSERT_NE(nullptr, conn);
        EXPECT_EQ(28, parse_del(del.data(), del.size(), conn));
        EXPECT_EQ(successor ? 0 : 1, conn->del_flag);
        EXPECT_EQ(1u, ike_conn_get_child_count(conn));
        ike_conn_mgr_checkin(conn);

        close_ike_conn_job_t* probe = close_ike_conn_job_new(&a);
        ASSERT_NE(nullptr, probe);
        ike_job_execute_cb_t closeJob = probe->pub_job.p_execute;
        ike_job_delete(&probe->pub_job);
        ike_job_t* close = nullptr;
        long delay = -1;
        for (auto& job : TakeArmedJobs(&m_proc)) {
            const bool closesA = job.first->p_execute == closeJob &&
                                 memcmp(reinterpret_cast<close_ike_conn_job_t*>(job.first)->p_ike_conn_id, &a,
                                        sizeof(a)) == 0;
            if (closesA && close == nullptr) {
                close = job.first;
                delay = job.second;
            } else {
                ike_job_delete(job.first);
            }
        }
        if (!successor) {
            EXPECT_EQ(nullptr, close) << "a close armed for a phase 1 deleted at once";
            if (close != nullptr) ike_job_delete(close);
            continue;
        }
        ASSERT_NE(nullptr, close) << "no close armed: the children would wait for ever";
        EXPECT_EQ(static_cast<long>(longestMainMode), delay);
        ASSERT_TRUE(Present(a)) << "gone before its successor had its time";
        (void)close->p_execute(close);
        ike_job_delete(close);
        EXPECT_FALSE(Present(a)) << "kept with its children past the longest main mode";
    }
}

// A proven message 2 that the initiator refuses counts against its child:
// the child waits for a better one three times, and the fourth refusal
// removes it. The same refused message 2 is delivered again each time.
TEST_F(IkeInfoPair, FourthRefusedMessageTwoRemovesTheChild)
{
    ModeConfigBetween({"10.1.0.0/16"});
    QuickModeScope quick(m_child, m_resp);
    Establish();
    ASSERT_EQ(0, Carry(m_resp)) << "the request";
    ASSERT_EQ(0, Carry(m_init)) << "the reply";
    ASSERT_EQ(0, Carry(m_resp)) << "quick mode message 1";
    const vkr_u8_t net[4] = {10, 2, 0, 0}, mask[4] = {255, 255, 0, 0};
    vkr_list_iter_t* first = vkr_list_begin(m_init->vip.p_ts_list);
    ASSERT_NE(nullptr, first);
    ts_delete(static_cast<traffic_selector_t*>(first->p_data));
    first->p_data = ts_new_from_id(TS_IPV4_ADDR_SUBNET, 0, 0, net, mask);  // message 2 names another network
    packet_t* message2 = Receive();
    ASSERT_NE(nullptr, message2);
    for (int n = 1; n <= 4; n++) {
        SCOPED_TRACE("refusal " + std::to_string(n));
        mm_conn_test::g_codes.clear();
        (void)mm_conn_test::Deliver(m_init, m_alice.cfg, message2);
        EXPECT_EQ(1, Codes(IKE_E_CHILD_CFG_NOT_MATCH)) << "examined again";
        EXPECT_EQ(n < 4 ? 1u : 0u, ike_conn_get_child_count(m_init));
    }
    packet_delete(message2);
}

// The HASH payload heading a protected informational message has its
// reserved byte 0: an R-U-THERE whose HASH says otherwise, sealed again under
// the keys, is refused.
TEST_F(IkeInfoPair, ProtectedMessageWithReservedHashByteIsRefused)
{
    Establish();
    for (vkr_u8_t reserved : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(reserved));
        m_resp->dpd_seq_r = 0;
        ASSERT_EQ(0, install_send_dpd_info(m_init, IKE_DPD_R_U_THERE, 7));
        packet_t* pkt = Receive();
        ASSERT_NE(nullptr, pkt);
        vchar_t data = packet_get_data(pkt);
        const size_t skip = host_get_port(packet_get_destination(pkt)) == 4500 ? 4 : 0;
        ASSERT_GT(data.len, skip + IKE_HDR_LEN);
        vkr_u8_t* body = static_cast<vkr_u8_t*>(data.p_data) + skip + IKE_HDR_LEN;
        const vkr_u32_t len = static_cast<vkr_u32_t>(data.len - skip - IKE_HDR_LEN);
        ike_ph1_t* ph1 = m_init->p_ph1;  // its tmp_iv is the IV the message was sealed with
        ASSERT_EQ(0, ph1_cbc(ph1, VKR_FALSE, ph1->skeyid_e, ph1->key_size, ph1->tmp_iv, body, len));
        ASSERT_EQ(IKE_NP_NOTIFY, body[0]);
        body[1] = reserved;
        ASSERT_EQ(0, ph1_cbc(ph1, VKR_TRUE, ph1->skeyid_e, ph1->key_size, ph1->tmp_iv, body, len));
        (void)mm_conn_test::Deliver(m_resp, m_bob.cfg, pkt);
        packet_delete(pkt);
        EXPECT_EQ(reserved == 0 ? 8u : 0u, m_resp->dpd_seq_r) << "taken as a request";
    }
}

// Cases of the mode-config and quick-mode checks below, one pair of
// connections each.
class IkeInfoPairCase : public IkeInfoPair {
protected:
    void ServerCase(bool moved)
    {
        SCOPED_TRACE(moved ? "the server holds another address" : "the address handed out");
        ModeConfigBetween({"10.1.0.0/16"});
        QuickModeScope quick(m_child, m_resp);
        Establish();
        int exchange = 0;
        ASSERT_EQ(0, Carry(m_resp, &exchange)) << "the request";
        ASSERT_EQ(0, Carry(m_init, &exchange)) << "the reply";
        if (moved) {
            const vkr_u8_t other[4] = {8, 0, 0, 9};
            ts_delete(m_resp->vip.p_ts_reply);
            m_resp->vip.p_ts_reply = ts_new_from_id(TS_IPV4_ADDR, 0, 0, other, nullptr);
        }
        mm_conn_test::g_codes.clear();
        (void)Carry(m_resp, &exchange);
        EXPECT_EQ(32, exchange & 0xff) << "quick mode message 1";
        EXPECT_EQ(moved ? 1 : 0, Codes(IKE_E_CHILD_CFG_NOT_MATCH));
        packet_t* answer = Receive();
        ASSERT_NE(nullptr, answer);
        vchar_t data = packet_get_data(answer);
        const size_t skip = host_get_port(packet_get_destination(answer)) == 4500 ? 4 : 0;
        ASSERT_GT(data.len, skip + 19);
        EXPECT_EQ(moved ? 5 : 32, static_cast<const vkr_u8_t*>(data.p_data)[skip + 18])
            << "a notification, or quick mode message 2";
        packet_delete(answer);
    }

    void ClientCase(bool moved)
    {
        SCOPED_TRACE(moved ? "the client holds another network" : "the network handed out");
        ModeConfigBetween({"10.1.0.0/16"});
        QuickModeScope quick(m_child, m_resp);
        Establish();
        int exchange = 0;
        ASSERT_EQ(0, Carry(m_resp, &exchange)) << "the request";
        ASSERT_EQ(0, Carry(m_init, &exchange)) << "the reply";
        ASSERT_EQ(0, Carry(m_resp, &exchange)) << "quick mode message 1";
        if (moved) {
            const vkr_u8_t net[4] = {10, 2, 0, 0}, mask[4] = {255, 255, 0, 0};
            vkr_list_iter_t* first = vkr_list_begin(m_init->vip.p_ts_list);
            ASSERT_NE(nullptr, first);
            ts_delete(static_cast<traffic_selector_t*>(first->p_data));
            first->p_data = ts_new_from_id(TS_IPV4_ADDR_SUBNET, 0, 0, net, mask);
        }
        mm_conn_test::g_codes.clear();
        (void)Carry(m_init, &exchange);
        EXPECT_EQ(32, exchange & 0xff) << "quick mode message 2";
        EXPECT_EQ(moved ? 1 : 0, Codes(IKE_E_CHILD_CFG_NOT_MATCH));
        packet_t* answer = Receive();
        ASSERT_NE(nullptr, answer);
        vchar_t data = packet_get_data(answer);
        const size_t skip = host_get_port(packet_get_destination(answer)) == 4500 ? 4 : 0;
        ASSERT_GT(data.len, skip + 19);
        EXPECT_EQ(moved ? 5 : 32, static_cast<const vkr_u8_t*>(data.p_data)[skip + 18])
            << "a notification, or quick mode message 3";
        packet_delete(answer);
    }

    void ReplyCase(size_t extra)
    {
        SCOPED_TRACE(std::to_string(extra) + " bytes after the attribute payload");
        ModeConfigBetween({"10.1.0.0/16"});
        Establish();
        packet_t* request = Receive();  // the client's request, not answered by the server here
        ASSERT_NE(nullptr, request);
        packet_delete(request);
        ASSERT_TRUE(m_init->vip.reply_due);
        const vkr_u8_t body[] = {0, 0, 0, 16, 2, 0, 0, 0, 0, 1, 0, 4, 8, 0, 0, 2};  // a reply: 8.0.0.2
        vkr_u8_t mid[4];
        memcpy(mid, &m_init->vip.msg_id, 4);
        ASSERT_EQ(0, ike_info_seal_send(m_resp, IKE_EXCH_TRANSACTION, mid, IKE_NP_ATTR, body, sizeof(body), VKR_FALSE));
        packet_t* reply = Receive();
        ASSERT_NE(nullptr, reply);
        if (extra != 0) {
            // HASH(36) and the payload (16) are padded with 12 bytes: a
            // shorter padding count leaves `extra` zero bytes after the
            // payload, under the HASH of the payload as sent
            vchar_t data = packet_get_data(reply);
            const size_t skip = host_get_port(packet_get_destination(reply)) == 4500 ? 4 : 0;
            vkr_u8_t* plain = static_cast<vkr_u8_t*>(data.p_data) + skip + IKE_HDR_LEN;
            const vkr_u32_t len = static_cast<vkr_u32_t>(data.len - skip - IKE_HDR_LEN);
            ike_ph1_t* ph1 = m_resp->p_ph1;  // its tmp_iv is the IV the reply was sealed with
            ASSERT_EQ(64u, len);
            ASSERT_EQ(0, ph1_cbc(ph1, VKR_FALSE, ph1->skeyid_e, ph1->key_size, ph1->tmp_iv, plain, len));
            ASSERT_EQ(11, plain[len - 1]);
            plain[len - 1] = static_cast<vkr_u8_t>(11 - extra);
            ASSERT_EQ(0, ph1_cbc(ph1, VKR_TRUE, ph1->skeyid_e, ph1->key_size, ph1->tmp_iv, plain, len));
        }
        (void)mm_conn_test::Deliver(m_init, m_alice.cfg, reply);
        packet_delete(reply);
        char text[64];
        EXPECT_STREQ(extra == 0 ? "8.0.0.2/32[any]" : "-",
                     m_init->vip.p_ts_reply != nullptr ? ts_string(m_init->vip.p_ts_reply, text, sizeof(text)) : "-");
        EXPECT_EQ(0, m_init->del_flag);
    }

    void LifetimeCase(vkr_u32_t phase1)
    {
        SCOPED_TRACE(phase1);
        ModeConfigBetween({"10.1.0.0/16"});
        Establish();
        m_init->life_time = phase1;
        ASSERT_EQ(0, Carry(m_resp)) << "the request";
        ASSERT_EQ(0, Carry(m_init)) << "the reply";
        EXPECT_EQ(300u, m_init->vip.life_time);
        EXPECT_EQ(phase1 < 300u ? phase1 : 300u, m_init->life_time);
    }
};

// A mode-config server takes quick mode only for the address it handed
// out: a message 1 whose IDci is another address finds no configuration and
// is answered with a notification instead of message 2. Here the server's
// record is moved to another address after the reply went out.

TEST_F(IkeInfoPairCase, ModeConfigServerTakesTheAddressItAssigned) { ServerCase(false); }

TEST_F(IkeInfoPairCase, ModeConfigServerRefusesAnotherAddress) { ServerCase(true); }

// A mode-config client takes back in message 2 only the first network that
// came with its address: a message 2 whose IDcr is another network is
// refused with a notification instead of message 3, even though the child
// configuration would accept it. Here the client's record of the first
// network is moved after message 1 went out.

TEST_F(IkeInfoPairCase, ModeConfigClientTakesTheFirstAssignedNetwork) { ClientCase(false); }

TEST_F(IkeInfoPairCase, ModeConfigClientRefusesAnotherNetwork) { ClientCase(true); }

// The attribute payload of a mode-config message fills the rest of it: a
// reply under the keys and the request's message id, with bytes after its
// attribute payload, is refused and assigns nothing.

TEST_F(IkeInfoPairCase, ModeConfigReplyFillsItsMessage) { ReplyCase(0); }

TEST_F(IkeInfoPairCase, ModeConfigReplyWithBytesAfterItsAttributesIsRefused) { ReplyCase(8); }

// The address lifetime of a mode-config reply (300 s here) shortens a
// longer phase 1 to it, and leaves a shorter one as it is.

TEST_F(IkeInfoPairCase, ModeConfigAddressLifetimeShortensALongerPhaseOne) { LifetimeCase(86400); }

TEST_F(IkeInfoPairCase, ModeConfigAddressLifetimeLeavesAShorterPhaseOne) { LifetimeCase(200); }

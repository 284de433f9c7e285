// Renewal between two connections of this library on the loopback: an SA
// replaced at its soft lifetime (new SPIs and keys on both sides, the old
// pair deleted with a DELETE, the policies kept), a phase 1 replaced with
// its children moved to the successor, and the reconnection of what an
// initiator carried once its peer is lost.
#include "IkeQuickModePair.h"

#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/jobs/ike_rekey_jobs.h"
#include "app_ike/modecfg/ike_mode_config.h"
#include "app_ike/rekey/ike_rekey.h"
#include "app_ike/context/ike_process.h"
#include "base/atomics.h"
#include "event/vkr_event.h"
#include "pal/vkr_thread.h"

#include <chrono>
#include <future>
#include <set>

namespace rekey_udp_test {

using qm_udp_test::QmCount;
using qm_udp_test::g_qm_codes;

// The quick-mode pair with the connection table (successors and
// reconnections come from it) and the informational exchange (DELETE).
class IkeRekeyPair : public qm_udp_test::IkeQuickModeUdp {
protected:
    void SetUp() override
    {
        IkeQuickModeUdp::SetUp();
        ASSERT_EQ(0, atomics_init());
        vchar_hash_seed();
        ASSERT_EQ(0, ike_conn_mgr_init());
        ike_info_install();
    }

    void TearDown() override
    {
        // all of what SetUp installed: a phase-1 notify sender left behind
        // answers the next program case's checks with notifications
        ike_info_uninstall();
        ike_conn_mgr_flush(VKR_FALSE);
        ike_conn_mgr_final();
        atomics_final();
        child_cfg_delete(m_second);
        m_second = nullptr;
        IkeQuickModeUdp::TearDown();
    }

    // An established pair with one child on each side.
    void Tunnel(int product = PRODUCT_IKEGM_V3)
    {
        Make(product);
        // the initiator's configured ends, where a reconnection goes
        ike_cfg_t* ike = peer_cfg_get_ike(m_init->p_peer_cfg);
        strcpy(ike->p_local, "127.0.0.1");
        strcpy(ike->p_remote, "127.0.0.2");
        ASSERT_TRUE(QuickMode(Phase1()));
        ASSERT_EQ(1u, ike_conn_get_child_count(m_init));
        ASSERT_EQ(1u, ike_conn_get_child_count(m_resp));
    }

    // The next datagram's exchange type, the datagram handed to `to` when
    // given (else dropped); -1 when nothing came. Sends on the loopback are
    // done when the call that made them returns: a short look suffices to
    // see that nothing was sent.
    int Next(ike_conn_t* to = nullptr, vkr_i32_t* rc = nullptr, int wait_ms = 5000)
    {
        ike_network_t* net = ike_network_get();
        pollfd fds[2] = {{net->ipv4_net_fd, POLLIN, 0}, {net->ipv4_natt_fd, POLLIN, 0}};
        if (poll(fds, 2, wait_ms) <= 0) return -1;
        packet_t* pkt = Receive();
        if (pkt == nullptr) return -1;
        vchar_t data = packet_get_data(pkt);
        size_t skip = host_get_port(packet_get_destination(pkt)) == 4500 ? 4 : 0;
        int exchange = data.len > skip + 18 ? static_cast<const vkr_u8_t*>(data.p_data)[skip + 18] : -1;
        if (to != nullptr) {
            vkr_i32_t r = ike_conn_rig::Deliver(to, to == m_init || to->conn_id.is_initiator ? m_alice->cfg : m_bob->cfg, pkt);
            if (rc != nullptr) *rc = r;
        }
        packet_delete(pkt);
        return exchange;
    }

    static std::vector<unsigned int> Spis(const char* slot, unsigned char direction)
    {
        std::vector<unsigned int> out;
        for (const IkeHostCall& c : IkeHostRecorder::Take(slot)) {
            if (c.sa_id.direction == direction) out.push_back(c.sa_id.spi);
        }
        return out;
    }

    // Nothing on the wire, or the exchange type of what came.
    int Sent() { return Next(nullptr, nullptr, 200); }

    child_cfg_t* m_second = nullptr;
};

}  // namespace rekey_udp_test

using namespace rekey_udp_test;

// The initiator's SA reaches its soft lifetime: a successor negotiates new
// SPIs and keys, the inbound SA comes at once and the outbound one with the
// delayed install, which then deletes the old pair with a DELETE the
// responder acts on. The policies stay in place throughout and belong to
// the successor afterwards.
TEST_F(IkeRekeyPair, ChildRekeyReplacesThePairOnBothSides)
{
    Tunnel();
    EXPECT_EQ(6u, IkeHostRecorder::Take("add_sp").size());
    auto first = IkeHostRecorder::Take("add_sa");
    ASSERT_EQ(4u, first.size());
    child_conn_t* old_i = Child(m_init, 0);
    child_conn_t* old_r = Child(m_resp, 0);
    const unsigned int old_spis[2] = {old_i->esp_spi_in, old_i->esp_spi_out};
    IkeHostRecorder::Calls().clear();
    g_qm_codes.clear();

    ASSERT_EQ(0, ike_conn_rekey_child_conn(m_init, PROTO_X_ESP, old_i->esp_spi_in));
    child_conn_t* next_i = old_i->new_ph2;
    ASSERT_NE(nullptr, next_i);
    EXPECT_TRUE(old_i->closing);
    EXPECT_TRUE(next_i->rekey);
    EXPECT_EQ(1, QmCount(IKE_E_CHILD_REKEYING));
    ASSERT_TRUE(QuickMode(Receive()));
    EXPECT_TRUE(old_r->closing) << "the responder's equal older SA is retired";
    ASSERT_EQ(2u, ike_conn_get_child_count(m_resp));
    EXPECT_EQ(3u, IkeHostRecorder::Take("add_sa").size()) << "the initiator's outbound SA waits";

    set_out_key(m_init, next_i->unique_id);
    EXPECT_EQ(1u, ike_conn_get_child_count(m_init));
    EXPECT_EQ(next_i, Child(m_init, 0));
    vkr_i32_t rc = -99;
    EXPECT_EQ(5, Next(m_resp, &rc)) << "the DELETE of the old pair";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1u, ike_conn_get_child_count(m_resp));
    EXPECT_EQ(1, QmCount(IKE_E_NOTIFY_CHILD_DELETE));
    child_conn_t* next_r = Child(m_resp, 0);
    ASSERT_NE(nullptr, next_r);
    EXPECT_NE(old_r, next_r);

    // four new SAs whose SPIs and keys are none of the old ones, each side's
    // outbound equal to the other's inbound
    auto sas = IkeHostRecorder::Take("add_sa");
    ASSERT_EQ(4u, sas.size());
    for (const IkeHostCall& c : sas) {
        for (const IkeHostCall& o : first) {
            EXPECT_NE(o.sa_id.spi, c.sa_id.spi);
            EXPECT_NE(o.texts, c.texts) << "new keys";
        }
    }
    const IkeHostCall* i_out = qm_udp_test::FindSa(sas, "127.0.0.1", 1);
    const IkeHostCall* r_in = qm_udp_test::FindSa(sas, "127.0.0.1", 0);
    ASSERT_TRUE(i_out && r_in);
    EXPECT_EQ(i_out->sa_id.spi, r_in->sa_id.spi);
    EXPECT_EQ(i_out->texts, r_in->texts);
    // the old pair left both hosts, the policies stayed
    std::multiset<unsigned int> gone;
    for (const IkeHostCall& c : IkeHostRecorder::Take("delete_sa")) gone.insert(c.sa_id.spi);
    EXPECT_EQ((std::multiset<unsigned int>{old_spis[0], old_spis[0], old_spis[1], old_spis[1]}), gone);
    EXPECT_TRUE(IkeHostRecorder::Take("add_sp").empty());
    EXPECT_TRUE(IkeHostRecorder::Take("delete_sp").empty());

    // the successor owns the policies now: closing it takes them away
    ASSERT_EQ(0, ike_conn_close_child_conn_ex(m_init, next_i, VKR_TRUE, VKR_FALSE));
    EXPECT_EQ(3u, IkeHostRecorder::Take("delete_sp").size());
}

// What a soft expiry does in other situations than the plain one.
TEST_F(IkeRekeyPair, SoftExpiryOutsideThePlainCase)
{
    enum Setup { kUnknownSpi, kSecondExpiry, kNewerSibling, kPhaseOneRenegotiating };
    struct {
        const char* what;
        Setup setup;
        int exchange;          // what goes on the wire: 32 quick mode, 5 DELETE, -1 nothing
        vkr_u32_t children;    // the initiator's afterwards
        vkr_u32_t tasks;
        bool old_left;
    } cases[] = {
        {"no SA of that SPI", kUnknownSpi, -1, 1, 0, true},
        {"an SA that already has a successor is closed", kSecondExpiry, 5, 1, 0, false},
        {"an SA with a newer equal sibling is closed", kNewerSibling, 5, 1, 0, false},
        {"phase 1 not established: the renewal waits as a task", kPhaseOneRenegotiating, -1, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Tunnel();
        child_conn_t* old_i = Child(m_init, 0);
        unsigned int spi = old_i->esp_spi_in;
        if (c.setup == kUnknownSpi) spi ^= 0xffffffffu;
        if (c.setup == kSecondExpiry) {
            ASSERT_EQ(0, ike_conn_rekey_child_conn(m_init, PROTO_X_ESP, spi));
            ASSERT_EQ(32, Next()) << "the successor's message 1";
        }
        if (c.setup == kNewerSibling) {
            ASSERT_EQ(0, start_nego_ph2(m_init, m_child_i, nullptr, nullptr));
            ASSERT_TRUE(QuickMode(Receive()));
            old_i->create_time -= 10;  // made earlier than its sibling
            ASSERT_EQ(2u, ike_conn_get_child_count(m_init));
        }
        if (c.setup == kPhaseOneRenegotiating) m_init->status = PH1_STATUS_RECV_MSG4;
        g_qm_codes.clear();
        EXPECT_EQ(0, ike_conn_rekey_child_conn(m_init, PROTO_X_ESP, spi));
        m_init->status = PH1_STATUS_RUNNING;
        EXPECT_EQ(c.exchange, Sent());
        EXPECT_EQ(c.children, ike_conn_get_child_count(m_init));
        EXPECT_EQ(c.tasks, ike_conn_get_task_count(m_init));
        EXPECT_EQ(c.old_left, Child(m_init, 0) == old_i);
        EXPECT_EQ(c.setup == kPhaseOneRenegotiating ? 1 : 0, QmCount(IKE_E_CHILD_REKEYING));
    }
}

// The phase 1 reaches its soft lifetime: a successor from the table starts
// main mode and takes the established child along (re-indexed in the child
// table); the old one is closing and is not renewed again. The responder's
// new phase 1, once established, finds its old one in the table near the
// end of its lifetime and takes over its child. An address mode
// configuration assigned goes to the successor: it leaves the host with the
// successor, not with the old phase 1.
TEST_F(IkeRekeyPair, PhaseOneRekeyMovesTheChildToTheSuccessor)
{
    Tunnel();
    child_conn_t* child = Child(m_init, 0);
    child_conn_t* resp_child = Child(m_resp, 0);
    ike_conn_t* old_resp = m_resp;
    old_resp->established_time -= 86000;  // one day's lifetime nearly spent
    ASSERT_EQ(0, ike_conn_mgr_checkin(old_resp));  // the table's from now on
    m_resp = nullptr;
    m_init->vip.client = VKR_TRUE;
    m_init->vip.p_ts_reply = ts_clone(child->p_local_ts);
    m_init->vip.installed = VKR_TRUE;
    const vkr_u32_t unique_id = child->unique_id;
    g_qm_codes.clear();
    crt_cfg = m_alice->cfg;
    ASSERT_EQ(0, ike_conn_rekey(m_init));
    crt_cfg = crt_cfg_t{};
    EXPECT_TRUE(m_init->closing);
    EXPECT_EQ(0u, ike_conn_get_child_count(m_init));
    EXPECT_EQ(1, QmCount(IKE_E_IKE_REKEYING));
    EXPECT_EQ(1, QmCount(IKE_E_IKE_MIGRATION_CHILDREN));
    ASSERT_EQ(2u, ike_conn_mgr_get_count());
    EXPECT_EQ(0, ike_conn_rekey(m_init)) << "a closing connection";
    EXPECT_EQ(2u, ike_conn_mgr_get_count()) << "no second successor";

    child_conn_t* found = nullptr;
    ike_conn_t* next = child_conn_mgr_checkout_by_id(unique_id, &found);
    ASSERT_NE(nullptr, next) << "the child table follows the move";
    EXPECT_EQ(child, found);
    EXPECT_NE(m_init, next);
    EXPECT_TRUE(next->rekey);
    ASSERT_NE(nullptr, next->p_rekey_conn_id);
    EXPECT_TRUE(ike_conn_id_equals(next->p_rekey_conn_id, &m_init->conn_id));
    EXPECT_EQ(PH2_STATUS_RUNNING, child->status);

    // main mode of the successor, against a responder of its cookie
    ike_conn_t* resp = ike_conn_rig::NewConn(false, *peer_cfg_get_ike(old_resp->p_peer_cfg), "127.0.0.2", "127.0.0.1");
    resp->conn_id.initiator_cookie = next->conn_id.initiator_cookie;
    for (int n = 1; n <= 6; n++) {
        vkr_i32_t rc = -99;
        ASSERT_EQ(2, Next(n % 2 ? resp : next, &rc)) << n;
        EXPECT_EQ(0, rc) << n;
    }
    EXPECT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(next));
    EXPECT_EQ(PH1_STATUS_RUNNING, ike_conn_get_state(resp));
    EXPECT_EQ(1u, ike_conn_get_child_count(next));
    EXPECT_EQ(1u, ike_conn_get_child_count(resp));
    EXPECT_EQ(resp, resp_child->ph1);
    EXPECT_EQ(1, QmCount(IKE_E_IKE_CHECK_UNIQUENESS));
    IkeHostRecorder::Calls().clear();
    ike_conn_delete(m_init, VKR_FALSE);
    m_init = nullptr;
    EXPECT_TRUE(IkeHostRecorder::Take("del_vip").empty()) << "the successor's address now";
    ike_conn_mgr_checkin_and_delete(next);
    EXPECT_EQ(1u, IkeHostRecorder::Take("del_vip").size());
    ike_conn_delete(resp, VKR_FALSE);
}

// Tasks move to the successor once: one it already holds is dropped, and
// one its running child already carries is cancelled.
TEST_F(IkeRekeyPair, MigrationKeepsOneTaskPerConfiguration)
{
    Tunnel();
    m_second = ike_conn_rig::NewChildCfg("office#lab", "10.1.0.0/16", "10.3.0.0/16");
    ike_conn_t* dst = ike_conn_rig::NewConn(true, *peer_cfg_get_ike(m_init->p_peer_cfg), "127.0.0.1", "127.0.0.2");
    traffic_selector_t* lab_l = ts_list_first(child_cfg_get_localtss(m_second));
    traffic_selector_t* lab_r = ts_list_first(child_cfg_get_remotetss(m_second));
    ASSERT_EQ(0, ike_conn_queue_child_task(m_init, m_second, lab_l, lab_r));
    ASSERT_EQ(0, ike_conn_queue_child_task(dst, m_second, lab_l, lab_r));
    // the established child's own configuration and selectors, queued too
    child_conn_t* child = Child(m_init, 0);
    ASSERT_EQ(0, ike_conn_queue_child_task(m_init, m_child_i, child->p_local_ts, child->p_remote_ts));
    g_qm_codes.clear();
    ASSERT_EQ(0, ike_conn_migrate_children(m_init, dst));
    EXPECT_EQ(0u, ike_conn_get_task_count(m_init));
    EXPECT_EQ(1u, ike_conn_get_task_count(dst)) << "the lab task once, the running child's cancelled";
    EXPECT_TRUE(ike_conn_has_task(dst, m_second, lab_l, lab_r));
    EXPECT_EQ(1u, ike_conn_get_child_count(dst));
    EXPECT_EQ(-1, ike_conn_migrate_children(dst, dst));
    ike_conn_delete(dst, VKR_FALSE);
}

// Only an initiator reconnects, and only configurations that ask for it:
// without a child everything it carried goes to a new phase 1 (message 1 on
// the wire, the further configurations queued behind it); with a child, the
// child starts again on the same phase 1 unless it is being replaced.
TEST_F(IkeRekeyPair, ReconnectionByRoleAndConfiguration)
{
    enum Trigger { kWhole, kDpdRunsOut, kChild, kClosingChild };
    struct {
        const char* what;
        bool responder;
        bool auto_reconnect;
        Trigger trigger;
        int exchange;          // on the wire afterwards
        vkr_u32_t new_conns;   // in the table
        vkr_u32_t new_tasks;   // on the new connection
        int events;
    } cases[] = {
        {"responder", true, true, kWhole, -1, 0, 0, 0},
        {"initiator without auto-reconnect", false, false, kWhole, -1, 0, 0, 0},
        {"initiator: new phase 1 for both configurations", false, true, kWhole, 2, 1, 2, 2},
        {"the peer stops answering DPD", false, true, kDpdRunsOut, 2, 1, 2, 2},
        {"one child on the same phase 1", false, true, kChild, 32, 0, 0, 1},
        {"a child being replaced", false, true, kClosingChild, -1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Tunnel();
        ike_conn_t* conn = c.responder ? m_resp : m_init;
        child_conn_t* child = Child(conn, 0);
        child->p_child_cfg->auto_reconnect = c.auto_reconnect ? VKR_TRUE : VKR_FALSE;
        m_second = ike_conn_rig::NewChildCfg("office#lab", "10.1.0.0/16", "10.3.0.0/16");
        m_second->auto_reconnect = c.auto_reconnect ? VKR_TRUE : VKR_FALSE;
        ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_second, nullptr, nullptr));
        g_qm_codes.clear();
        crt_cfg = m_alice->cfg;
        switch (c.trigger) {
        case kWhole:
            EXPECT_EQ(0, ike_conn_reconnect(conn, nullptr));
            break;
        case kDpdRunsOut: {
            ike_cfg_t* ike = peer_cfg_get_ike(conn->p_peer_cfg);
            ike->dpd_interval = 1;
            ike->dpd_timeout = 2;
            conn->packet_time = 0;  // idle for long
            conn->dpd_ack_flag = VKR_FALSE;
            conn->dpd_snd_cnt = 2;
            EXPECT_EQ(-1, ike_conn_send_dpd(conn, IKE_DPD_R_U_THERE, 0)) << "the connection is given up";
            EXPECT_EQ(1, QmCount(IKE_E_DPD_REQUEST));
            break;
        }
        case kClosingChild:
            child->closing = VKR_TRUE;
            [[fallthrough]];
        case kChild:
            EXPECT_EQ(0, ike_conn_reconnect(conn, child));
            break;
        }
        crt_cfg = crt_cfg_t{};
        EXPECT_EQ(c.exchange, Sent());
        EXPECT_EQ(c.new_conns, ike_conn_mgr_get_count());
        if (c.new_conns != 0) {
            ike_conn_t* fresh = ike_conn_mgr_checkout_by_config(conn->p_peer_cfg);
            ASSERT_NE(nullptr, fresh);
            EXPECT_NE(conn, fresh);
            EXPECT_EQ(c.new_tasks, ike_conn_get_task_count(fresh));
            EXPECT_EQ(1u, ike_conn_mgr_get_count()) << "found, not made";
            ike_conn_mgr_checkin(fresh);
        }
        EXPECT_EQ(c.exchange == 32 ? 2u : 1u, ike_conn_get_child_count(conn));
        EXPECT_EQ(c.events, QmCount(IKE_E_AUTO_RECONNECT));
    }
}

// The phase-1 renewal job on the table: a phase 1 that carries nothing is
// removed instead of renewed, a standby node renews nothing, one with a
// task gets a successor that starts main mode.
TEST_F(IkeRekeyPair, RekeyJobsOnTheTable)
{
    struct {
        const char* what;
        bool standby;
        bool with_task;
        vkr_u32_t conns_after;
        int exchange;  // the successor's message 1
    } cases[] = {
        {"nothing carried: removed", false, false, 0, -1},
        {"standby: kept as it is", true, false, 1, -1},
        {"a task: a successor beside it", false, true, 2, 2},
    };
    Make(PRODUCT_IKEGM_V3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_t* conn = ike_conn_mgr_checkout_new(IKEGM, VKR_TRUE);
        ASSERT_NE(nullptr, conn);
        ASSERT_EQ(0, ike_conn_set_local_host(conn, m_init->p_local));
        ASSERT_EQ(0, ike_conn_set_remote_host(conn, m_init->p_remote));
        ASSERT_EQ(0, ike_conn_set_peer_cfg(conn, m_init->p_peer_cfg));
        conn->status = PH1_STATUS_RUNNING;
        if (c.with_task) {
            ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_child_i, nullptr, nullptr));
        }
        ike_conn_id_t id = conn->conn_id;
        ike_conn_mgr_checkin(conn);
        set_computer_state(c.standby ? VRRP_STATUS_BACKUP : VRRP_STATUS_INACTIVE);
        rekey_ike_conn_job_t* job = rekey_ike_conn_job_new(&id);
        ASSERT_NE(nullptr, job);
        crt_cfg = m_alice->cfg;
        job->pub_job.p_execute(&job->pub_job);
        crt_cfg = crt_cfg_t{};
        ike_job_delete(&job->pub_job);
        set_computer_state(VRRP_STATUS_INACTIVE);
        EXPECT_EQ(c.conns_after, ike_conn_mgr_get_count());
        EXPECT_EQ(c.exchange, Sent());
        ike_conn_mgr_flush(VKR_FALSE);
    }
}

// ---- the same renewal driven by the runtime's timers ----

namespace rekey_udp_test {

// The pair with the module thread's loops running: timed jobs fire on the
// worker pool while the test carries the datagrams. The initiator is in the
// table, so a worker and the test take turns on it; the responder (of the
// same cookies, which one table cannot hold twice) stays with the test.
class IkeRekeyTimed : public IkeRekeyPair {
protected:
    void SetUp() override
    {
        IkeRekeyPair::SetUp();
        ASSERT_EQ(0, vkr_thread_init());
        ASSERT_EQ(0, vkr_event_init_ex(VKR_FALSE));
        ASSERT_EQ(0, ike_process_runtime_init(&m_proc));
        m_loop = std::async(std::launch::async, [] { return ike_process_loop(); });
        ASSERT_TRUE(ike_process_wait_running(10000)) << "the pool and the time-out loop";
    }

    void TearDown() override
    {
        if (m_loop.valid()) {
            ike_process_notify_quit(VKR_FALSE);
            m_loop.wait();
        }
        ike_process_runtime_final();
        vkr_event_final();
        vkr_thread_final();
        IkeRekeyPair::TearDown();
    }

    // The next datagram handed to the responder; false when none came.
    bool ToResponder()
    {
        packet_t* pkt = Receive();
        if (pkt == nullptr) return false;
        EXPECT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, pkt));
        packet_delete(pkt);
        return true;
    }

    ike_process_t m_proc{};
    std::future<int> m_loop;
};

}  // namespace rekey_udp_test

// A two-second SA lifetime: the rekey job fires at the soft lifetime and
// sends the successor's message 1; the delayed install a second after
// message 3 puts the outbound SA in place and sends the DELETE of the old
// pair, which the responder acts on.
TEST_F(IkeRekeyTimed, SoftLifetimeRenewsTheSaThroughTheTimers)
{
    Tunnel();
    child_conn_t* old_i = Child(m_init, 0);
    const unsigned int old_in = old_i->esp_spi_in;
    const ike_conn_id_t id = m_init->conn_id;
    old_i->life_time = 2;
    add_upd_ph2(old_i);
    ASSERT_EQ(0, ike_conn_mgr_checkin(m_init));  // the table's from now on
    m_init = nullptr;

    ASSERT_TRUE(ToResponder()) << "no renewal within the deadline";
    packet_t* msg2 = Receive();
    ASSERT_NE(nullptr, msg2);
    // held until message 3 has reached the responder: the delayed install
    // then runs strictly after the test's part
    ike_conn_t* init = ike_conn_mgr_checkout(&id);
    ASSERT_NE(nullptr, init);
    EXPECT_EQ(0, ike_conn_rig::Deliver(init, m_alice->cfg, msg2));
    packet_delete(msg2);
    EXPECT_TRUE(ToResponder()) << "message 3";
    EXPECT_EQ(2u, ike_conn_get_child_count(m_resp));
    ike_conn_mgr_checkin(init);

    packet_t* del = Receive();
    ASSERT_NE(nullptr, del) << "no DELETE within the deadline";
    ASSERT_NE(nullptr, init = ike_conn_mgr_checkout(&id));  // the install job is done with it
    EXPECT_EQ(0, ike_conn_rig::Deliver(m_resp, m_bob->cfg, del));
    packet_delete(del);
    EXPECT_EQ(1u, ike_conn_get_child_count(m_resp));
    EXPECT_EQ(1u, ike_conn_get_child_count(init));
    EXPECT_NE(old_in, Child(init, 0)->esp_spi_in);
    int deleted_old = 0;
    for (const IkeHostCall& c : IkeHostRecorder::Take("delete_sa")) deleted_old += c.sa_id.spi == old_in;
    EXPECT_EQ(2, deleted_old) << "the old inbound SA left both hosts";
    EXPECT_EQ(1, QmCount(IKE_E_CHILD_REKEYING));
    ike_conn_mgr_checkin(init);
}

// An address from mode configuration that lives a few seconds bounds the
// phase 1: it is renewed before the address runs out (the successor's
// main mode goes out first), not only removed when it does.
TEST_F(IkeRekeyTimed, AddressLifetimeRenewsThePhaseOneBeforeItEnds)
{
    Tunnel();
    m_init->vip.client = VKR_TRUE;
    m_init->vip.type = VIP_TYPE_REPLY;
    m_init->vip.life_time = 4;
    ASSERT_EQ(0, handle_mode_config(m_init));
    EXPECT_EQ(4u, m_init->life_time) << "the phase 1 lives no longer than the address";
    g_qm_codes.clear();
    ASSERT_EQ(0, ike_conn_mgr_checkin(m_init));  // the table's from now on
    m_init = nullptr;

    packet_t* first = Receive();
    ASSERT_NE(nullptr, first) << "nothing within the deadline";
    vchar_t d = packet_get_data(first);
    size_t at = host_get_port(packet_get_destination(first)) == 4500 ? 4 : 0;
    ASSERT_GT(d.len, at + IKE_HDR_LEN);
    EXPECT_EQ(2, static_cast<vkr_u8_t*>(d.p_data)[at + 18]) << "a successor's main mode comes first";
    EXPECT_EQ(1, QmCount(IKE_E_IKE_REKEYING));
    packet_delete(first);
}

// How the loops were ended decides how shut-down closes the connections:
// after a graceful quit an established child's SAs leave the host one by
// one; after any other the host is not called for them (its own flush
// follows). Either way every connection is deleted, and the log says so.
TEST_F(IkeRekeyTimed, GracefulQuitTakesTheSasOutOneByOne)
{
    for (vkr_bool_t graceful : {VKR_TRUE, VKR_FALSE}) {
        SCOPED_TRACE(graceful);
        TearDown();
        SetUp();
        Tunnel();
        ASSERT_EQ(0, ike_conn_mgr_checkin(m_init));  // the table's from now on
        m_init = nullptr;
        IkeHostRecorder::Take("delete_sa");
        g_qm_codes.clear();
        ike_process_notify_quit(graceful);
        ASSERT_EQ(std::future_status::ready, m_loop.wait_for(std::chrono::seconds(60))) << "the loops did not end";
        EXPECT_EQ(0, m_loop.get());
        EXPECT_EQ(graceful, m_proc.graceful);
        ike_process_flush_connections(&m_proc);
        EXPECT_EQ(graceful ? 2u : 0u, IkeHostRecorder::Take("delete_sa").size());
        EXPECT_EQ(1, QmCount(IKE_E_IKE_DELETED));
        EXPECT_EQ(0u, ike_conn_mgr_get_count());
    }
}

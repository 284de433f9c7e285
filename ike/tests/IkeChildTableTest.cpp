// The child connection table: look-ups by SA identity and unique id, the
// refusal of colliding SPIs, replacement by unique id, and the phase-1
// connections that hold the children.
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/jobs/ike_child_jobs.h"
#include "app_ike/jobs/ike_rekey_jobs.h"
#include "app_ike/rekey/ike_rekey.h"
#include "ike_module.h"
#include "trace/ike_log.h"

#include "IkeConnTableFixture.h"

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_child_table_log;

void ChildTableLogCollect(int, int code, char* text)
{
    g_child_table_log.push_back(std::to_string(code) + " " + text);
}

class IkeChildTable : public IkeConnTableFixture {
protected:
    void SetUp() override
    {
        IkeConnTableFixture::SetUp();
        ASSERT_EQ(0, child_conn_mgr_init());
        m_cfg = child_cfg_new();
        ASSERT_NE(nullptr, m_cfg);
        child_cfg_set_name("office", m_cfg);
        g_child_table_log.clear();
        ike_log_set_callback(ChildTableLogCollect);
    }

    void TearDown() override
    {
        ike_log_set_callback(nullptr);
        IkeConnTableFixture::TearDown(); // deleting the connections unregisters their children
        EXPECT_EQ(0u, child_conn_mgr_get_count());
        EXPECT_EQ(0, child_conn_mgr_final());
        child_cfg_delete(m_cfg);
    }

    // A phase-1 connection in the table between the two addresses, checked in.
    ike_conn_id_t NewConn(const char* local, const char* remote)
    {
        ike_conn_t* conn = ike_conn_mgr_checkout_new(IKEGM, VKR_TRUE);
        EXPECT_NE(nullptr, conn);
        host_t* l = Host(local);
        host_t* r = Host(remote);
        ike_conn_set_local_host(conn, l);
        ike_conn_set_remote_host(conn, r);
        host_delete(l);
        host_delete(r);
        ike_conn_id_t id = *ike_conn_get_ike_conn_id(conn);
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        return id;
    }

    // A child of the connection with those SPIs, linked and (when asked) registered.
    child_conn_t* AddChild(const ike_conn_id_t& id, uint8_t proto, uint32_t in, uint32_t out, int* p_result)
    {
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        EXPECT_NE(nullptr, conn);
        child_conn_t* child = child_conn_new(m_cfg, 0);
        child->proto_id = proto;
        child->status = PH2_STATUS_RUNNING;
        if (proto & CHILD_PROTO_ESP) {
            child->esp_spi_in = in;
            child->esp_spi_out = out;
        }
        if (proto & CHILD_PROTO_AH) {
            child->ah_spi_in = in + 1;
            child->ah_spi_out = out + 1;
        }
        EXPECT_EQ(0, ike_conn_add_child_conn(conn, child));
        *p_result = child_conn_mgr_add(child, conn);
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        return child;
    }

    // The unique id of the child found for that SA, 0 when none; the phase-1
    // connection found must be the expected one.
    static uint32_t Find(ipsec_protocol_x_e proto, uint32_t spi, const char* dest, const ike_conn_id_t* p_expect)
    {
        host_t* h = Host(dest);
        child_conn_t* child = nullptr;
        ike_conn_t* conn = child_conn_mgr_checkout(proto, spi, h, &child);
        host_delete(h);
        if (conn == nullptr) {
            return 0;
        }
        if (p_expect != nullptr) {
            EXPECT_TRUE(ike_conn_id_equals(ike_conn_get_ike_conn_id(conn), p_expect));
        }
        EXPECT_EQ(conn, child->ph1);
        uint32_t unique_id = child->unique_id;
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        return unique_id;
    }

    child_cfg_t* m_cfg = nullptr;
};

const char* const kLocal = "198.51.100.7";
const char* const kPeer = "192.0.2.1";

TEST_F(IkeChildTable, EspChildIsFoundByEachSaAndByUniqueId)
{
    ike_conn_id_t a = NewConn(kLocal, kPeer);
    int rc = -1;
    child_conn_t* child = AddChild(a, CHILD_PROTO_ESP, 0x11111111u, 0x22222222u, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(1u, child_conn_mgr_get_count());
    struct {
        ipsec_protocol_x_e proto;
        uint32_t spi;
        const char* dest;
        bool found;
    } cases[] = {
        {PROTO_X_ESP, 0x11111111u, kLocal, true},   // inbound SA: own SPI, own address
        {PROTO_X_ESP, 0x22222222u, kPeer, true},    // outbound SA: peer's SPI, peer's address
        {PROTO_X_ESP, 0x11111111u, kPeer, false},   // inbound SPI at the wrong address
        {PROTO_X_ESP, 0x22222222u, kLocal, false},  // outbound SPI at the wrong address
        {PROTO_X_AH, 0x11111111u, kLocal, false},   // right SPI, other protocol
        {PROTO_X_ESP, 0x33333333u, kLocal, false},  // unknown SPI
        {PROTO_X_NONE, 0x11111111u, kLocal, false}, // no protocol matches nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.found ? child->unique_id : 0u, Find(c.proto, c.spi, c.dest, &a))
            << c.proto << " " << std::hex << c.spi << " " << c.dest;
    }
    child_conn_t* by_id = nullptr;
    ike_conn_t* conn = child_conn_mgr_checkout_by_id(child->unique_id, &by_id);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(child, by_id);
    EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
    EXPECT_EQ(nullptr, child_conn_mgr_checkout_by_id(child->unique_id + 1000, nullptr));
}

TEST_F(IkeChildTable, CollidingSpisAreRefusedAndTheRegisteredChildStays)
{
    struct {
        const char* what;
        bool same_ph1;
        const char* local;
        uint32_t in, out;
        int rc;
        const char* report; // part of the host log line, null for none
    } cases[] = {
        {"inbound clash", false, kLocal, 0xA1u, 0xB9u, -1, "dir: in, protocol: 1, spi: 161, dest host: 198.51.100.7"},
        {"outbound clash", false, kLocal, 0xA9u, 0xB1u, -1, "dir: out, protocol: 1, spi: 177, dest host: 192.0.2.1"},
        {"same phase 1", true, kLocal, 0xA1u, 0xB8u, -1, "当前阶段一与需检出阶段一关键字相同"},
        {"other local address", false, "198.51.100.8", 0xA1u, 0xB7u, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_id_t a = NewConn(kLocal, kPeer);
        int rc = -1;
        child_conn_t* registered = AddChild(a, CHILD_PROTO_ESP, htonl(0xA1u), htonl(0xB1u), &rc);
        ASSERT_EQ(0, rc);
        g_child_table_log.clear();
        ike_conn_id_t b = c.same_ph1 ? a : NewConn(c.local, kPeer);
        child_conn_t* second = AddChild(b, CHILD_PROTO_ESP, htonl(c.in), htonl(c.out), &rc);
        EXPECT_EQ(c.rc, rc);
        if (c.report == nullptr) {
            EXPECT_TRUE(g_child_table_log.empty());
        } else {
            ASSERT_EQ(1u, g_child_table_log.size()); // Chinese only by default
            EXPECT_EQ(0u, g_child_table_log[0].find(std::to_string(IKE_E_COMMON_ERROR) + " "));
            EXPECT_NE(std::string::npos, g_child_table_log[0].find(c.report)) << g_child_table_log[0];
        }
        EXPECT_EQ(registered->unique_id, Find(PROTO_X_ESP, htonl(0xA1u), kLocal, &a));
        EXPECT_EQ(registered->unique_id, Find(PROTO_X_ESP, htonl(0xB1u), kPeer, &a));
        EXPECT_EQ(c.rc == 0 ? 2u : 1u, child_conn_mgr_get_count());
        (void)second;
        EXPECT_EQ(0, ike_conn_mgr_flush(VKR_TRUE));
        EXPECT_EQ(0u, child_conn_mgr_get_count());
    }
}

TEST_F(IkeChildTable, SameUniqueIdReplacesTheOlderEntry)
{
    ike_conn_id_t a = NewConn(kLocal, kPeer);
    int rc = -1;
    child_conn_t* child = AddChild(a, CHILD_PROTO_ESP, 0x101u, 0x202u, &rc);
    ASSERT_EQ(0, rc);
    ike_conn_t* conn = ike_conn_mgr_checkout(&a);
    child->esp_spi_in = 0x303u;
    child->esp_spi_out = 0x404u;
    EXPECT_EQ(0, child_conn_mgr_add(child, conn));
    EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
    EXPECT_EQ(1u, child_conn_mgr_get_count());
    EXPECT_EQ(0u, Find(PROTO_X_ESP, 0x101u, kLocal, nullptr));
    EXPECT_EQ(0u, Find(PROTO_X_ESP, 0x202u, kPeer, nullptr));
    EXPECT_EQ(child->unique_id, Find(PROTO_X_ESP, 0x303u, kLocal, &a));
    EXPECT_EQ(child->unique_id, Find(PROTO_X_ESP, 0x404u, kPeer, &a));
}

TEST_F(IkeChildTable, ProtocolSetsDecideRegistration)
{
    ike_conn_id_t a = NewConn(kLocal, kPeer);
    int rc = 0;
    AddChild(a, CHILD_PROTO_AH, 0x500u, 0x600u, &rc);
    EXPECT_EQ(-1, rc); // AH alone gets no entry
    EXPECT_EQ(0u, child_conn_mgr_get_count());
    child_conn_t* both = AddChild(a, CHILD_PROTO_ESP | CHILD_PROTO_AH, 0x700u, 0x800u, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1u, child_conn_mgr_get_count());
    // reached by unique id, not by one SPI of a single protocol
    child_conn_t* found = nullptr;
    ike_conn_t* conn = child_conn_mgr_checkout_by_id(both->unique_id, &found);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(both, found);
    EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
    EXPECT_EQ(0u, Find(PROTO_X_ESP, 0x700u, kLocal, nullptr));
}

TEST_F(IkeChildTable, GoneChildrenAreNotFound)
{
    ike_conn_id_t a = NewConn(kLocal, kPeer);
    int rc = -1;
    child_conn_t* deleted = AddChild(a, CHILD_PROTO_ESP, 0x901u, 0x902u, &rc);
    child_conn_t* unlinked = AddChild(a, CHILD_PROTO_ESP, 0x911u, 0x912u, &rc);
    child_conn_t* kept = AddChild(a, CHILD_PROTO_ESP, 0x921u, 0x922u, &rc);
    ASSERT_EQ(3u, child_conn_mgr_get_count());

    ike_conn_t* conn = ike_conn_mgr_checkout(&a);
    EXPECT_EQ(0, ike_conn_del_child_conn(conn, deleted));
    child_conn_delete(deleted, VKR_TRUE);  // leaves the table with it
    // still registered, but the phase-1 connection no longer holds it
    EXPECT_EQ(0, ike_conn_del_child_conn(conn, unlinked));
    EXPECT_EQ(0, ike_conn_mgr_checkin(conn));

    EXPECT_EQ(0u, Find(PROTO_X_ESP, 0x901u, kLocal, nullptr));
    EXPECT_EQ(0u, Find(PROTO_X_ESP, 0x911u, kLocal, nullptr));
    // the look-up that failed gave the connection back
    EXPECT_EQ(kept->unique_id, Find(PROTO_X_ESP, 0x921u, kLocal, &a));
    child_conn_delete(unlinked, VKR_TRUE);
    EXPECT_EQ(1u, child_conn_mgr_get_count());
    EXPECT_EQ(-1, child_conn_mgr_del(nullptr));
}

TEST_F(IkeChildTable, MigratedChildrenAreFoundUnderTheSuccessor)
{
    ike_conn_id_t old_id = NewConn(kLocal, kPeer);
    ike_conn_id_t new_id = NewConn(kLocal, kPeer);
    int rc = -1;
    child_conn_t* running = AddChild(old_id, CHILD_PROTO_ESP, 0xC01u, 0xC02u, &rc);
    child_conn_t* negotiating = AddChild(old_id, CHILD_PROTO_ESP, 0xC11u, 0xC12u, &rc);
    negotiating->status = PH2_STATUS_RECV_MSG2;
    ike_conn_t* src = ike_conn_mgr_checkout(&old_id);
    ike_conn_t* dst = ike_conn_mgr_checkout(&new_id);
    EXPECT_EQ(0, ike_conn_migrate_children(src, dst));
    EXPECT_TRUE(src->closing);
    EXPECT_EQ(0u, ike_conn_get_child_count(src));
    EXPECT_EQ(1u, ike_conn_get_child_count(dst));
    EXPECT_EQ(1u, ike_conn_get_task_count(dst)) << "the negotiation starts again there";
    EXPECT_EQ(0, ike_conn_mgr_checkin(src));
    EXPECT_EQ(0, ike_conn_mgr_checkin(dst));
    EXPECT_EQ(running->unique_id, Find(PROTO_X_ESP, 0xC01u, kLocal, &new_id));
    EXPECT_EQ(0u, Find(PROTO_X_ESP, 0xC11u, kLocal, nullptr));
    EXPECT_EQ(1u, child_conn_mgr_get_count());
}

} // namespace

namespace {

// The soft expiry of an SA finds its phase 1 through the table by protocol,
// inbound SPI and local address; while that phase 1 is not established the
// renewal waits there as a task. A closing phase 1, a standby node and an
// unknown SPI renew nothing.
TEST_F(IkeChildTable, ChildRekeyJobFindsTheSaThroughTheTable)
{
    struct {
        const char* what;
        bool closing;
        bool standby;
        uint32_t spi_xor;
        vkr_result_t result;
        vkr_u32_t tasks;
    } cases[] = {
        {"phase 1 still negotiating: queued", false, false, 0, 0, 1},
        {"closing phase 1", true, false, 0, -1, 0},
        {"standby node", false, true, 0, 0, 0},
        {"no SA of that SPI", false, false, 0xffu, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_id_t id = NewConn(kLocal, kPeer);
        int rc = -1;
        child_conn_t* child = AddChild(id, CHILD_PROTO_ESP, 0xD01u, 0xD02u, &rc);
        ASSERT_EQ(0, rc);
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        conn->closing = c.closing ? VKR_TRUE : VKR_FALSE;
        ike_conn_mgr_checkin(conn);
        set_computer_state(c.standby ? VRRP_STATUS_BACKUP : VRRP_STATUS_INACTIVE);
        host_t* local = Host(kLocal);
        rekey_child_conn_job_t* job = rekey_child_conn_job_new(PROTO_X_ESP, child->esp_spi_in ^ c.spi_xor, local);
        host_delete(local);
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(c.result, job->pub_job.p_execute(&job->pub_job));
        ike_job_delete(&job->pub_job);
        set_computer_state(VRRP_STATUS_INACTIVE);
        conn = ike_conn_mgr_checkout(&id);
        ASSERT_NE(nullptr, conn);
        EXPECT_EQ(c.tasks, ike_conn_get_task_count(conn));
        EXPECT_FALSE(child->closing) << "no successor is made before phase 1 stands";
        ike_conn_mgr_checkin_and_delete(conn);
    }
}

// The expiry of a child finds it by unique id or by its inbound SA, removes
// it alone (its phase 1 stays, the peer's copy expires by itself) and tells
// the host log once, in Chinese; a child that is gone leaves the job
// without effect.
TEST_F(IkeChildTable, ChildCloseJobRemovesOnlyItsChild)
{
    enum Lookup { kById, kBySa, kUnknownId, kUnknownSpi };
    struct {
        const char* what;
        Lookup find;
        vkr_result_t result;
        bool child_gone;
    } cases[] = {
        {"by unique id", kById, 0, true},
        {"by inbound SA", kBySa, 0, true},
        {"unknown unique id", kUnknownId, -1, false},
        {"unknown SPI", kUnknownSpi, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_id_t id = NewConn(kLocal, kPeer);
        int rc = -1;
        child_conn_t* child = AddChild(id, CHILD_PROTO_ESP, 0xE01u, 0xE02u, &rc);
        ASSERT_EQ(0, rc);
        const uint32_t unique_id = child->unique_id;
        g_child_table_log.clear();
        host_t* local = Host(kLocal);
        close_child_conn_job_t* job =
            c.find == kById        ? close_child_conn_job_new_by_id(unique_id)
            : c.find == kUnknownId ? close_child_conn_job_new_by_id(unique_id + 1000)
                                   : close_child_conn_job_new(PROTO_ESP, c.find == kBySa ? 0xE01u : 0xE09u, local);
        host_delete(local);
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(IKE_JOB_PRIO_MEDIUM, ike_job_get_priority(&job->pub_job));
        EXPECT_EQ(c.result, job->pub_job.p_execute(&job->pub_job));
        ike_job_delete(&job->pub_job);

        EXPECT_EQ(c.child_gone ? 0u : unique_id, Find(PROTO_X_ESP, 0xE01u, kLocal, &id));
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        ASSERT_NE(nullptr, conn) << "the phase-1 connection stays";
        EXPECT_EQ(c.child_gone ? 0u : 1u, ike_conn_get_child_count(conn));
        EXPECT_EQ(c.child_gone ? VKR_FALSE : VKR_TRUE, ike_conn_status_compare(conn));
        std::vector<std::string> expired;
        for (const std::string& line : g_child_table_log) {
            if (line.find("过期") != std::string::npos || line.find("expired") != std::string::npos) {
                expired.push_back(line);
            }
        }
        if (c.child_gone) {
            ASSERT_EQ(1u, expired.size());
            EXPECT_EQ(0u, expired[0].find(std::to_string(IKE_E_CHILD_EXPIRED) + " 阶段二过期: ")) << expired[0];
        } else {
            EXPECT_TRUE(expired.empty());
        }
        ike_conn_mgr_checkin_and_delete(conn);
    }
}

// The master's answer to a standby node asking for every connection: there
// is no standby node, so the request touches nothing, even on a master: no
// connection or child leaves the tables or stays checked out, and the host
// hears nothing.
TEST_F(IkeChildTable, HaRequestForAllDataTouchesNothing)
{
    ike_conn_id_t id = NewConn(kLocal, kPeer);
    int rc = -1;
    child_conn_t* child = AddChild(id, CHILD_PROTO_ESP, 0xA01u, 0xA02u, &rc);
    ASSERT_EQ(0, rc);
    const computer_state_e before = get_computer_state();
    for (computer_state_e state : {VRRP_STATUS_INACTIVE, VRRP_STATUS_MASTER, VRRP_STATUS_BACKUP}) {
        SCOPED_TRACE(state);
        set_computer_state(state);
        g_child_table_log.clear();
        ha_process_all_data_reqest();
        EXPECT_EQ(state, get_computer_state());
        EXPECT_EQ(1u, ike_conn_mgr_get_count());
        EXPECT_EQ(1u, child_conn_mgr_get_count());
        EXPECT_EQ(child->unique_id, Find(PROTO_X_ESP, 0xA01u, kLocal, &id)) << "checked in, with its child";
        EXPECT_TRUE(g_child_table_log.empty());
    }
    set_computer_state(before);
}

// The outbound half of a rekeyed SA is due one second after the exchange:
// its job is of the first priority, finds the child by unique id and marks
// the half installed; a gone child leaves it without effect.
TEST_F(IkeChildTable, DelayedInstallJobFindsTheChildById)
{
    ike_conn_id_t id = NewConn(kLocal, kPeer);
    int rc = -1;
    child_conn_t* child = AddChild(id, CHILD_PROTO_ESP, 0xF01u, 0xF02u, &rc);
    ASSERT_EQ(0, rc);
    struct {
        uint32_t unique_id;
        vkr_result_t result;
        vkr_u8_t installed;
    } cases[] = {{child->unique_id + 1000, -1, 0}, {child->unique_id, 0, 1}};
    for (const auto& c : cases) {
        delay_install_child_sa_job_t* job = delay_install_child_sa_job_new(c.unique_id);
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(IKE_JOB_PRIO_HIGH, ike_job_get_priority(&job->pub_job));
        EXPECT_EQ(c.result, job->pub_job.p_execute(&job->pub_job));
        ike_job_delete(&job->pub_job);
        EXPECT_EQ(c.installed, child->delay_set_out_key) << c.unique_id;
    }
    EXPECT_EQ(child->unique_id, Find(PROTO_X_ESP, 0xF01u, kLocal, &id)) << "the child stays";
    EXPECT_EQ(VKR_FALSE, ike_conn_status_compare(nullptr));
}

} // namespace

// The phase-1 connection's own look-ups and removals: by SPI of either
// direction and protocol (inbound first), by quick-mode message id, through
// a cursor, and whether something of another configuration is held.
TEST_F(IkeChildTable, ThePhase1ConnectionFindsAndRemovesItsChildren)
{
    ike_conn_id_t a = NewConn(kLocal, kPeer);
    int rc = -1;
    child_conn_t* esp = AddChild(a, CHILD_PROTO_ESP, 0x301u, 0x302u, &rc);
    child_conn_t* ah = AddChild(a, CHILD_PROTO_AH, 0x310u, 0x311u, &rc);  // AH SPIs 0x311 in, 0x312 out
    child_conn_t* mirror = AddChild(a, CHILD_PROTO_ESP, 0x402u, 0x301u, &rc);  // its outbound SPI is esp's inbound
    esp->msg_id = 0x77;
    ah->msg_id = 0x88;
    ike_conn_t* conn = ike_conn_mgr_checkout(&a);
    ASSERT_NE(nullptr, conn);
    struct {
        const char* what;
        vkr_u8_t protocol;
        vkr_u32_t spi;
        child_conn_t* inbound;
        child_conn_t* outbound;
        child_conn_t* either;
    } spis[] = {
        {"ESP inbound, also another's outbound", PROTO_X_ESP, 0x301u, esp, mirror, esp},
        {"ESP outbound only", PROTO_X_ESP, 0x302u, nullptr, esp, esp},
        {"AH inbound", PROTO_X_AH, 0x311u, ah, nullptr, ah},
        {"AH SPI asked as ESP", PROTO_X_ESP, 0x311u, nullptr, nullptr, nullptr},
        {"ESP SPI asked as AH", PROTO_X_AH, 0x301u, nullptr, nullptr, nullptr},
        {"unknown protocol", 9, 0x301u, nullptr, nullptr, nullptr},
    };
    for (const auto& c : spis) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.inbound, ike_conn_find_child_conn_ex(conn, c.protocol, c.spi, VKR_TRUE));
        EXPECT_EQ(c.outbound, ike_conn_find_child_conn_ex(conn, c.protocol, c.spi, VKR_FALSE));
        EXPECT_EQ(c.either, ike_conn_find_child_conn(conn, c.protocol, c.spi));
    }
    EXPECT_EQ(ah, ike_conn_find_child_conn_by_msg_id(conn, 0x88));
    EXPECT_EQ(nullptr, ike_conn_find_child_conn_by_msg_id(conn, 0x99));
    EXPECT_EQ(nullptr, ike_conn_find_child_conn(nullptr, PROTO_X_ESP, 0x301u));

    // Every child belongs to the test's configuration.
    child_cfg_t* other = child_cfg_new();
    EXPECT_FALSE(ike_conn_find_exist_child_cfg_exclude(conn, m_cfg));
    EXPECT_TRUE(ike_conn_find_exist_child_cfg_exclude(conn, other));
    EXPECT_TRUE(ike_conn_find_exist_child_cfg_exclude(conn, nullptr));
    child_cfg_delete(other);

    // A child that another one names as its successor is removed through
    // the cursor: the list and the sibling forget it.
    esp->new_ph2 = ah;
    vkr_list_enumerator_t* cursor = ike_conn_new_child_conn_enumerator(conn);
    ASSERT_NE(nullptr, cursor);
    std::vector<child_conn_t*> seen;
    void* item = nullptr;
    while (vkr_list_enumerator_enumerate(cursor, VKR_TRUE, &item)) {
        seen.push_back(static_cast<child_conn_t*>(item));
        if (item == ah) ike_conn_del_child_conn_enumerator_at(conn, cursor);
    }
    vkr_list_enumerator_delete(cursor);
    EXPECT_EQ((std::vector<child_conn_t*>{esp, ah, mirror}), seen);
    EXPECT_EQ(2u, ike_conn_get_child_count(conn));
    EXPECT_EQ(nullptr, esp->new_ph2);
    EXPECT_EQ(nullptr, ah->ph1);
    EXPECT_EQ(nullptr, ike_conn_find_child_conn_by_msg_id(conn, 0x88));
    child_conn_delete(ah, VKR_TRUE);

    // Closing by an inbound SPI the connection does not hold changes nothing.
    EXPECT_EQ(-1, ike_conn_close_child_conn(conn, PROTO_X_ESP, 0x302u, VKR_FALSE));
    EXPECT_EQ(2u, ike_conn_get_child_count(conn));
    // Without a host that reports SA usage, nothing was used.
    EXPECT_EQ(0u, ike_conn_query_sa(conn));
    EXPECT_EQ(nullptr, ike_conn_new_quick_mode_enumerator(conn)) << "no task waits";
    EXPECT_EQ(nullptr, ike_conn_new_child_conn_enumerator(nullptr));

    // A waiting task is taken out through its cursor (the caller frees it);
    // a cursor over the children is no cursor over the tasks.
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_cfg, nullptr, nullptr));
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_cfg, nullptr, nullptr));
    vkr_list_enumerator_t* children = ike_conn_new_child_conn_enumerator(conn);
    ASSERT_TRUE(vkr_list_enumerator_enumerate(children, VKR_TRUE, &item));
    ike_conn_del_quick_mode_enumerator_at(conn, children);
    vkr_list_enumerator_delete(children);
    EXPECT_EQ(2u, ike_conn_get_child_count(conn));
    EXPECT_EQ(2u, ike_conn_get_task_count(conn));
    vkr_list_enumerator_t* tasks = ike_conn_new_quick_mode_enumerator(conn);
    ASSERT_NE(nullptr, tasks);
    ASSERT_TRUE(vkr_list_enumerator_enumerate(tasks, VKR_TRUE, &item));
    ike_conn_del_quick_mode_enumerator_at(conn, tasks);
    quick_mode_delete(static_cast<quick_mode_t*>(item));
    vkr_list_enumerator_delete(tasks);
    EXPECT_EQ(1u, ike_conn_get_task_count(conn));
    EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
}

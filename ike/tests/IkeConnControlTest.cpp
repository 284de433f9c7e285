// One established phase-1 connection per pair of peers, and the start, stop
// and state of a named child configuration, on the connection tables and a
// configuration registry read from a file.
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/module/ike_module_internal.h"
#include "app_ike/phase1/ike_lifetime.h"
#include "ike_module.h"
#include "pal/vkr_mem.h"
#include "trace/ike_log.h"

#include "IkeConnTableFixture.h"
#include "IkeHostRecorder.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ike_conn_control_test {

identification_t* Fqdn(const char* name)
{
    // The encoding holds the characters without the terminating zero. NewConn passes the result
    // straight to the connection and does not delete it.
    return identification_new_from_encoding(ID_FQDN, vchar_new_data(name, static_cast<vkr_u32_t>(strlen(name))));
}

// Filled by position in the test tables, so a new field belongs at the end with a default, as
// peer_deleted has. The two times are ages: created 100 and established 90 mean the connection was
// made 100 seconds ago and came up 10 seconds later.
struct ConnSpec {
    uint64_t ck;
    bool initiator;
    ph1_status_e status;
    uint32_t extensions;
    uint8_t initial_contact;
    bool closing;
    uint32_t created;     // seconds before now
    uint32_t established; // seconds before now
    bool peer_deleted = false;  // the peer deleted it; its children wait for a successor
};

// The uniqueness check's lines to the host log.
std::vector<std::string> g_uniqueness_log;
void UniquenessLogCollect(int, int code, char* text)
{
    // Keeps a copy of the text and ignores other codes, so the tests can search the uniqueness
    // lines alone.
    if (code == IKE_E_IKE_CHECK_UNIQUENESS) g_uniqueness_log.push_back(text);
}

// Acquire jobs the start request made, in place of the job layer's.
std::vector<std::string> g_acquired;
// Cleared by a test to play the case where no job can be made. SetUp sets it back to true, because
// globals outlive a single test.
bool g_make_job = true;

ike_job_t* RecordAcquire(peer_cfg_t*, child_cfg_t* child)
{
    // The name is recorded before the outcome is chosen, so a request that ends without a job
    // still counts as made.
    g_acquired.push_back(child_cfg_get_name(child));
    if (!g_make_job) {
        return nullptr;
    }
    // The job's function does nothing and returns 0; only its existence matters. The caller
    // receives the public part embedded in the larger job.
    ike_common_job_t* job = ike_common_job_new([](vkr_void_t*) -> vkr_result_t { return 0; }, nullptr);
    return job != nullptr ? &job->pub_job : nullptr;
}

class IkeConnControl : public IkeConnTableFixture {
protected:
    void SetUp() override
    {
        IkeConnTableFixture::SetUp();
        ASSERT_TRUE(m_host.ok());
        ASSERT_EQ(0, child_conn_mgr_init());
        // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/ike_ctl_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        std::string path = m_dir + "/ike.cfg";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before ike_config_init reads it. It describes one gateway with two children, c1 and c2,
        // which share the local net and differ in the remote one.
        std::ofstream(path) << "isakmp-config\nname gw\nlocal-address 198.51.100.7\nremote-address 192.0.2.1\n"
                               "child-config\nname c1\nlocal-net 172.16.5.0/24\nremote-net 10.20.0.0/16\n"
                               "child-config\nname c2\nlocal-net 172.16.5.0/24\nremote-net 10.30.0.0/16\n";
        ASSERT_EQ(0, ike_config_init(path.c_str()));
        g_acquired.clear();
        g_make_job = true;
        // From here a start request calls RecordAcquire. TearDown sets the hook back to null so
        // that it does not reach into other tests.
        ike_conn_mgr_set_acquire_job_new(RecordAcquire);
    }

    void TearDown() override
    {
        ike_conn_mgr_set_acquire_job_new(nullptr);
        // The order matters. The base teardown comes first, so that connections have let go of
        // their children before the count is checked; the child table and then the registry are
        // finished after it.
        IkeConnTableFixture::TearDown();
        EXPECT_EQ(0u, child_conn_mgr_get_count());
        EXPECT_EQ(0, child_conn_mgr_final());
        ike_config_final();
        EXPECT_EQ(0, system(("rm -rf '" + m_dir + "'").c_str()));
    }

    // A connection of the pair me.example/gw.example, checked in.
    static ike_conn_id_t NewConn(const ConnSpec& s)
    {
        // This helper returns a value, and gtest's ASSERT macros need a void function, so failures
        // here are reported with EXPECT. AddChild follows the same rule.
        ike_conn_t* conn = ike_conn_mgr_checkout_new(IKEGM, s.initiator ? VKR_TRUE : VKR_FALSE);
        EXPECT_NE(nullptr, conn);
        // An initiator gets its own cookie only, as before any answer from the peer. A responder
        // knows both from the start, here ck and ck + 1.
        if (s.initiator) {
            conn->conn_id.initiator_cookie = s.ck;
        } else {
            conn->conn_id.initiator_cookie = s.ck;
            conn->conn_id.responder_cookie = s.ck + 1;
        }
        host_t* l = Host("198.51.100.7");
        host_t* r = Host("192.0.2.1");
        ike_conn_set_local_host(conn, l);
        ike_conn_set_remote_host(conn, r);
        // The hosts remain the caller's after the setters and are deleted here, while the
        // identifications below are handed over.
        host_delete(l);
        host_delete(r);
        ike_conn_set_local_id(conn, Fqdn("me.example"));
        ike_conn_set_remote_id(conn, Fqdn("gw.example"));
        vkr_u32_t now = static_cast<vkr_u32_t>(time(nullptr));
        conn->status = s.status;
        // A fixed lifetime gives the ages in ConnSpec their meaning: established 3000 seconds ago
        // leaves 600 of the 3600, established 100 seconds ago leaves 3500.
        conn->life_time = 3600;
        conn->create_time = now - s.created;
        conn->established_time = now - s.established;
        conn->extensions = s.extensions;
        conn->initial_contact_flag = s.initial_contact;
        conn->closing = s.closing ? VKR_TRUE : VKR_FALSE;
        conn->peer_deleted = s.peer_deleted ? VKR_TRUE : VKR_FALSE;
        // Copied after the cookies were overwritten and before the check-in, since the connection
        // must not be touched once it is given back. The tests reach it again by this id.
        ike_conn_id_t id = conn->conn_id;
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        return id;
    }

    // A child of that configuration with the configuration's selectors, registered.
    static child_conn_t* AddChild(const ike_conn_id_t& id, const char* name, uint32_t spi, ph2_status_e status,
                                  vkr_u8_t direction = 0)
    {
        peer_cfg_t* peer = nullptr;
        child_cfg_t* cfg = nullptr;
        // The lookup hands out a reference to the gateway and one to the child configuration. Both
        // are given back at the end, although only the child's is used.
        EXPECT_EQ(0, ike_config_get_cfg_by_child_name(name, &peer, &cfg));
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        EXPECT_NE(nullptr, conn);
        child_conn_t* child = child_conn_new(cfg, direction);
        child->proto_id = CHILD_PROTO_ESP;
        child->status = status;
        // Each child takes two SPIs, so callers must step by at least 2: 0x1002 inbound goes with
        // 0x1003 outbound.
        child->esp_spi_in = spi;
        child->esp_spi_out = spi + 1;
        // Cloned because the child needs selectors of its own while the configuration keeps its
        // list.
        child->p_local_ts = ts_clone(ts_list_first(child_cfg_get_localtss(cfg)));
        child->p_remote_ts = ts_clone(ts_list_first(child_cfg_get_remotetss(cfg)));
        // A child has to be entered twice: on its connection, where it is counted and closed, and
        // in the child table, where it is found by SPI. The returned pointer still belongs to the
        // connection.
        EXPECT_EQ(0, ike_conn_add_child_conn(conn, child));
        EXPECT_EQ(0, child_conn_mgr_add(child, conn));
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        child_cfg_delete(cfg);
        peer_cfg_delete(peer);
        return child;
    }

    // Children of the connection, -1 when it is gone.
    static int Children(const ike_conn_id_t& id)
    {
        // Other checkouts wait while a connection is held, so each helper checks it in again
        // before returning. That check-in is a real one and also closes children whose
        // configuration is marked deleted.
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        if (conn == nullptr) {
            return -1;
        }
        int n = static_cast<int>(ike_conn_get_child_count(conn));
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        return n;
    }

    // Configuration names of the connection's queued tasks, in order.
    static std::vector<std::string> Tasks(const ike_conn_id_t& id)
    {
        std::vector<std::string> names;
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        // A missing connection gives the same empty list as one without tasks. Tests that must
        // tell the two apart use Children, which returns -1.
        if (conn == nullptr) {
            return names;
        }
        // The connection may have no task list at all, so null is treated as empty.
        for (vkr_list_iter_t* it = conn->p_quick_mode_list != nullptr ? vkr_list_begin(conn->p_quick_mode_list) : nullptr;
             it != nullptr; it = vkr_list_iter_next(it)) {
            names.push_back(child_cfg_get_name(static_cast<quick_mode_t*>(it->p_data)->p_child_cfg));
        }
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        return names;
    }

    // Queues a task for that configuration with its own selectors.
    static void AddTask(const ike_conn_id_t& id, const char* name)
    {
        peer_cfg_t* peer = nullptr;
        child_cfg_t* cfg = nullptr;
        ASSERT_EQ(0, ike_config_get_cfg_by_child_name(name, &peer, &cfg));
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        ASSERT_NE(nullptr, conn);
        // The selectors are passed directly from the configuration, so it is released only after
        // the task has been queued.
        EXPECT_EQ(0, ike_conn_queue_child_task(conn, cfg, ts_list_first(child_cfg_get_localtss(cfg)),
                                               ts_list_first(child_cfg_get_remotetss(cfg))));
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        child_cfg_delete(cfg);
        peer_cfg_delete(peer);
    }

    IkeHostScope m_host;
    std::string m_dir;
};

// Given to the new connection in the rows that are to be decided by the cookies. Without this
// extension the new connection replaces the old one even with the larger cookie.
const uint32_t kOwn = IKE_EXT_TVN_IKE;

TEST_F(IkeConnControl, UniquenessKeepsOneConnectionPerPair)
{
    // Each row makes an old connection with one established c1 child, then a new one for the same
    // pair, and runs the check on the new one. With cookies 0x50 and 0x40 the smaller, new one
    // wins and takes the child (-1 and 1); with 0x50 and 0x60 the old one stays and keeps it (1
    // and 0).
    struct {
        const char* what;
        ConnSpec old_conn;
        ConnSpec new_conn;
        bool force;
        // The expected answer of the check: true tells the caller to abandon the new connection.
        bool give_up;
        // Zero differs from -1: in the renewal row the old connection hands over its child but
        // stays in the table.
        int old_children; // -1: the old connection is gone
        int new_children;
        const char* report = nullptr;  // part of the host log's uniqueness line
        // A printf format, filled in below with the new connection's log string and then its
        // cookie, so the two conversions must keep that order and those types.
        const char* traced = nullptr;  // the decision's trace, of the new log string and cookie
    } cases[] = {
        // the migration names the old and new cookies after the rekey text
        {"own product, new cookie smaller",
         {0x50, true, PH1_STATUS_RUNNING, 0, 0, false, 100, 90},
         {0x40, true, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0},
         false,
         false,
         -1,
         1,
         "50->40] 50->40)",
         "ike_conn_mgr_check_uniqueness keep new ike_conn: %s %llX"},
        // the kept and the cancelled connection each with its cookie
        {"own product, new cookie larger",
         {0x50, true, PH1_STATUS_RUNNING, 0, 0, false, 100, 90},
         {0x60, true, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0},
         false,
         true,
         1,
         0,
         " 50)，取消阶段一(",
         "ike_conn_mgr_check_uniqueness cancel new ike_conn: %s %llX"},
        {"other product replaces",
         {0x50, true, PH1_STATUS_RUNNING, 0, 0, false, 100, 90},
         {0x60, true, PH1_STATUS_RUNNING, 0, 0, false, 0, 0},
         false,
         false,
         -1,
         1},
        {"INITIAL_CONTACT deletes whatever the cookies",
         {0x50, true, PH1_STATUS_RUNNING, 0, 0, false, 100, 90},
         {0x60, false, PH1_STATUS_RUNNING, kOwn, 1, false, 0, 0},
         false,
         false,
         -1,
         0},
        {"both announced INITIAL_CONTACT in other roles",
         {0x50, true, PH1_STATUS_RUNNING, 0, 1, false, 100, 90},
         {0x60, false, PH1_STATUS_RUNNING, kOwn, 1, false, 0, 0},
         false,
         true,
         1,
         0},
        {"forced replacement",
         {0x50, true, PH1_STATUS_RUNNING, 0, 0, false, 100, 90},
         {0x60, true, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0},
         true,
         false,
         -1,
         0},
        {"a closing old connection is left alone",
         {0x50, true, PH1_STATUS_RUNNING, 0, 0, true, 100, 90},
         {0x60, true, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0},
         false,
         false,
         1,
         0},
        {"the peer renews the old one near its end",
         {0x50, true, PH1_STATUS_RUNNING, 0, 0, false, 3100, 3000},
         {0x60, false, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0},
         false,
         false,
         0,
         1,
         nullptr,
         "ike_conn_mgr_check_uniqueness rekey: 1 time: "},
        {"a responder connection early in the old one's life",
         {0x50, true, PH1_STATUS_RUNNING, 0, 0, false, 200, 100},
         {0x60, false, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0},
         false,
         true,
         1,
         0},
        // The peer deleted the old one while its successor was still in main
        // mode, and moved its own children to that successor then: the
        // successor's INITIAL_CONTACT (no phase 1 was up on the peer's side
        // when it sent message 5) takes the waiting children over, it does
        // not delete them with the old one.
        {"INITIAL_CONTACT from the successor of one the peer deleted",
         {0x50, false, PH1_STATUS_RUNNING, 0, 0, false, 100, 90, true},
         {0x60, false, PH1_STATUS_RUNNING, kOwn, 1, false, 0, 0},
         false,
         false,
         -1,
         1},
        {"a forced replacement of one the peer deleted",
         {0x50, false, PH1_STATUS_RUNNING, 0, 0, false, 100, 90, true},
         {0x60, false, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0},
         true,
         false,
         -1,
         1},
    };
    uint32_t spi = 0x1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_id_t old_id = NewConn(c.old_conn);
        // The step is applied before the call, so spi still holds this child's inbound SPI when
        // the lookup further down uses it.
        AddChild(old_id, "c1", spi += 2, PH2_STATUS_RUNNING);
        ike_conn_id_t new_id = NewConn(c.new_conn);
        ike_conn_t* fresh = ike_conn_mgr_checkout(&new_id);
        // The check runs on a connection the caller holds, so the new one is checked out here and
        // stays held until its result has been examined.
        ASSERT_NE(nullptr, fresh);
        g_uniqueness_log.clear();
        ike_log_set_callback(UniquenessLogCollect);
        // The trace keeps growing across rows. Remembering its length lets the search cover this
        // check's output alone, so a line from an earlier row cannot satisfy it.
        const size_t traced_before = Trace().size();
        char fresh_log[IKE_CONN_LOG_SIZE];
        // Taken before the check, so the expected text does not depend on what the check changes
        // in the connection.
        ike_conn_log_string(fresh, fresh_log, sizeof(fresh_log));
        // Widened to match %llX, because uint64_t is a different type on some platforms.
        const unsigned long long fresh_cookie = fresh->conn_id.initiator_cookie;
        EXPECT_EQ(c.give_up, ike_conn_mgr_check_uniqueness(fresh, c.force ? VKR_TRUE : VKR_FALSE) == VKR_TRUE);
        ike_log_set_callback(nullptr);
        {
            const std::string trace = Trace().substr(traced_before);
            char want[256];
            snprintf(want, sizeof(want), "阶段一重复性检查: NOT NULL %llX %s count: ", fresh_cookie, fresh_log);
            // This opening line is expected in every row, whatever the decision; the decision's
            // own trace is compared only where a row names one.
            EXPECT_NE(std::string::npos, trace.find(want)) << trace;
            if (c.traced != nullptr) {
                snprintf(want, sizeof(want), c.traced, fresh_log, fresh_cookie);
                EXPECT_NE(std::string::npos, trace.find(want)) << want << "\n" << trace;
            }
        }
        if (c.report != nullptr) {
            std::string lines;
            for (const std::string& line : g_uniqueness_log) lines += line + "\n";
            EXPECT_NE(std::string::npos, lines.find(c.report)) << lines;
        }
        if (!c.give_up) {
            // A connection that stays has its INITIAL_CONTACT flag cleared, including the rows
            // that set it to 1, so a later check does not see the announcement again.
            EXPECT_EQ(0, fresh->initial_contact_flag);
        }
        // Given back before the counting, because Children checks out both connections itself.
        ASSERT_EQ(0, ike_conn_mgr_checkin(fresh));
        EXPECT_EQ(c.old_children, Children(old_id));
        EXPECT_EQ(c.new_children, Children(new_id));
        if (c.new_children > 0) {
            // the moved child is reached under the surviving connection
            host_t* local = Host("198.51.100.7");
            child_conn_t* found = nullptr;
            // The lookup goes by inbound SPI and local address and returns the owning connection
            // checked out. It shows that the child table follows a move, which a count on the
            // connection alone would not.
            ike_conn_t* holder = child_conn_mgr_checkout(PROTO_X_ESP, spi, local, &found);
            host_delete(local);
            ASSERT_NE(nullptr, holder);
            EXPECT_TRUE(ike_conn_id_equals(&holder->conn_id, &new_id));
            EXPECT_EQ(0, ike_conn_mgr_checkin(holder));
        }
        // Empties the table so that the next row can use the same cookies again.
        EXPECT_EQ(0, ike_conn_mgr_flush(VKR_TRUE));
    }
}

// Two connections to one peer that complete at once on two workers each
// hold their own while checking the other: neither check may wait for ever.
TEST_F(IkeConnControl, SimultaneousUniquenessChecksBothFinish)
{
    ike_conn_id_t first = NewConn({0x40, true, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0});
    ike_conn_id_t second = NewConn({0x60, true, PH1_STATUS_RUNNING, kOwn, 0, false, 0, 0});
    // A meeting point: neither check starts until both threads have their connection checked out,
    // which forces the overlap under test.
    std::atomic<int> holding{0};
    auto check = [&holding](ike_conn_id_t id) {
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        // Counted even when the checkout failed. Otherwise the other thread would spin here
        // without end.
        holding++;
        while (holding.load() < 2) {
            std::this_thread::yield();
        }
        if (conn != nullptr) {
            (void)ike_conn_mgr_check_uniqueness(conn, VKR_FALSE);
            ike_conn_mgr_checkin(conn);
        }
        return conn != nullptr;
    };
    // The async policy forces a thread for each check. A deferred call would run only on get, one
    // after the other, and the two would never overlap.
    std::future<bool> a = std::async(std::launch::async, check, first);
    std::future<bool> b = std::async(std::launch::async, check, second);
    bool finished = a.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                    b.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!finished) {
        ADD_FAILURE() << "the two checks wait on each other";
        // Returning is no way out: the destructor of a future from std::async waits for its
        // thread, so the test would hang instead of reporting the failure.
        std::_Exit(1); // the stuck workers can never be joined
    }
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(0, ike_conn_mgr_flush(VKR_TRUE));
}

// The new connection replaces the old one and takes over what it had: an
// established child as it is, negotiations in progress as tasks to run
// again (initiator) or closed (responder), queued tasks unless the new one
// already has that child, and an unfinished rekey as its old SA plus a task.
TEST_F(IkeConnControl, MigrationCarriesNegotiationsOver)
{
    // What is set up besides the old connection's c1 child: nothing, a waiting task for c2, a
    // waiting c1 task while the new connection already has a c1 child, or a rekey whose successor
    // is still in quick mode.
    enum Extra { kNone, kOldTaskC2, kOldTaskC1NewChildC1, kUnfinishedRekey };
    struct {
        const char* what;
        bool old_initiator;
        // Together with the old role this picks the path. RECV_MSG2 becomes a c1 task when the old
        // connection was initiator and is closed when it was responder; RUNNING moves as it is.
        ph2_status_e child_status; // of the old one's c1 child
        Extra extra;
        int new_children;
        std::vector<std::string> new_tasks;
    } cases[] = {
        {"established child moves", true, PH2_STATUS_RUNNING, kNone, 1, {}},
        {"initiator negotiates its unfinished child again", true, PH2_STATUS_RECV_MSG2, kNone, 0, {"c1"}},
        {"responder closes its unfinished child", false, PH2_STATUS_RECV_MSG2, kNone, 0, {}},
        {"queued task moves", true, PH2_STATUS_RUNNING, kOldTaskC2, 1, {"c2"}},
        {"task the new one already serves is dropped", true, PH2_STATUS_RECV_MSG2, kOldTaskC1NewChildC1, 1, {}},
        // the new connection stands, so the old SA is renewed at once rather than queued
        {"unfinished rekey: the old SA moves and is negotiated again", true, PH2_STATUS_RUNNING, kUnfinishedRekey, 1,
         {}},
    };
    uint32_t spi = 0x6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_id_t old_id = NewConn({0x50, c.old_initiator, PH1_STATUS_RUNNING, 0, 0, false, 100, 90});
        // A step of 4 leaves room for the optional second child at spi + 2, whose outbound SPI is
        // spi + 3. The direction follows the old connection's role, 0 for initiator and 1 for
        // responder.
        child_conn_t* child = AddChild(old_id, "c1", spi += 4, c.child_status, c.old_initiator ? 0 : 1);
        // Made without the product extension, so the new connection replaces the old one in every
        // row although its cookie 0x60 is the larger. That keeps the table about what is carried
        // over, not about who wins.
        ike_conn_id_t new_id = NewConn({0x60, true, PH1_STATUS_RUNNING, 0, 0, false, 0, 0});
        if (c.extra == kOldTaskC2) {
            AddTask(old_id, "c2");
        } else if (c.extra == kOldTaskC1NewChildC1) {
            AddTask(old_id, "c1");
            // The old connection now has both a c1 child in progress and a c1 task. Neither may
            // become a task on the new one, which already has c1 established.
            AddChild(new_id, "c1", spi + 2, PH2_STATUS_RUNNING);
        } else if (c.extra == kUnfinishedRekey) {
            child_conn_t* successor = AddChild(old_id, "c1", spi + 2, PH2_STATUS_RECV_MSG2);
            successor->rekey = VKR_TRUE;
            // Links the pair as a rekey does: the old SA points to its successor and is marked
            // closing. Migration has to keep that running SA despite the mark and drop the
            // unfinished successor, so one child arrives.
            child->new_ph2 = successor;
            child->closing = VKR_TRUE; // being replaced
        }
        ike_conn_t* fresh = ike_conn_mgr_checkout(&new_id);
        ASSERT_NE(nullptr, fresh);
        EXPECT_FALSE(ike_conn_mgr_check_uniqueness(fresh, VKR_FALSE));
        ASSERT_EQ(0, ike_conn_mgr_checkin(fresh));
        EXPECT_EQ(-1, Children(old_id)) << "replaced";
        EXPECT_EQ(c.new_children, Children(new_id));
        EXPECT_EQ(c.new_tasks, Tasks(new_id));
        // Just the moved or already present children may remain. In the rekey row two existed
        // before, and the count of 1 shows that the successor left the child table.
        EXPECT_EQ(static_cast<vkr_u32_t>(c.new_children), child_conn_mgr_get_count()) << "closed children leave the index";
        EXPECT_EQ(0, ike_conn_mgr_flush(VKR_TRUE));
    }
}

TEST_F(IkeConnControl, StartDispatchesOnlyWhatIsNotNegotiated)
{
    // The connection carries c1 only, so c1 and c2 give the two sides of the decision.
    ike_conn_id_t id = NewConn({0x70, true, PH1_STATUS_RUNNING, 0, 0, false, 10, 5});
    AddChild(id, "c1", 0x2000, PH2_STATUS_RUNNING);
    struct {
        const char* name;
        // The same name c2 gives two results: with a job the dispatcher's refusal comes back as
        // -1, while without a job the request ends with 0. RecordAcquire is reached in both.
        bool make_job;
        int result;
        bool acquired;
    } cases[] = {
        {"c1", true, 0, false},      // already carried: nothing is started
        {"c2", true, -1, true},      // a job, refused without a running dispatcher
        {"c2", false, 0, true},      // no job could be made: the request is dropped
        {"nobody", true, -1, false}, // unknown name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_acquired.clear();
        g_make_job = c.make_job;
        EXPECT_EQ(c.result, ike_conn_mgr_start_config(c.name));
        // Comparing the whole list also catches a second request for the same child.
        EXPECT_EQ(c.acquired ? std::vector<std::string>{c.name} : std::vector<std::string>{}, g_acquired);
    }
    // A null name is refused in the same way as an unknown one.
    EXPECT_EQ(-1, ike_conn_mgr_start_config(nullptr));
}

TEST_F(IkeConnControl, StopClosesTheNamedChildrenAndEmptiedConnections)
{
    // One connection has c1 alone, the other c1 and c2, so a single stop shows both outcomes: the
    // first disappears and the second keeps its c2 child, though that is still in quick mode.
    ike_conn_id_t only_c1 = NewConn({0x80, true, PH1_STATUS_RUNNING, 0, 0, false, 10, 5});
    AddChild(only_c1, "c1", 0x3000, PH2_STATUS_RUNNING);
    ike_conn_id_t both = NewConn({0x90, true, PH1_STATUS_RUNNING, 0, 0, false, 10, 5});
    AddChild(both, "c1", 0x3010, PH2_STATUS_RUNNING);
    AddChild(both, "c2", 0x3020, PH2_STATUS_RECV_MSG2);
    ASSERT_EQ(3u, child_conn_mgr_get_count());

    // A name missing from the registry is an error. A known name without any connection returns 0,
    // as the repeated stop below shows.
    EXPECT_EQ(-1, ike_conn_mgr_stop_config("nobody", 0));
    EXPECT_EQ(-1, ike_conn_mgr_stop_config(nullptr, 0));
    EXPECT_EQ(0, ike_conn_mgr_stop_config("c1", 0));
    EXPECT_EQ(-1, Children(only_c1)) << "left without children, the connection goes";
    EXPECT_EQ(1, Children(both));
    EXPECT_EQ(1u, child_conn_mgr_get_count());
    EXPECT_EQ(0, ike_conn_mgr_stop_config("c1", 0)) << "no connection uses it any more";
    EXPECT_EQ(1, Children(both));

    // a connection whose other configuration only waits as a task stays for
    // it; a task of the stopped configuration goes with its children
    ike_conn_id_t waiting = NewConn({0xa0, true, PH1_STATUS_RUNNING, 0, 0, false, 10, 5});
    AddChild(waiting, "c1", 0x3030, PH2_STATUS_RUNNING);
    AddTask(waiting, "c1");
    AddTask(waiting, "c2");
    EXPECT_EQ(0, ike_conn_mgr_stop_config("c1", 0));
    // Zero rather than -1: the waiting c2 task alone is enough to keep a connection that has no
    // child left.
    EXPECT_EQ(0, Children(waiting));
    EXPECT_EQ(std::vector<std::string>{"c2"}, Tasks(waiting));
}

// Marks configurations of the registry deleted (or not) by name.
void MarkDeleted(const std::vector<std::string>& names, bool deleted)
{
    for (const std::string& name : names) {
        peer_cfg_t* peer = nullptr;
        child_cfg_t* cfg = nullptr;
        // A failed ASSERT leaves only this function, not the test that called it, so the caller
        // goes on with the remaining names unmarked.
        ASSERT_EQ(0, ike_config_get_cfg_by_child_name(name.c_str(), &peer, &cfg));
        // The mark reaches the children and tasks already made because they refer to the same
        // configuration object that the lookup returns.
        child_cfg_set_mark_delete(cfg, deleted ? VKR_TRUE : VKR_FALSE);
        child_cfg_delete(cfg);
        peer_cfg_delete(peer);
    }
}

TEST_F(IkeConnControl, CheckInClosesWhatBelongsToDeletedConfigurations)
{
    // The tasks and children of c1 and c2 hang on one gateway. In the fourth row the connection
    // ends with neither a child nor a task and still stays, since c2 is unmarked; it goes only
    // when both are marked.
    struct Case {
        const char* what;
        std::vector<std::string> children; // established, in order
        std::vector<std::string> tasks;
        std::vector<std::string> marked;
        int children_after; // -1: the connection is gone
        std::vector<std::string> tasks_after;
    };
    const Case cases[] = {
        {"nothing marked", {"c1", "c2"}, {}, {}, 2, {}},
        {"one child of two", {"c1", "c2"}, {}, {"c1"}, 1, {}},
        {"the child goes, the other's task stays", {"c1"}, {"c2"}, {"c1"}, 0, {"c2"}},
        {"a marked task goes, the connection stays for the other", {}, {"c1"}, {"c1"}, 0, {}},
        {"every configuration marked", {"c1", "c2"}, {"c1"}, {"c1", "c2"}, -1, {}},
    };
    uint64_t ck = 0x200;
    uint32_t spi = 0x5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own cookie, 0x210 for the first, 0x220 for the next and so on.
        ike_conn_id_t id = NewConn({ck += 0x10, true, PH1_STATUS_RUNNING, 0, 0, false, 10, 5});
        {
            peer_cfg_t* peer = nullptr;
            child_cfg_t* cfg = nullptr;
            ASSERT_EQ(0, ike_config_get_cfg_by_child_name("c1", &peer, &cfg));
            ike_conn_t* conn = ike_conn_mgr_checkout(&id);
            ASSERT_NE(nullptr, conn);
            // NewConn sets no gateway configuration, so it is attached here, looked up through c1.
            // The same gateway also owns c2.
            ike_conn_set_peer_cfg(conn, peer);
            EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
            child_cfg_delete(cfg);
            peer_cfg_delete(peer);
        }
        for (const std::string& name : c.children) {
            AddChild(id, name.c_str(), spi += 0x10, PH2_STATUS_RUNNING);
        }
        for (const std::string& name : c.tasks) {
            AddTask(id, name.c_str());
        }
        // Marked only after everything is in place, because the check-ins inside AddChild and
        // AddTask would already close marked items.
        MarkDeleted(c.marked, true);
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        ASSERT_NE(nullptr, conn);
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn)); // the step under test
        // The marks are lifted before counting, since Children and Tasks check the connection in
        // again and would repeat the closing. The registry is also shared with the rows that
        // follow.
        MarkDeleted(c.marked, false);
        EXPECT_EQ(c.children_after, Children(id));
        EXPECT_EQ(c.tasks_after, Tasks(id));
        if (c.children_after >= 0) {
            ike_conn_t* left = ike_conn_mgr_checkout(&id);
            ASSERT_NE(nullptr, left);
            // Removes what the row left, so that the child count after the loop is that of an
            // empty table.
            EXPECT_EQ(0, ike_conn_mgr_checkin_and_delete(left));
        }
    }
    EXPECT_EQ(0u, child_conn_mgr_get_count()) << "closed children leave the child table";
}

// Initiator cookies of the ids an enumerator hands out, in any order; the
// enumerator is deleted.
std::set<uint64_t> Cookies(vkr_list_enumerator_t* e)
{
    std::set<uint64_t> out;
    ike_conn_id_t* id = nullptr;
    // The cookie is copied out in each round, so the result does not depend on the ids once the
    // enumerator is deleted.
    while (e != nullptr && vkr_list_enumerator_enumerate(e, VKR_TRUE, reinterpret_cast<void**>(&id))) {
        out.insert(id->initiator_cookie);
    }
    if (e != nullptr) {
        vkr_list_enumerator_delete(e);
    }
    return out;
}

vkr_bool_t MatchRunning(ike_conn_t* conn, void*)
{
    return conn->status == PH1_STATUS_RUNNING ? VKR_TRUE : VKR_FALSE;
}

vkr_bool_t MatchCookie(ike_conn_t* conn, void* arg)
{
    // The argument points to the wanted cookie, so that variable must stay alive while the
    // enumerator is being made.
    return conn->conn_id.initiator_cookie == *static_cast<uint64_t*>(arg) ? VKR_TRUE : VKR_FALSE;
}

TEST_F(IkeConnControl, IdEnumeratorsByPhaseOneConfigurationAndByMatch)
{
    peer_cfg_t* peer = nullptr;
    child_cfg_t* cfg = nullptr;
    ASSERT_EQ(0, ike_config_get_cfg_by_child_name("c1", &peer, &cfg));
    // Obtained through the gateway configuration and not deleted by the test; the peer reference
    // held until the end keeps it usable. The other configuration is the test's own.
    ike_cfg_t* gw = peer_cfg_get_ike(peer);
    ike_cfg_t* other = ike_cfg_new();
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(nullptr, ike_conn_mgr_new_id_enumerator_by_ike_cfg(gw)) << "an empty table";
    EXPECT_EQ(nullptr, ike_conn_mgr_new_id_enumerator_by_match_func(nullptr, nullptr));

    // (cookie, state, whether it uses the gateway's configuration)
    const struct {
        uint64_t ck;
        ph1_status_e status;
        bool configured;
    } conns[] = {{0x300, PH1_STATUS_RUNNING, true}, {0x310, PH1_STATUS_RECV_MSG2, true},
                 {0x320, PH1_STATUS_RUNNING, false}, {0x330, PH1_STATUS_RECV_MSG4, false}};
    for (const auto& c : conns) {
        ike_conn_id_t id = NewConn({c.ck, true, c.status, 0, 0, false, 10, 5});
        if (c.configured) {
            ike_conn_t* conn = ike_conn_mgr_checkout(&id);
            ASSERT_NE(nullptr, conn);
            ike_conn_set_peer_cfg(conn, peer);
            EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        }
    }
    uint64_t wanted = 0x320;
    uint64_t absent = 0x999;
    // The enumerators are all made while this table is initialised, before any is read. Each
    // therefore has to hold its own result, not share one with the others.
    const struct {
        const char* what;
        vkr_list_enumerator_t* e;
        std::set<uint64_t> cookies;
    } cases[] = {
        {"the gateway's configuration", ike_conn_mgr_new_id_enumerator_by_ike_cfg(gw), {0x300, 0x310}},
        {"a configuration no connection uses", ike_conn_mgr_new_id_enumerator_by_ike_cfg(other), {}},
        {"no configuration", ike_conn_mgr_new_id_enumerator_by_ike_cfg(nullptr), {}},
        {"every connection", ike_conn_mgr_new_id_enumerator_by_match_func(nullptr, nullptr),
         {0x300, 0x310, 0x320, 0x330}},
        {"established ones", ike_conn_mgr_new_id_enumerator_by_match_func(MatchRunning, nullptr), {0x300, 0x320}},
        {"one by its cookie", ike_conn_mgr_new_id_enumerator_by_match_func(MatchCookie, &wanted), {0x320}},
        {"none matches", ike_conn_mgr_new_id_enumerator_by_match_func(MatchCookie, &absent), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Callers must be ready for null: no match gives no enumerator at all, not an empty one.
        EXPECT_EQ(c.cookies.empty(), c.e == nullptr) << "null when there is none";
        EXPECT_EQ(c.cookies, Cookies(c.e));
    }
    // the ids are copies: the connections are still there to check out
    ike_conn_id_t first = {};
    // Built by hand to show which parts suffice for an initiator: version, own cookie and role,
    // with the responder cookie left at zero as NewConn leaves it.
    first.major_version = 1;
    first.initiator_cookie = 0x300;
    first.is_initiator = VKR_TRUE;
    ike_conn_t* conn = ike_conn_mgr_checkout(&first);
    ASSERT_NE(nullptr, conn);
    // a connection this thread holds is enumerated, not waited for
    EXPECT_EQ((std::set<uint64_t>{0x300, 0x310}), Cookies(ike_conn_mgr_new_id_enumerator_by_ike_cfg(gw)));
    EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
    ike_cfg_delete(other);
    child_cfg_delete(cfg);
    peer_cfg_delete(peer);
}

TEST_F(IkeConnControl, TunnelStateFollowsBothPhases)
{
    // looked up by name through the table, as the host's status call does
    struct {
        const char* what;
        ph1_status_e ph1;
        bool rekey;
        const char* child; // null: no child
        ph2_status_e ph2;
        const char* task; // null: no queued task
        const char* asked;
        int status;
    } cases[] = {
        {"main mode", PH1_STATUS_RECV_MSG4, false, "c1", PH2_STATUS_INIT, nullptr, "c1", TUNNEL_PH1_NEGOTIATING},
        {"main mode with only the queued task", PH1_STATUS_RECV_MSG2, false, nullptr, PH2_STATUS_INIT, "c1", "c1",
         TUNNEL_PH1_NEGOTIATING},
        {"main mode for another child's task", PH1_STATUS_RECV_MSG2, false, nullptr, PH2_STATUS_INIT, "c2", "c1",
         TUNNEL_NOT_EXIST},
        {"established, the task not yet started", PH1_STATUS_RUNNING, false, nullptr, PH2_STATUS_INIT, "c1", "c1",
         TUNNEL_NOT_EXIST},
        {"rekeying counts as established", PH1_STATUS_INIT, true, "c1", PH2_STATUS_RUNNING, nullptr, "c1",
         TUNNEL_COMPLETED},
        {"quick mode", PH1_STATUS_RUNNING, false, "c1", PH2_STATUS_RECV_MSG2, nullptr, "c1", TUNNEL_PH2_NEGOTIATING},
        {"established", PH1_STATUS_RUNNING, false, "c1", PH2_STATUS_RUNNING, nullptr, "c1", TUNNEL_COMPLETED},
        {"no child of that name", PH1_STATUS_RUNNING, false, "c2", PH2_STATUS_RUNNING, nullptr, "c1",
         TUNNEL_NOT_EXIST},
        {"no child", PH1_STATUS_RUNNING, false, nullptr, PH2_STATUS_RUNNING, nullptr, "c1", TUNNEL_NOT_EXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_id_t id = NewConn({0xA0, true, c.ph1, 0, 0, false, 10, 5});
        if (c.child != nullptr) {
            AddChild(id, c.child, 0x4000, c.ph2);
        }
        if (c.task != nullptr) {
            AddTask(id, c.task);
        }
        ike_conn_t* conn = ike_conn_mgr_checkout(&id);
        ASSERT_NE(nullptr, conn);
        // ConnSpec has no rekey field, so it is set in a second checkout. In that row the phase 1
        // status is PH1_STATUS_INIT, yet the running child still makes the answer
        // TUNNEL_COMPLETED.
        conn->rekey = c.rekey ? VKR_TRUE : VKR_FALSE;
        EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
        EXPECT_EQ(c.status, ike_module_tunnel_status_by_name(c.asked));
        // All rows use cookie 0xA0 and SPI 0x4000, so the table has to be emptied between them.
        EXPECT_EQ(0, ike_conn_mgr_flush(VKR_TRUE));
    }
    // the first running child of the name decides, whatever comes before it
    ike_conn_id_t id = NewConn({0xB0, true, PH1_STATUS_RUNNING, 0, 0, false, 10, 5});
    AddChild(id, "c1", 0x5000, PH2_STATUS_RECV_MSG2);
    AddChild(id, "c1", 0x5010, PH2_STATUS_RUNNING);
    // The lookup returns the connection checked out, so it must be checked in afterwards. The
    // status function used here works on a connection the caller already holds.
    ike_conn_t* conn = ike_conn_mgr_checkout_by_child_name("c1");
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(TUNNEL_COMPLETED, ike_module_tunnel_status_of(conn, "c1"));
    EXPECT_EQ(0, ike_conn_mgr_checkin(conn));
    // The connection carries c1 only, and a name no connection carries gives null, as a null name
    // does.
    EXPECT_EQ(nullptr, ike_conn_mgr_checkout_by_child_name("c2"));
    EXPECT_EQ(nullptr, ike_conn_mgr_checkout_by_child_name(nullptr));
}

// While a child is rekeyed its running SA and the new one in quick mode sit
// side by side, in either order: the tunnel stays up for the host.
TEST_F(IkeConnControl, ARunningChildKeepsTheTunnelUpBesideANewOne)
{
    struct {
        const char* what;
        // The order in which the children are added. PH2_STATUS_INIT and PH2_STATUS_RECV_MSG2 both
        // count as quick mode, so the last row shows that the result is not always
        // TUNNEL_COMPLETED.
        ph2_status_e first, second;
        int status;
    } cases[] = {
        {"running, then a new one in quick mode", PH2_STATUS_RUNNING, PH2_STATUS_RECV_MSG2, TUNNEL_COMPLETED},
        {"a new one in quick mode, then running", PH2_STATUS_RECV_MSG2, PH2_STATUS_RUNNING, TUNNEL_COMPLETED},
        {"both in quick mode", PH2_STATUS_RECV_MSG2, PH2_STATUS_INIT, TUNNEL_PH2_NEGOTIATING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_id_t id = NewConn({0xB8, true, PH1_STATUS_RUNNING, 0, 0, false, 10, 5});
        AddChild(id, "c1", 0x5800, c.first);
        AddChild(id, "c1", 0x5810, c.second);
        EXPECT_EQ(c.status, ike_module_tunnel_status_by_name("c1"));
        EXPECT_EQ(0, ike_conn_mgr_flush(VKR_TRUE));
    }
}

// A new responder phase 1 that comes within the rekey advance of the older
// one's end, counted on the shorter lifetime of the two, renews the older one;
// earlier, or as initiator, it is a duplicate decided by the cookies.
TEST(IkeConnUniqueDecision, PeerRekeyIsJudgedOnTheShorterLifetime)
{
    // A fixed clock value: the decision is fed with times set by the test, so the result does not
    // depend on when it runs.
    const vkr_u32_t now = 1000000;
    struct {
        const char* what;
        bool new_is_initiator;
        vkr_u32_t new_life, old_life;
        // Shift 0 is the first second that counts as a renewal and -1 the last that does not, so
        // the two 3600/3600 rows pin the boundary from both sides.
        vkr_i64_t since_shift;  // from the boundary: shorter lifetime minus its advance
        ike_conn_unique_action_e action;
    } cases[] = {
        {"at the boundary", false, 3600, 3600, 0, IKE_UNIQUE_REKEY_OLD},
        {"a second before it", false, 3600, 3600, -1, IKE_UNIQUE_KEEP_OLD},
        {"the old one lives shorter", false, 86400, 3600, 0, IKE_UNIQUE_REKEY_OLD},
        {"the new one lives shorter", false, 3600, 86400, 0, IKE_UNIQUE_REKEY_OLD},
        {"as initiator", true, 3600, 3600, 0, IKE_UNIQUE_KEEP_OLD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed memory leaves the closing, peer_deleted and initial_contact_flag fields unset, so
        // none of them steers the decision.
        ike_conn_t* fresh = static_cast<ike_conn_t*>(vkr_calloc(1, sizeof(ike_conn_t)));
        ike_conn_t* old = static_cast<ike_conn_t*>(vkr_calloc(1, sizeof(ike_conn_t)));
        ASSERT_NE(nullptr, fresh);
        ASSERT_NE(nullptr, old);
        vkr_u32_t shorter = c.new_life < c.old_life ? c.new_life : c.old_life;
        // Computed with the advance function instead of a written number, so the test follows a
        // change of the advance. Lifetimes 86400 and 3600 give 3600 as the shorter, hence the same
        // value as the first row. The signed 64-bit type keeps the -1 shift from wrapping.
        vkr_i64_t since = (vkr_i64_t)shorter - calculate_rekey_max_advance(shorter) + c.since_shift;
        old->status = PH1_STATUS_RUNNING;
        old->life_time = c.old_life;
        old->established_time = now;
        old->conn_id.initiator_cookie = 0x10;
        fresh->status = PH1_STATUS_RUNNING;
        fresh->life_time = c.new_life;
        // The age that counts runs from the old connection's establishment to the new one's
        // creation, which here is exactly the computed value.
        fresh->create_time = static_cast<vkr_u32_t>(now + since);
        fresh->conn_id.is_initiator = c.new_is_initiator ? VKR_TRUE : VKR_FALSE;
        fresh->conn_id.initiator_cookie = 0x20;  // the larger cookie loses
        // Without the extension the new connection would count as another product and replace the
        // old one, and the rows that expect IKE_UNIQUE_KEEP_OLD would not hold.
        fresh->extensions = IKE_EXT_TVN_IKE;
        EXPECT_EQ(c.action, ike_conn_unique_decide(fresh, old, VKR_FALSE));
        // Plain memory that never entered a table and owns nothing, so freeing it is enough.
        vkr_free(fresh);
        vkr_free(old);
    }
}

// INITIAL_CONTACT on the new phase 1 deletes an older one that did not
// announce it, and one that did when both have the same role; an older one
// of the other role that announced it too is judged like any duplicate.
TEST(IkeConnUniqueDecision, InitialContactDeletesTheOlderOne)
{
    struct {
        const char* what;
        bool old_contact;
        // The old connection is always the initiator, so this sets the new one's role alone.
        bool same_role;
        ike_conn_unique_action_e action;
    } cases[] = {
        {"the old one did not announce it", false, true, IKE_UNIQUE_DELETE_OLD},
        {"both announced it, same role", true, true, IKE_UNIQUE_DELETE_OLD},
        {"both announced it, other roles", true, false, IKE_UNIQUE_KEEP_OLD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_t* fresh = static_cast<ike_conn_t*>(vkr_calloc(1, sizeof(ike_conn_t)));
        ike_conn_t* old = static_cast<ike_conn_t*>(vkr_calloc(1, sizeof(ike_conn_t)));
        ASSERT_NE(nullptr, fresh);
        ASSERT_NE(nullptr, old);
        old->status = PH1_STATUS_RUNNING;
        // Since the new cookie is the larger, a decision by cookies gives IKE_UNIQUE_KEEP_OLD.
        // IKE_UNIQUE_DELETE_OLD can therefore come only from the announcement.
        old->initial_contact_flag = c.old_contact ? 1 : 0;
        old->conn_id.is_initiator = VKR_TRUE;
        old->conn_id.initiator_cookie = 0x10;
        fresh->status = PH1_STATUS_RUNNING;
        fresh->initial_contact_flag = 1;
        fresh->conn_id.is_initiator = c.same_role ? VKR_TRUE : VKR_FALSE;
        fresh->conn_id.initiator_cookie = 0x20;  // the larger cookie loses
        fresh->extensions = IKE_EXT_TVN_IKE;
        EXPECT_EQ(c.action, ike_conn_unique_decide(fresh, old, VKR_FALSE));
        vkr_free(fresh);
        vkr_free(old);
    }
}

TEST_F(IkeConnControl, StatisticsCountBothPhases)
{
    ike_conn_id_t a = NewConn({0xC0, true, PH1_STATUS_RUNNING, 0, 0, false, 10, 5});
    AddChild(a, "c1", 0x6000, PH2_STATUS_RUNNING);
    AddChild(a, "c2", 0x6010, PH2_STATUS_RECV_MSG2);
    // Established but closing, and without children. It still counts in ph1_success, which
    // together with 0xC0 makes 2, and also in ph1_closing.
    NewConn({0xD0, true, PH1_STATUS_RUNNING, 0, 0, true, 10, 5});
    NewConn({0xE0, true, PH1_STATUS_RECV_MSG2, 0, 0, false, 10, 5});
    ike_conn_stats_t s;
    // The returned number is 1 although ph1_success is 2, so the two must not be used in place of
    // each other.
    EXPECT_EQ(1u, ike_conn_mgr_get_success_count(&s));
    EXPECT_EQ(2u, s.ph1_success);
    EXPECT_EQ(1u, s.ph1_not_success);
    EXPECT_EQ(1u, s.ph1_closing);
    // 0xD0 and 0xE0 both lack children, yet the value is 1, so this is not a plain count of
    // connections without any.
    EXPECT_EQ(1u, s.ph1_no_children);
    // The total is the sum of established and unfinished ones, 2 + 1; the closing and childless
    // figures overlap with these and are not added.
    EXPECT_EQ(3u, s.ph1_total);
    EXPECT_EQ(1u, s.ph2_success);
    EXPECT_EQ(1u, s.ph2_not_success);
}

} // namespace ike_conn_control_test

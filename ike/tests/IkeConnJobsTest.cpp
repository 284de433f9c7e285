// The acquire and message jobs on the connection table: references they
// take and give back, a child already waiting, priorities by exchange.
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/context/ike_worker_pool.h"
#include "app_ike/jobs/ike_conn_jobs.h"

#include "trace/ike_log.h"

#include "IkeConnTableFixture.h"
#include "IkeHostLogRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace conn_jobs_test {

class IkeConnJobs : public IkeConnTableFixture {
protected:
    void SetUp() override
    {
        IkeConnTableFixture::SetUp();
        ike_cfg_t* ike = ike_cfg_new();
        ASSERT_NE(nullptr, ike);
        ike->version = IKEGM;
        ike->local_prod_ver = PRODUCT_IKEGM_V2;
        ike->ike_prop_set_cnt = 1;
        ike->ike_prop_set[0] = {ENCR_SM4, HASH_SM3, 86400};
        crt_cfg.asym_alg = 2;  // message 1 names SM2; nothing else of the credentials is read
        strcpy(ike->p_local, "127.0.0.1");
        strcpy(ike->p_remote, "127.0.0.2");
        m_peer = peer_cfg_new_by_ike_cfg(ike);
        m_child = child_cfg_new();
        ASSERT_NE(nullptr, m_child);
        ASSERT_EQ(0, child_cfg_set_name("office", m_child));
        ASSERT_EQ(0, child_cfg_set_localtss("10.1.0.0/16", m_child));
        ASSERT_EQ(0, child_cfg_set_remotetss("10.2.0.0/16", m_child));
    }

    void TearDown() override
    {
        IkeConnTableFixture::TearDown();  // the table's connections drop their references first
        crt_cfg.asym_alg = 0;
        EXPECT_EQ(1u, peer_cfg_get_cur(m_peer));
        EXPECT_EQ(1u, child_cfg_get_cur(m_child));
        child_cfg_delete(m_child);
        peer_cfg_delete(m_peer);
    }

    // Runs one acquire job for the test's configurations and deletes it.
    vkr_result_t Acquire()
    {
        vkr_u32_t before = peer_cfg_get_cur(m_peer);
        process_acq_job_t* job = process_acq_job_new_with_cfg(m_peer, m_child);
        EXPECT_NE(nullptr, job);
        EXPECT_EQ(before + 1, peer_cfg_get_cur(m_peer)) << "the job holds its own reference";
        vkr_result_t rc = job->pub_job.p_execute(&job->pub_job);
        ike_job_delete(&job->pub_job);
        return rc;
    }

    peer_cfg_t* m_peer = nullptr;
    child_cfg_t* m_child = nullptr;
};

}  // namespace conn_jobs_test

using namespace conn_jobs_test;

// A first start makes an initiator connection waiting for message 2 with
// the child queued; a second start of the same child while that child waits
// starts nothing more.
TEST_F(IkeConnJobs, AcquireStartsOnceAndKeepsNoReference)
{
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(0, Acquire());
        EXPECT_EQ(1u, ike_conn_mgr_get_count());
        ike_conn_t* conn = ike_conn_mgr_checkout_by_config(m_peer);
        ASSERT_NE(nullptr, conn);
        EXPECT_TRUE(conn->conn_id.is_initiator);
        EXPECT_EQ(PH1_STATUS_RECV_MSG2, ike_conn_get_state(conn));
        EXPECT_EQ(1u, ike_conn_get_task_count(conn));
        EXPECT_EQ(2u, peer_cfg_get_cur(m_peer)) << "one reference, the connection's";
        EXPECT_EQ(2u, child_cfg_get_cur(m_child)) << "one reference, the task's";
        ike_conn_mgr_checkin(conn);
    }
}

// Established: the acquire of a child already waiting ends without
// queueing it again, one of another child is queued for quick mode.
TEST_F(IkeConnJobs, AcquireOnEstablishedConnection)
{
    ike_conn_t* conn = ike_conn_mgr_checkout_by_config(m_peer);
    ASSERT_NE(nullptr, conn);
    ASSERT_EQ(0, ike_conn_set_peer_cfg(conn, m_peer));
    conn->status = PH1_STATUS_RUNNING;
    traffic_selector_t* tsi = ts_list_first(child_cfg_get_localtss(m_child));
    traffic_selector_t* tsr = ts_list_first(child_cfg_get_remotetss(m_child));
    ASSERT_EQ(0, ike_conn_queue_child_task(conn, m_child, tsi, tsr));
    ike_conn_mgr_checkin(conn);
    EXPECT_EQ(0, Acquire());
    conn = ike_conn_mgr_checkout_by_config(m_peer);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(1u, ike_conn_get_task_count(conn));
    ike_conn_mgr_checkin(conn);
}

// Each job traces its check-out and check-in in its own words; an acquire
// that finds its phase 1 established tells the host the session is reused.
TEST_F(IkeConnJobs, JobsTellWhatTheyDidInTheirWords)
{
    ike_conn_t* conn = ike_conn_mgr_checkout_by_config(m_peer);
    ASSERT_NE(nullptr, conn);
    ASSERT_EQ(0, ike_conn_set_peer_cfg(conn, m_peer));
    conn->status = PH1_STATUS_RUNNING;
    char log[IKE_CONN_LOG_SIZE];
    ike_conn_log_string(conn, log, sizeof(log));
    const ike_conn_id_t id = *ike_conn_get_ike_conn_id(conn);
    ike_conn_mgr_checkin(conn);

    ike_log_set_callback(ike_host_log::Collect);
    ike_host_log::g_records.clear();
    EXPECT_EQ(0, Acquire());
    ike_log_set_callback(nullptr);
    const std::string reuse = std::string("复用阶段一协商会话: ") + log + "(127.0.0.1-127.0.0.2)";
    ASSERT_EQ(1u, ike_host_log::g_records.size());
    EXPECT_EQ(reuse, ike_host_log::g_records[0].text);
    EXPECT_EQ(static_cast<int>(IKE_E_COMMON_INFO), ike_host_log::g_records[0].code);
    EXPECT_EQ(3, ike_host_log::g_records[0].priority);

    // a resend timer of a connection with nothing to resend; one of a gone connection
    ike_conn_id_t gone = id;
    gone.initiator_cookie ^= 0x5a5a;
    for (const ike_conn_id_t* target : std::initializer_list<const ike_conn_id_t*>{&id, &gone}) {
        retransmit_job_t* job = retransmit_job_new(target, 0, 1);
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(target == &id ? 0 : -1, job->pub_job.p_execute(&job->pub_job));
        ike_job_delete(&job->pub_job);
    }
    char cookie[32];
    snprintf(cookie, sizeof(cookie), "%llX", static_cast<unsigned long long>(gone.initiator_cookie));
    const std::string trace = Trace();
    for (const std::string& line :
         {std::string("process_acquire checkout success. ") + log, std::string("process_acquire checkin. ") + log,
          std::string("retransmit checkout success: ") + log, std::string("retransmit checkin: ") + log,
          std::string("retransmit checkout error: ") + cookie}) {
        EXPECT_NE(std::string::npos, trace.find(line)) << line;
    }
}

// A message job takes the priority of its exchange; one for no connection
// ends at check-out and its message goes with the job.
TEST_F(IkeConnJobs, MessageJobPriorityAndUnknownConnection)
{
    struct {
        vkr_u8_t exchange;
        vkr_i32_t priority;
    } cases[] = {{2, IKE_JOB_PRIO_LOW}, {5, IKE_JOB_PRIO_HIGH}, {32, IKE_JOB_PRIO_MEDIUM}, {6, IKE_JOB_PRIO_MEDIUM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.exchange));
        std::string bytes = Datagram({0x1122334455667788ull, 0x99ull, 0x11, c.exchange, 7, 40});
        packet_t* p = packet_new_from_data(Host("192.0.2.1"), Host("198.51.100.7"),
                                           vchar_new_data(bytes.data(), static_cast<vkr_u32_t>(bytes.size())));
        message_t* m = message_new_from_packet(p);
        ASSERT_NE(nullptr, m);
        process_message_job_t* job = process_message_job_new(m);
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(c.priority, ike_job_get_priority(&job->pub_job));
        EXPECT_EQ(-1, job->pub_job.p_execute(&job->pub_job));
        ike_job_delete(&job->pub_job);
    }
    EXPECT_EQ(nullptr, process_message_job_new(nullptr));
    EXPECT_EQ(nullptr, process_acq_job_new_with_cfg(m_peer, nullptr));
    EXPECT_EQ(1u, peer_cfg_get_cur(m_peer)) << "a refused job takes no reference";
}

// A connection's log string begins with its phase-1 configuration's name,
// by which the host finds the gateway of a notice ("unknown" before the
// connection has a configuration); the addresses and cookie follow.
TEST_F(IkeConnJobs, LogStringLeadsWithTheConfigurationName)
{
    ASSERT_EQ(0, ike_cfg_set_name("[[127.0.0.2||]]", peer_cfg_get_ike(m_peer)));
    struct {
        const char* what;
        bool configured;
        const char* prefix;
    } cases[] = {
        {"with its configuration", true, "[[127.0.0.2||]]["},
        {"before it has one", false, "unknown["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ike_conn_t* conn = ike_conn_mgr_checkout_new(IKEGM, VKR_TRUE);
        ASSERT_NE(nullptr, conn);
        if (c.configured) {
            ASSERT_EQ(0, ike_conn_set_peer_cfg(conn, m_peer));
        }
        char log[IKE_CONN_LOG_SIZE];
        std::string text = ike_conn_log_string(conn, log, sizeof(log));
        EXPECT_EQ(0u, text.rfind(c.prefix, 0)) << text;
        conn->del_flag = 1;  // gone at check-in, with its reference
        ike_conn_mgr_checkin(conn);
    }
}

// Keep-alives and dead-peer probes are due at their time: queued behind a
// backlog of exchanges on a paused pool, they are handed out first.
TEST_F(IkeConnJobs, KeepaliveAndDpdJobsOvertakeQueuedExchanges)
{
    ike_worker_pool_t* pool = ike_worker_pool_new(reinterpret_cast<const vkr_i8_t*>("priority"));
    ASSERT_NE(nullptr, pool);
    ASSERT_EQ(0, ike_worker_pool_start(pool, 1, VKR_TRUE));
    ike_conn_id_t* id = ike_conn_id_new(1, 0x1122334455667788ull, 0x99ull, VKR_TRUE);
    ASSERT_NE(nullptr, id);
    std::vector<ike_job_t*> backlog;
    for (int i = 0; i < 3; i++) {
        process_acq_job_t* acq = process_acq_job_new_with_cfg(m_peer, m_child);
        ASSERT_NE(nullptr, acq);
        backlog.push_back(&acq->pub_job);
        ASSERT_EQ(0, ike_worker_pool_queue_job(pool, &acq->pub_job));
    }
    send_keepalive_job_t* keepalive = send_keepalive_job_new(id);
    send_dpd_job_t* dpd = send_dpd_job_new(id, IKE_DPD_R_U_THERE, 7);
    ASSERT_NE(nullptr, keepalive);
    ASSERT_NE(nullptr, dpd);
    ASSERT_EQ(0, ike_worker_pool_queue_job(pool, &keepalive->pub_job));
    ASSERT_EQ(0, ike_worker_pool_queue_job(pool, &dpd->pub_job));

    std::vector<ike_job_t*> handed;
    vkr_mutex_take(pool->p_mutex, -1);
    for (ike_job_t* job; (job = ike_worker_pool_get_job(pool)) != nullptr;) handed.push_back(job);
    vkr_mutex_give(pool->p_mutex);
    std::vector<ike_job_t*> expected{&keepalive->pub_job, &dpd->pub_job};
    expected.insert(expected.end(), backlog.begin(), backlog.end());
    EXPECT_EQ(expected, handed);

    for (ike_job_t* job : handed) ike_job_delete(job);
    EXPECT_EQ(0, ike_worker_pool_stop(pool));
    ike_worker_pool_delete(pool);
    ike_conn_id_delete(id);
}

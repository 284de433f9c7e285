// The worker pool with real threads: priority order, pause, resize, stop,
// refused jobs, the health check and the parallel crypto benchmark on it.
#include "app_ike/context/ike_worker_pool.h"
#include "app_ike/crypto/selftest/test_crypto.h"
#include "pal/vkr_thread.h"

#include "IkeCryptoFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kPoolProbeLimit = std::chrono::seconds(10);

// What the jobs of one case did; a job whose id is `hold` or above waits for the gate.
struct PoolProbe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> ran;
    int deleted = 0;
    int hold = INT_MAX;
    int held = 0;
    bool open = false;
    ike_worker_pool_t* queue_into = nullptr;

    // Waits until the predicate holds; false after the limit.
    template <class Pred>
    bool WaitFor(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kPoolProbeLimit, pred);
    }
    void OpenGate()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

struct PoolProbeJob {
    ike_job_t pub;
    int priority;
    int id;
    PoolProbe* probe;
};

PoolProbeJob* NewPoolProbeJob(PoolProbe* probe, int id, int priority);

vkr_result_t PoolProbeExecute(ike_job_t* job)
{
    auto* self = reinterpret_cast<PoolProbeJob*>(job);
    PoolProbe* probe = self->probe;
    std::unique_lock<std::mutex> lock(probe->m);
    probe->ran.push_back(self->id);
    probe->cv.notify_all();
    if (self->id >= probe->hold) {
        probe->held++;
        probe->cv.notify_all();
        probe->cv.wait_for(lock, kPoolProbeLimit, [probe] { return probe->open; });
    }
    ike_worker_pool_t* into = probe->queue_into;
    lock.unlock();
    // a job may queue further work: the pool's mutex is not held here
    if (into != nullptr && self->id < 100) {
        PoolProbeJob* next = NewPoolProbeJob(probe, self->id + 100, IKE_JOB_PRIO_LOW);
        if (ike_worker_pool_queue_job(into, &next->pub) != 0) {
            delete next;
        }
    }
    return 0;
}

void PoolProbeDelete(ike_job_t* job)
{
    auto* self = reinterpret_cast<PoolProbeJob*>(job);
    {
        std::lock_guard<std::mutex> lock(self->probe->m);
        self->probe->deleted++;
        self->probe->cv.notify_all();
    }
    delete self;
}

vkr_i32_t PoolProbePriority(ike_job_t* job)
{
    return reinterpret_cast<PoolProbeJob*>(job)->priority;
}

PoolProbeJob* NewPoolProbeJob(PoolProbe* probe, int id, int priority)
{
    auto* job = new PoolProbeJob;
    job->pub.p_execute = PoolProbeExecute;
    job->pub.p_delete = PoolProbeDelete;
    job->pub.p_get_priority = PoolProbePriority;
    job->priority = priority;
    job->id = id;
    job->probe = probe;
    return job;
}

class IkeWorkerPool : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vkr_thread_init());
        m_pool = ike_worker_pool_new("test");
        ASSERT_NE(nullptr, m_pool);
    }
    void TearDown() override
    {
        m_probe.OpenGate();
        EXPECT_EQ(0, ike_worker_pool_stop(m_pool));
        ike_worker_pool_delete(m_pool);
        vkr_thread_final();
    }

    void Queue(int id, int priority)
    {
        PoolProbeJob* job = NewPoolProbeJob(&m_probe, id, priority);
        ASSERT_EQ(0, ike_worker_pool_queue_job(m_pool, &job->pub)) << "job " << id;
    }

    std::vector<int> QueuedPerPriority()
    {
        std::vector<int> n;
        vkr_mutex_take(m_pool->p_mutex, -1);
        for (vkr_list_t* list : m_pool->pp_job_lists) {
            n.push_back(vkr_list_len(list));
        }
        vkr_mutex_give(m_pool->p_mutex);
        return n;
    }

    std::pair<int, int> Workers()
    {
        vkr_mutex_take(m_pool->p_mutex, -1);
        std::pair<int, int> n(m_pool->total_threads, vkr_list_len(m_pool->p_workers));
        vkr_mutex_give(m_pool->p_mutex);
        return n;
    }

    ike_worker_pool_t* m_pool = nullptr;
    PoolProbe m_probe;
};

// Queued while paused so that the order of taking is the pool's choice alone.
TEST_F(IkeWorkerPool, MostUrgentFirstThenQueueOrder)
{
    ASSERT_EQ(0, ike_worker_pool_start(m_pool, 1, VKR_TRUE));
    for (int i = 0; i < 10; i++) {
        Queue(20 + i, IKE_JOB_PRIO_LOW);
    }
    Queue(10, IKE_JOB_PRIO_MEDIUM);
    Queue(1, IKE_JOB_PRIO_HIGH);
    Queue(11, IKE_JOB_PRIO_MEDIUM);
    // paused workers wake up and leave the jobs where they are
    ASSERT_EQ(0, ike_worker_pool_health_check(m_pool));
    EXPECT_EQ((std::vector<int>{1, 2, 10}), QueuedPerPriority());
    ASSERT_EQ(0, ike_worker_pool_resume(m_pool));
    ASSERT_EQ(0, ike_worker_pool_health_check(m_pool));
    ASSERT_TRUE(m_probe.WaitFor([this] { return m_probe.deleted == 13; }))
        << "queued jobs did not all end within the limit";
    std::vector<int> want = {1, 10, 11};
    for (int i = 0; i < 10; i++) {
        want.push_back(20 + i);
    }
    EXPECT_EQ(want, m_probe.ran);
}

// Four idle workers: a HIGH job queued behind ten LOW ones overtakes every
// LOW job still waiting. The LOW jobs hold their worker, so once all four are
// held exactly the first four LOW jobs and the HIGH one have run.
TEST_F(IkeWorkerPool, HighJobOvertakesWaitingLowJobs)
{
    ASSERT_EQ(0, ike_worker_pool_start(m_pool, 4, VKR_TRUE));
    m_probe.hold = 20;
    for (int i = 0; i < 10; i++) {
        Queue(20 + i, IKE_JOB_PRIO_LOW);
    }
    Queue(1, IKE_JOB_PRIO_HIGH);
    ASSERT_EQ(0, ike_worker_pool_resume(m_pool));
    ASSERT_EQ(0, ike_worker_pool_health_check(m_pool));
    ASSERT_TRUE(m_probe.WaitFor([this] { return m_probe.held == 4; })) << "four workers did not take a LOW job";
    {
        std::lock_guard<std::mutex> lock(m_probe.m);
        std::vector<int> ran = m_probe.ran;
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ((std::vector<int>{1, 20, 21, 22, 23}), ran);
    }
    m_probe.OpenGate();
    ASSERT_TRUE(m_probe.WaitFor([this] { return m_probe.deleted == 11; })) << "jobs did not all end";
}

TEST_F(IkeWorkerPool, ShrinkWaitsForBusyWorkersAndGrowAddsWorkers)
{
    ASSERT_EQ(0, ike_worker_pool_start(m_pool, 4, VKR_FALSE));
    EXPECT_EQ(std::make_pair(4, 4), Workers());
    m_probe.hold = 7;
    Queue(7, IKE_JOB_PRIO_HIGH);
    Queue(7, IKE_JOB_PRIO_HIGH);
    ASSERT_TRUE(m_probe.WaitFor([this] { return m_probe.held == 2; })) << "the two jobs did not start";
    auto shrink = std::async(std::launch::async, [this] { return ike_worker_pool_start(m_pool, 1, VKR_FALSE); });
    // idle workers end at once, the busy ones only after their job
    EXPECT_EQ(std::future_status::timeout, shrink.wait_for(std::chrono::milliseconds(200)))
        << "shrinking returned while two workers were still in their jobs";
    m_probe.OpenGate();
    ASSERT_EQ(std::future_status::ready, shrink.wait_for(kPoolProbeLimit)) << "shrinking did not end";
    EXPECT_EQ(0, shrink.get());
    EXPECT_EQ(std::make_pair(1, 1), Workers());
    // the worker that stays may still be finishing its job
    EXPECT_TRUE(m_probe.WaitFor([this] { return m_probe.deleted == 2; })) << "the held jobs did not end";
    // the same count changes nothing; a larger one starts the missing workers
    EXPECT_EQ(0, ike_worker_pool_start(m_pool, 1, VKR_FALSE));
    EXPECT_EQ(std::make_pair(1, 1), Workers());
    EXPECT_EQ(0, ike_worker_pool_start(m_pool, 3, VKR_FALSE));
    EXPECT_EQ(std::make_pair(3, 3), Workers());
}

TEST_F(IkeWorkerPool, JobsMayQueueFurtherJobs)
{
    ASSERT_EQ(0, ike_worker_pool_start(m_pool, 2, VKR_FALSE));
    m_probe.queue_into = m_pool;
    for (int i = 0; i < 5; i++) {
        Queue(i, IKE_JOB_PRIO_MEDIUM);
    }
    ASSERT_TRUE(m_probe.WaitFor([this] { return m_probe.deleted == 10; })) << "follow-up jobs did not all end";
}

// Refused jobs stay with the caller: the pool neither runs nor deletes them.
TEST_F(IkeWorkerPool, RefusedJobsStayWithTheCaller)
{
    PoolProbeJob* job = NewPoolProbeJob(&m_probe, 1, IKE_JOB_PRIO_HIGH);
    struct {
        const char* what;
        ike_worker_pool_t* pool;
        ike_job_t* job;
        int priority;
        bool started;
    } cases[] = {
        {"stopped pool", m_pool, &job->pub, IKE_JOB_PRIO_HIGH, false},
        {"priority 3", m_pool, &job->pub, IKE_JOB_PRIO_MAX, true},
        {"priority -1", m_pool, &job->pub, -1, true},
        {"null pool", nullptr, &job->pub, IKE_JOB_PRIO_HIGH, true},
        {"null job", m_pool, nullptr, IKE_JOB_PRIO_HIGH, true},
    };
    for (const auto& c : cases) {
        if (c.started) {
            ASSERT_EQ(0, ike_worker_pool_start(m_pool, 1, VKR_FALSE));
        }
        job->priority = c.priority;
        EXPECT_EQ(-1, ike_worker_pool_queue_job(c.pool, c.job)) << c.what;
        ASSERT_EQ(0, ike_worker_pool_stop(m_pool));
        EXPECT_EQ(0, m_probe.deleted) << c.what;
        EXPECT_TRUE(m_probe.ran.empty()) << c.what;
    }
    // and after a stop the pool refuses again
    job->priority = IKE_JOB_PRIO_HIGH;
    EXPECT_EQ(-1, ike_worker_pool_queue_job(m_pool, &job->pub));
    EXPECT_EQ(0, m_probe.deleted);
    delete job;
    EXPECT_EQ(-1, ike_worker_pool_start(nullptr, 1, VKR_FALSE));
    EXPECT_EQ(-1, ike_worker_pool_start(m_pool, -1, VKR_FALSE));
    EXPECT_EQ(-1, ike_worker_pool_stop(nullptr));
    EXPECT_EQ(-1, ike_worker_pool_pause(nullptr));
    EXPECT_EQ(-1, ike_worker_pool_health_check(nullptr));
}

TEST_F(IkeWorkerPool, StopDeletesQueuedJobsWithoutRunningThem)
{
    ASSERT_EQ(0, ike_worker_pool_start(m_pool, 2, VKR_TRUE));
    for (int i = 0; i < 3; i++) {
        Queue(i, i);
    }
    ASSERT_EQ(0, ike_worker_pool_stop(m_pool));
    EXPECT_EQ(3, m_probe.deleted);
    EXPECT_TRUE(m_probe.ran.empty());
    EXPECT_EQ(std::make_pair(0, 0), Workers());
    EXPECT_EQ((std::vector<int>{0, 0, 0}), QueuedPerPriority());
}

class IkeWorkerPoolTrace : public IkeTraceFixture {};

// A worker that stays inside one job from one check to the next is reported.
TEST_F(IkeWorkerPoolTrace, HealthCheckNamesAStuckWorker)
{
    std::string trace = UseFile();
    ike_debug_set_debug_level(LEVEL_INFO);
    ASSERT_EQ(0, vkr_thread_init());
    ike_worker_pool_t* pool = ike_worker_pool_new("health");
    ASSERT_NE(nullptr, pool);
    ASSERT_EQ(0, ike_worker_pool_start(pool, 2, VKR_FALSE));
    PoolProbe probe;
    probe.hold = 5;
    PoolProbeJob* job = NewPoolProbeJob(&probe, 5, IKE_JOB_PRIO_LOW);
    ASSERT_EQ(0, ike_worker_pool_queue_job(pool, &job->pub));
    ASSERT_TRUE(probe.WaitFor([&probe] { return probe.held == 1; })) << "the job did not start";
    // workers mark themselves when they look for work; a new thread may not have yet
    auto wait_marked = [pool](int want) {
        for (auto end = std::chrono::steady_clock::now() + kPoolProbeLimit; std::chrono::steady_clock::now() < end;) {
            int marked = 0;
            vkr_mutex_take(pool->p_mutex, -1);
            for (vkr_list_iter_t* n = vkr_list_begin(pool->p_workers); n != nullptr; n = vkr_list_iter_next(n)) {
                marked += static_cast<ike_worker_t*>(n->p_data)->health_flag ? 1 : 0;
            }
            vkr_mutex_give(pool->p_mutex);
            if (marked == want) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    };
    ASSERT_TRUE(wait_marked(2)) << "the workers did not start within the limit";
    ASSERT_EQ(0, ike_worker_pool_health_check(pool));
    // the idle worker wakes from the check's broadcast and marks itself
    ASSERT_TRUE(wait_marked(1)) << "the idle worker did not wake within the limit";
    ASSERT_EQ(0, ike_worker_pool_health_check(pool));
    probe.OpenGate();
    ASSERT_EQ(0, ike_worker_pool_stop(pool));
    ike_worker_pool_delete(pool);
    vkr_thread_final();
    std::string text = Read(trace);
    EXPECT_NE(std::string::npos, text.find("pool[health] worker total: 2 dead: 0")) << text;
    EXPECT_NE(std::string::npos, text.find("maybe dead now")) << text;
    EXPECT_NE(std::string::npos, text.find("pool[health] worker total: 2 dead: 1")) << text;
    EXPECT_NE(std::string::npos, text.find("pool[health] worker job high: 0 medium: 0 low: 0")) << text;
}

using IkeParallelCrypto = IkeCryptoFixture;

size_t CountOf(const std::string& text, const std::string& what, size_t end)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos && at < end; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// The closing banner comes only after all four workers finished their run.
TEST_F(IkeParallelCrypto, ClosingBannerFollowsAllFourRuns)
{
    ASSERT_EQ(0, vkr_thread_init());
    multithread_crypto_test();
    vkr_thread_final();
    std::string text = Trace();
    size_t open = text.find("测试多线程加密 ");
    size_t close = text.find("测试多线程加密结束");
    ASSERT_NE(std::string::npos, open) << text;
    ASSERT_NE(std::string::npos, close) << text;
    for (const char* banner : {"测试SM2加密解密性能", "测试SM2签名验签性能", "测试SM4对称加密的性能", "测试SM4对称解密的性能",
                               "测试HMAC_SM3的性能", "测试随机数的性能", "测试HASH_SM3的性能"}) {
        EXPECT_EQ(4u, CountOf(text, banner, close)) << banner;
        EXPECT_EQ(4u, CountOf(text, banner, std::string::npos)) << banner;
    }
    // the last measurement of each run is traced before the closing banner too
    EXPECT_EQ(4u, CountOf(text, "hash_sm3 speed in 5000: ", close)) << text;
    EXPECT_EQ(std::string::npos, text.find("vkr_recv error")) << text;
}

}  // namespace

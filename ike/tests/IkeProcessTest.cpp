// The process runtime with real threads: jobs now and after a time-out, the
// command bytes of both loops, a full time-out pair, the acquire throttle and
// start-up failures torn down again.
#include "app_ike/context/ike_process.h"
#include "event/vkr_event.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_thread.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ike_process_test {

// Drives the process runtime with real threads and watches it through probe jobs that note when
// they run and when they are deleted. Immediate jobs go to the worker pool; delayed and acquire
// jobs are put in a list and announced by a command byte on the time-out pair. Tests that call
// StartLoops see the whole path, while those that only initialise the runtime leave the bytes and
// lists in place to be inspected. The loops must end before the runtime is torn down, and the
// runtime before the event and thread libraries. The limit turns a hang into a failure.
constexpr auto kLimit = std::chrono::seconds(10);

// What the jobs of one case did.
struct Record {
    // Guards ran and deleted, which worker threads change while the test thread waits for them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, std::thread::id>> ran;
    int deleted = 0;

    template <class Pred>
    bool WaitFor(Pred pred)
    {
        // The predicate runs with the lock held, so it may read the counters directly but must not
        // call RanCount, which would lock the same mutex again. The result is false if the
        // condition still fails after the limit.
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kLimit, pred);
    }
    size_t RanCount()
    {
        std::lock_guard<std::mutex> lock(m);
        return ran.size();
    }
};

struct ProbeJob {
    // Must stay the first member: the runtime is given only the address of pub, and the callbacks
    // cast it back to the whole ProbeJob.
    ike_job_t pub;
    int id;
    Record* rec;
};

vkr_result_t ProbeExecute(ike_job_t* job)
{
    auto* self = reinterpret_cast<ProbeJob*>(job);
    std::lock_guard<std::mutex> lock(self->rec->m);
    // Running a job does not free it. Deletion is counted separately, so a test can tell a job
    // that ran from one that was only freed.
    self->rec->ran.emplace_back(self->id, std::this_thread::get_id());
    self->rec->cv.notify_all();
    return 0;
}

void ProbeDelete(ike_job_t* job)
{
    auto* self = reinterpret_cast<ProbeJob*>(job);
    {
        std::lock_guard<std::mutex> lock(self->rec->m);
        self->rec->deleted++;
        // Notified with the lock held, so a waiting test cannot return and destroy the Record on
        // its stack before this call is done.
        self->rec->cv.notify_all();
    }
    // The Record may already be gone once the lock is released, so only the job itself is touched
    // here.
    delete self;
}

vkr_i32_t ProbePriority(ike_job_t*)
{
    // Every probe has the same priority, so the order seen in a test does not come from
    // priorities.
    return IKE_JOB_PRIO_MEDIUM;
}

ike_job_t* NewProbe(Record* rec, int id)
{
    // A dispatch that returns 0 takes the job over. After a refusal the caller still owns it and
    // must delete it or offer it again.
    auto* job = new ProbeJob{{ProbeExecute, ProbeDelete, ProbePriority}, id, rec};
    return &job->pub;
}

int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    // The count includes the two dot entries and the descriptor of the directory itself. That
    // surplus is the same each time, so only the difference between two counts has a meaning.
    while (d != nullptr && readdir(d) != nullptr) {
        n++;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

// Bytes waiting on end 0 of a pair, read out.
std::vector<unsigned char> DrainPair(vkr_socket_t fd)
{
    std::vector<unsigned char> bytes;
    unsigned char buf[4096];
    for (;;) {
        // Never blocks: an empty socket, a closed peer and an error all end the read. It is used
        // only where no loop is running, since a running time-out loop would compete for the same
        // bytes.
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
}

class IkeProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vkr_thread_init());
        ASSERT_EQ(0, vkr_event_init_ex(VKR_FALSE));
        // Counted after the thread and event libraries are up, so descriptors they hold belong to
        // the baseline. TearDown therefore counts again before it shuts them down.
        m_fds_before = OpenDescriptors();
    }
    void TearDown() override
    {
        // Does nothing if the test has already stopped its loops. The runtime's final call below
        // must likewise bear being repeated, as several tests have made it themselves.
        StopLoops(VKR_FALSE);
        ike_process_runtime_final();
        EXPECT_EQ(m_fds_before, OpenDescriptors()) << "every pair closed";
        vkr_event_final();
        vkr_thread_final();
    }

    // The runtime with the module thread running its loops.
    void StartLoops()
    {
        ASSERT_EQ(0, ike_process_runtime_init(&m_proc));
        // The loop takes no argument and works on the m_proc bound by the init call above, so
        // m_proc must stay in place until the loops have ended.
        m_loop = std::async(std::launch::async, [] { return ike_process_loop(); });
        // the pool refuses jobs until the module thread has started it
        Record warm;
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        ike_job_t* probe = NewProbe(&warm, 0);
        // The same probe is offered again after each refusal, because a refused job is still the
        // caller's.
        while (ike_process_dispatch_job(probe, nullptr) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pool never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Waits for the deletion and not just the run, since the probe points at warm, which ends
        // with this function.
        ASSERT_TRUE(warm.WaitFor([&] { return warm.deleted == 1; }));
    }
    // Ends both loops; the module thread's result.
    int StopLoops(vkr_bool_t graceful)
    {
        // The future is invalid before StartLoops and again after get(), which makes a second call
        // harmless.
        if (!m_loop.valid()) {
            return 0;
        }
        ike_process_notify_quit(graceful);
        // The wait has a limit, while get() alone would block for as long as the loops run.
        if (m_loop.wait_for(kLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the loops did not end";
            return -1;
        }
        return m_loop.get();
    }

    ike_process_t m_proc{};
    std::future<int> m_loop;
    int m_fds_before = 0;
};

TEST_F(IkeProcessTest, JobsWithoutTimeoutRunOnAWorker)
{
    StartLoops();
    Record rec;
    vkr_timeval_t zero = {0, 0};
    // No time-out and 0/0 both mean now. The order of the two jobs is left unchecked.
    vkr_timeval_t* cases[] = {nullptr, &zero};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, ike_process_dispatch_job(NewProbe(&rec, i), cases[i]));
    }
    ASSERT_TRUE(rec.WaitFor([&] { return rec.deleted == 2; }));
    ASSERT_EQ(2u, rec.ran.size());
    for (auto& r : rec.ran) {
        // A different thread id shows that the dispatcher did not run the job itself.
        EXPECT_NE(std::this_thread::get_id(), r.second);
    }
    EXPECT_EQ(0, StopLoops(VKR_FALSE));
}

TEST_F(IkeProcessTest, DelayedJobRunsAfterLaterImmediateOne)
{
    StartLoops();
    Record rec;
    // Sent first but due in a second, so it must be overtaken by the job dispatched next.
    ASSERT_EQ(0, ike_process_dispatch_timeout_job(NewProbe(&rec, 1), 1));
    ASSERT_EQ(0, ike_process_dispatch_job(NewProbe(&rec, 2), nullptr));
    ASSERT_TRUE(rec.WaitFor([&] { return rec.deleted == 2; }));
    ASSERT_EQ(2u, rec.ran.size());
    EXPECT_EQ(2, rec.ran[0].first) << "the delayed job waits for its timer";
    EXPECT_EQ(1, rec.ran[1].first);
    EXPECT_NE(std::this_thread::get_id(), rec.ran[1].second);
    EXPECT_EQ(0, StopLoops(VKR_FALSE));
}

TEST_F(IkeProcessTest, ShutDownDeletesPendingDelayedJobsUnrun)
{
    StartLoops();
    Record rec;
    for (int i = 0; i < 3; i++) {
        // 60 seconds is well beyond the 10-second limit, so these timers cannot fire during the
        // test.
        ASSERT_EQ(0, ike_process_dispatch_timeout_job(NewProbe(&rec, i), 60));
    }
    // a job sent after them runs, so the time-out loop has armed the three
    ASSERT_EQ(0, ike_process_dispatch_timeout_job(NewProbe(&rec, 9), 0));
    ASSERT_TRUE(rec.WaitFor([&] { return rec.deleted == 1; }));
    EXPECT_EQ(0, StopLoops(VKR_TRUE));
    EXPECT_EQ(1, rec.deleted) << "the pending jobs outlive the loops";
    // Called here and not left to TearDown, because deleting the pending jobs writes to rec, which
    // lives on this test's stack. The one job that ran and the three pending ones make 4.
    ike_process_runtime_final();
    EXPECT_EQ(4, rec.deleted);
    EXPECT_EQ(1u, rec.ran.size()) << "the pending jobs never ran";
}

TEST_F(IkeProcessTest, QuitCommandsEndBothLoops)
{
    struct {
        vkr_bool_t graceful;
        bool unknown_first;
    } cases[] = {{VKR_TRUE, false}, {VKR_FALSE, false}, {VKR_FALSE, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "graceful " << c.graceful << " unknown byte " << c.unknown_first);
        // Each round starts from an empty struct, so nothing of the previous runtime, its graceful
        // flag included, carries over.
        m_proc = ike_process_t{};
        StartLoops();
        if (c.unknown_first) {
            unsigned char junk = 9;
            // End 1 of a pair is the sending side and the loops read end 0, so this reaches them
            // just as a real command would.
            ASSERT_EQ(1, send(m_proc.main_notify_pair[1], &junk, 1, MSG_NOSIGNAL));
            ASSERT_EQ(1, send(m_proc.timeout_notify_pair[1], &junk, 1, MSG_NOSIGNAL));
            Record rec;
            // This job shows that the time-out loop survived the byte. The main loop is checked by
            // the quit command that follows.
            ASSERT_EQ(0, ike_process_dispatch_timeout_job(NewProbe(&rec, 1), 0));
            ASSERT_TRUE(rec.WaitFor([&] { return rec.deleted == 1; })) << "the loops go on after an unknown byte";
        }
        EXPECT_EQ(0, StopLoops(c.graceful));
        EXPECT_EQ(c.graceful, m_proc.graceful);
        ike_process_runtime_final();
    }
}

// Started with signal handling, the library ends both loops on SIGINT and
// SIGTERM (flushing at shut-down) and on SIGQUIT (without).
TEST_F(IkeProcessTest, HandledSignalsEndBothLoops)
{
    struct {
        int sig;
        vkr_bool_t graceful;
    } cases[] = {{SIGTERM, VKR_TRUE}, {SIGINT, VKR_TRUE}, {SIGQUIT, VKR_FALSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        m_proc = ike_process_t{};
        // Set before StartLoops, so that the runtime sees it when it starts.
        m_proc.handle_signal = VKR_TRUE;
        StartLoops();
        // Raised only once the loops are up: without a handler the default action of these signals
        // would end the test program.
        ASSERT_EQ(0, raise(c.sig));
        ASSERT_EQ(std::future_status::ready, m_loop.wait_for(kLimit)) << "the signal ended the loops";
        // No quit command is sent, so the signal alone ended the loops. get() also empties the
        // future, and TearDown then has nothing to stop.
        EXPECT_EQ(0, m_loop.get());
        EXPECT_EQ(c.graceful, m_proc.graceful);
        ike_process_runtime_final();
    }
}

// SIGUSR1 asks for the connection statistics: a worker writes them to the
// trace, and the loops go on.
TEST_F(IkeProcessTest, UserSignalWritesTheStatisticsAndTheLoopsGoOn)
{
    char tmpl[] = "/tmp/ike_proc_trace_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/trace.log";
    vkr_i32_t level = ike_debug_get_debug_level();
    ike_debug_enable_debug(VKR_TRUE);
    ike_debug_enable_module(MODULE_ALL, VKR_TRUE);
    ike_debug_set_debug_level(LEVEL_INFO);
    ASSERT_EQ(0, ike_debug_register(DEST_FILE, ike_debug_dest_param_new(DEST_FILE, path.c_str())));
    auto statistics_written = [&] {
        // The file is opened anew on each call, so text added since the last look is found. The
        // string sought is the heading for the phase-one statistics.
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("阶段一统计信息") != std::string::npos;
    };
    m_proc.handle_signal = VKR_TRUE;
    StartLoops();
    // Shows that start-up does not write the heading, so a later find can be put down to the
    // signal.
    EXPECT_FALSE(statistics_written());
    ASSERT_EQ(0, raise(SIGUSR1));
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!statistics_written() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(statistics_written());
    // A wait of zero only asks for the state: timeout means that the module thread has not
    // returned.
    EXPECT_EQ(std::future_status::timeout, m_loop.wait_for(std::chrono::seconds(0))) << "the loops still run";
    EXPECT_EQ(0, StopLoops(VKR_FALSE));
    ike_process_runtime_final();
    // The trace lets go of the file before its directory is removed, and the former level is put
    // back for later tests.
    ike_debug_unregister(DEST_FILE);
    ike_debug_set_debug_level(level);
    EXPECT_EQ(0, system((std::string("rm -rf '") + tmpl + "'").c_str()));
}

TEST_F(IkeProcessTest, FullTimeoutPairMakesTheDispatcherWait)
{
    // Only the runtime is initialised. With no loop reading end 0, the pair can be filled and
    // stays full.
    ASSERT_EQ(0, ike_process_runtime_init(&m_proc));
    unsigned char filler[4096] = {};
    size_t filled = 0;
    for (;;) {
        // Sends without blocking until the socket takes no more, and counts what was really
        // accepted, as a send may be partial.
        ssize_t n = send(m_proc.timeout_notify_pair[1], filler, sizeof(filler), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        filled += (size_t)n;
    }
    ASSERT_GT(filled, 0u);
    Record rec;
    auto dispatched =
        std::async(std::launch::async, [&] { return ike_process_dispatch_timeout_job(NewProbe(&rec, 1), 5); });
    // while no byte fits, the queue holds nothing for long: the dispatcher
    // takes its item back before every wait
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ASSERT_EQ(std::future_status::timeout, dispatched.wait_for(std::chrono::seconds(0)));
    }
    // read the filler back; the dispatcher's byte may follow it at any time
    std::vector<unsigned char> bytes;
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    // The target is one byte more than the filler. The deadline ends the loop if the command byte
    // never comes.
    while (bytes.size() < filled + 1 && std::chrono::steady_clock::now() < deadline) {
        std::vector<unsigned char> more = DrainPair(m_proc.timeout_notify_pair[0]);
        bytes.insert(bytes.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(std::future_status::ready, dispatched.wait_for(kLimit));
    EXPECT_EQ(0, dispatched.get());
    // Read once more after the dispatcher has returned, so a surplus command byte would break the
    // count below.
    std::vector<unsigned char> rest = DrainPair(m_proc.timeout_notify_pair[0]);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    ASSERT_EQ(filled + 1, bytes.size()) << "one command byte for the one item";
    EXPECT_EQ(IKE_PROCESS_CMD_JOB, bytes.back());
    EXPECT_EQ(1, m_proc.p_notify_queue->count);
    ike_process_runtime_final();
    EXPECT_EQ(1, rec.deleted) << "the unarmed job is freed at shut-down";
    EXPECT_EQ(0u, rec.ran.size());
}

// Any time-out other than none or 0/0 goes through the time-out loop, also
// one under a second: one item and one command byte, and the job is freed
// unrun at shut-down.
TEST_F(IkeProcessTest, SubSecondTimeoutWaitsForTheTimeoutLoop)
{
    ASSERT_EQ(0, ike_process_runtime_init(&m_proc));
    Record rec;
    // 0.3 seconds is 0 in whole seconds, so a test of the seconds alone would wrongly treat this
    // job as immediate.
    vkr_timeval_t soon = {0, 300000};
    ASSERT_EQ(0, ike_process_dispatch_job(NewProbe(&rec, 1), &soon));
    EXPECT_EQ(std::vector<unsigned char>{IKE_PROCESS_CMD_JOB}, DrainPair(m_proc.timeout_notify_pair[0]));
    EXPECT_EQ(1, m_proc.p_notify_queue->count);
    ike_process_runtime_final();
    EXPECT_EQ(1, rec.deleted);
    EXPECT_EQ(0u, rec.ran.size());
}

// With the time-out loop's end of its pair gone a command cannot be sent:
// the dispatcher keeps nothing of the job and the caller still owns it.
TEST_F(IkeProcessTest, UnsendableCommandLeavesTheJobWithTheCaller)
{
    struct {
        const char* what;
        vkr_result_t (*dispatch)(ike_job_t*);
    } cases[] = {
        {"delayed job", [](ike_job_t* j) { return ike_process_dispatch_timeout_job(j, 5); }},
        {"acquire job", ike_process_dispatch_acquire_job},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_proc = ike_process_t{};
        ASSERT_EQ(0, ike_process_runtime_init(&m_proc));
        close(m_proc.timeout_notify_pair[0]);
        // Marked as closed so that the shut-down does not close the number again, which might by
        // then belong to another descriptor.
        m_proc.timeout_notify_pair[0] = -1;
        Record rec;
        ike_job_t* job = NewProbe(&rec, 1);
        EXPECT_EQ(-1, c.dispatch(job));
        EXPECT_EQ(0, m_proc.p_notify_queue->count);
        EXPECT_EQ(0, vkr_list_len(m_proc.p_acquire_job_list));
        // The flag must be down as well. Left set, it would claim that a tick is on its way, and
        // later acquire jobs would send none.
        EXPECT_FALSE(m_proc.acquire_notifyed);
        // Deleted before the shut-down, so a reference the runtime had kept would show as a second
        // deletion.
        ike_job_delete(job);
        ike_process_runtime_final();
        EXPECT_EQ(1, rec.deleted) << "only the caller deletes it";
    }
}

TEST_F(IkeProcessTest, AcquireListHoldsFiftyAndSendsOneTick)
{
    ASSERT_EQ(0, ike_process_runtime_init(&m_proc));
    Record rec;
    // No loop is running, so nothing empties the list and it fills to its limit.
    for (int i = 0; i < IKE_PROCESS_ACQUIRE_MAX; i++) {
        ASSERT_EQ(0, ike_process_dispatch_acquire_job(NewProbe(&rec, i)));
    }
    ike_job_t* refused = NewProbe(&rec, 99);
    EXPECT_EQ(-1, ike_process_dispatch_acquire_job(refused));
    ike_job_delete(refused);
    std::vector<unsigned char> bytes = DrainPair(m_proc.timeout_notify_pair[0]);
    EXPECT_EQ(std::vector<unsigned char>{IKE_PROCESS_CMD_ACQUIRE}, bytes) << "one tick until a pass serves it";
    ike_process_runtime_final();
    // The listed jobs freed at shut-down, plus the refused one deleted above.
    EXPECT_EQ(IKE_PROCESS_ACQUIRE_MAX + 1, rec.deleted);
    EXPECT_EQ(0u, rec.ran.size());
}

TEST(IkeProcessBudget, LoadAndElapsedTimeSizeThePass)
{
    struct {
        vkr_u32_t ike;
        vkr_u32_t ms;
        vkr_i32_t left;
        vkr_i32_t budget;
    } cases[] = {
        {0, 0, 0, 20},        {2000, 5, 0, 20},     {2001, 1000, 0, 18}, {4000, 500, 0, 9},
        {4001, 1000, 0, 12},  {5000, 1000, 0, 12},  {5001, 1000, 0, 6},  {8000, 2000, 0, 6},
        {8001, 1000, 0, 4},   {10000, 1000, 0, 4},  {10001, 1000, 0, 2}, {10001, 100, 0, 0},
        {10001, 100, 7, 7},   {2000, 0, 30, 30},    {3000, 100, 1, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.budget, ike_process_acquire_budget(c.ike, c.ms, c.left))
            << "connections " << c.ike << " ms " << c.ms << " left over " << c.left;
    }
}

TEST_F(IkeProcessTest, ThrottlePassReleasesItsBudgetAndCarriesTheRest)
{
    ASSERT_EQ(0, ike_process_runtime_init(&m_proc));
    ASSERT_EQ(0, ike_process_register_helper_event(&m_proc));
    // The pool is started directly, without the loops, so passes happen only where the test calls
    // them.
    ASSERT_EQ(0, ike_worker_pool_start(m_proc.p_pool, 2, VKR_FALSE));
    Record rec;
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(0, ike_process_dispatch_acquire_job(NewProbe(&rec, i)));
    }
    // With no load the budget is 20: this pass releases 20 of the 30 jobs and leaves 10. The next
    // has 20 again, uses 10 and carries 10 over.
    ike_process_acquire_pass(&m_proc);
    ASSERT_TRUE(rec.WaitFor([&] { return rec.deleted == 20; }));
    EXPECT_EQ(10, vkr_list_len(m_proc.p_acquire_job_list));
    EXPECT_EQ(0, m_proc.last_unsed_limit);
    EXPECT_FALSE(m_proc.acquire_notifyed) << "the pass serves the tick";
    ike_process_acquire_pass(&m_proc);
    ASSERT_TRUE(rec.WaitFor([&] { return rec.deleted == 30; }));
    EXPECT_EQ(0, vkr_list_len(m_proc.p_acquire_job_list));
    EXPECT_EQ(10, m_proc.last_unsed_limit) << "the unused budget is carried over";
    EXPECT_EQ(30u, rec.RanCount());
    ike_worker_pool_stop(m_proc.p_pool);
    ike_process_unregister_helper_event(&m_proc);
}

std::mutex g_process_log_mutex;
std::vector<std::pair<int, std::string>> g_process_log;

void ProcessLogCollect(int, int code, char* text)
{
    std::lock_guard<std::mutex> lock(g_process_log_mutex);
    // The text is stored as a string, so the log does not depend on the caller's buffer after the
    // callback returns.
    g_process_log.emplace_back(code, text);
}

TEST_F(IkeProcessTest, FailedStartUpReportsAndTearsDown)
{
    char dir[] = "/tmp/ike_process_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // The directory has just been created and is empty, so the configuration file is certain to be
    // missing.
    std::string missing = std::string(dir) + "/ike.cfg";
    g_process_log.clear();
    ike_log_set_callback(ProcessLogCollect);
    // The struct points into missing, which must therefore outlive the init call.
    m_proc.p_config_file = const_cast<char*>(missing.c_str());
    EXPECT_EQ(-1, ike_process_init(&m_proc));
    ike_log_set_callback(nullptr);
    rmdir(dir);
    ASSERT_EQ(1u, g_process_log.size()) << "only the chosen language reaches the host";
    EXPECT_EQ(IKE_E_CONFIG_INIT_FAIL, g_process_log[0].first);
    EXPECT_EQ("配置模块初始化失败", g_process_log[0].second);
    // A failed init must undo its own steps: null pointers and -1 descriptors leave TearDown
    // nothing to release twice.
    EXPECT_EQ(nullptr, m_proc.p_pool);
    EXPECT_EQ(nullptr, m_proc.p_main_base);
    EXPECT_EQ(nullptr, m_proc.p_notify_queue);
    EXPECT_EQ(-1, m_proc.timeout_notify_pair[1]);
    EXPECT_EQ(m_fds_before, OpenDescriptors());
}

} // namespace ike_process_test

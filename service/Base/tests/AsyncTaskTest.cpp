// The task pool: its queue limit, refusal reported to the caller, and workers
// that finish the queue after Exit.
#include "EpTestLoop.h"
#include "ep_async_task.h"
#include "v4_thread.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// What the tasks report to. Tasks hold a plain pointer to it and touch it even in their
// destructor, so it must outlive them. The lock guards done; deleted is atomic because the tests
// poll it without the lock.
struct Journal {
    std::mutex lock;
    std::vector<int> done;
    std::atomic<int> deleted{0};
};

class RecordingTask : public ep::AsncTask {
public:
    RecordingTask(Journal* j, int id) : m_journal(j), m_id(id) {}
    // Counting here shows that the pool deleted an accepted task, not merely ran it.
    ~RecordingTask() override { ++m_journal->deleted; }
    void cancel() override {}
    void do_work() override
    {
        std::lock_guard<std::mutex> g(m_journal->lock);
        m_journal->done.push_back(m_id);
    }
    void work_finish(int) override {}

private:
    Journal* m_journal;
    int m_id;
};

}  // namespace

TEST(AsncThreadPool, EleventhTaskIsRefusedAndStaysWithItsCaller)
{
    qg_testing::CLogCapture logs;
    Journal journal;
    ep::AsncThreadPool pool;
    // No worker has been started yet, so nothing leaves the queue and the eleventh task meets it
    // full.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, pool.AddTask(new RecordingTask(&journal, i)));
    // Lives on the stack: a pool that deleted a refused task would be freeing memory that never
    // came from new.
    RecordingTask eleventh(&journal, 10);
    EXPECT_EQ(-1, pool.AddTask(&eleventh));
    EXPECT_EQ(10u, pool.TaskCount());
    EXPECT_TRUE(logs.Contains("Add asyn task failed, asyn thread task is fulled!", V4LOG_ERROR));

    // Exit with tasks waiting: the workers run them all, in order, then end.
    int threadsBefore = thread_count.load();
    pool.Exit();
    // A single worker makes the order in done predictable.
    pool.InitThread(1);
    // Waiting for the thread count as well keeps the pool and the journal alive until the worker
    // has ended.
    ASSERT_TRUE(eptest::WaitFor([&] { return journal.deleted.load() == 10 && thread_count.load() == threadsBefore; }));
    std::lock_guard<std::mutex> g(journal.lock);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), journal.done);
}

TEST(AsncThreadPool, WorkersServeTasksAddedWhileTheyWait)
{
    Journal journal;
    ep::AsncThreadPool pool;
    int threadsBefore = thread_count.load();
    pool.InitThread(3);
    // Thirty tasks are more than the ten the queue holds, so a refusal is possible when the
    // workers fall behind.
    for (int i = 0; i < 30; ++i) {
        auto* task = new RecordingTask(&journal, i);
        while (pool.AddTask(task) != 0) std::this_thread::yield();  // refused: still ours, offer it again
    }
    ASSERT_TRUE(eptest::WaitFor([&] { return journal.deleted.load() == 30; }));
    pool.Exit();
    ASSERT_TRUE(eptest::WaitFor([&] { return thread_count.load() == threadsBefore; }));
    EXPECT_EQ(0u, pool.TaskCount());
}

TEST(AsncThreadPool, AppendReportsNullAndRefusedTasks)
{
    Journal journal;
    ep::AsncThreadPool& pool = ep::AsncThreadPool::Instance();
    EXPECT_EQ(&pool, &ep::AsncThreadPool::Instance());
    EXPECT_EQ(-1, ep::ep_append_task(nullptr));
    // Lowers the limit so that the third append is refused. That answers -2, while a null task
    // answers -1.
    pool.SetTaskMaxNum(2);
    EXPECT_EQ(0, ep::ep_append_task(new RecordingTask(&journal, 1)));
    EXPECT_EQ(0, ep::ep_append_task(new RecordingTask(&journal, 2)));
    RecordingTask refused(&journal, 3);
    EXPECT_EQ(-2, ep::ep_append_task(&refused));
    // Drain the process-wide pool so that nothing is left queued.
    int threadsBefore = thread_count.load();
    // Same order as in the first test: Exit first, then one worker that empties the queue and
    // ends.
    pool.Exit();
    pool.InitThread(1);
    ASSERT_TRUE(eptest::WaitFor([&] { return journal.deleted.load() == 2 && thread_count.load() == threadsBefore; }));
}

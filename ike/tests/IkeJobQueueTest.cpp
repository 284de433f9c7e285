// The generic job, the per-priority job lists and the notify queue.
#include "app_ike/context/ike_notify_queue.h"
#include "app_ike/jobs/ike_job.h"

#include "IkeTraceFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Gets one entry for each call of the job's function, so its size is the number of executions.
struct JobQueueCounter {
    std::vector<int> calls;
};

vkr_result_t JobQueueExec(vkr_void_t* data)
{
    static_cast<JobQueueCounter*>(data)->calls.push_back(1);
    return -1;  // the generic job answers 0 whatever the function says
}

TEST(IkeJobs, GenericJobCallsItsFunctionAndNullJobsAreHarmless)
{
    // Lives on the stack and outlasts the job, which only carries its address as the function's
    // argument.
    JobQueueCounter counter;
    ike_common_job_t* job = ike_common_job_new(JobQueueExec, &counter);
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(IKE_JOB_PRIO_HIGH, ike_job_get_priority(&job->pub_job));
    EXPECT_EQ(0, job->pub_job.p_execute(&job->pub_job));
    ike_job_execute(&job->pub_job);
    // One call came through the function pointer and one through the wrapper; both reach the same
    // function.
    EXPECT_EQ(2u, counter.calls.size());
    ike_job_delete(&job->pub_job);  // the data is not the job's: the counter lives on

    ike_common_job_t* empty = ike_common_job_new(nullptr, nullptr);
    ASSERT_NE(nullptr, empty);
    // A job without a function still executes and reports success.
    EXPECT_EQ(0, empty->pub_job.p_execute(&empty->pub_job));
    ike_job_delete(&empty->pub_job);

    // Null is answered with -1 where there is a result; the two calls below must simply return.
    EXPECT_EQ(-1, ike_job_get_priority(nullptr));
    ike_job_execute(nullptr);
    ike_job_delete(nullptr);
}

TEST(IkeJobs, ListsDeleteTheirJobsInListOrder)
{
    vkr_list_t* lists[3] = {};
    ASSERT_EQ(0, ike_job_lists_init(lists, 3));
    std::vector<ike_common_job_t*> jobs;
    for (int i = 0; i < 5; i++) {
        jobs.push_back(ike_common_job_new(nullptr, nullptr));
        // Appending hands the job to its list. With i % 3 the five jobs are spread as two, two and
        // one, so lists of different length are emptied.
        ASSERT_NE(nullptr, vkr_list_append(lists[i % 3], jobs.back()));
    }
    // ASan reports a job freed twice or left behind
    ike_job_lists_job_delete(lists, 3);
    // Deleting the jobs empties the lists but keeps them usable; the final call below frees them
    // and nulls the array's entries.
    for (vkr_list_t* list : lists) {
        EXPECT_EQ(0, vkr_list_len(list));
    }
    ike_job_lists_final(lists, 3);
    for (vkr_list_t* list : lists) {
        EXPECT_EQ(nullptr, list);
    }
    EXPECT_EQ(-1, ike_job_lists_init(nullptr, 3));
}

class IkeNotifyQueue : public IkeTraceFixture {};

TEST_F(IkeNotifyQueue, FirstInFirstOutAndUndoOfTheLastPush)
{
    std::string trace = UseFile();
    ike_debug_set_debug_align(0);
    ike_notify_queue_t* queue = ike_notify_queue_new();
    ASSERT_NE(nullptr, queue);
    // One job serves all three items, which is possible because an item only points to it.
    ike_common_job_t* job = ike_common_job_new(nullptr, nullptr);
    std::vector<ike_notify_item_t*> items;
    for (int i = 0; i < 3; i++) {
        // The seconds 1 to 3 tell the items apart. The variable ends with each round, so an item
        // must hold its own copy of the time.
        vkr_timeval_t tv = {i + 1, 0};
        items.push_back(ike_notify_item_new(&job->pub_job, &tv));
        ASSERT_NE(nullptr, items.back());
        ASSERT_EQ(0, ike_notify_queue_push(queue, items.back()));
    }
    EXPECT_EQ(3, queue->count);
    // undoing the last push leaves the queue as before it
    EXPECT_EQ(items[2], ike_notify_queue_reverse_push(queue));
    EXPECT_EQ(2, queue->count);
    // The tail steps back to the second item and its link is cut; otherwise the removed item would
    // still be reachable, and the next push would start from a wrong end.
    EXPECT_EQ(items[1], queue->p_tail);
    EXPECT_EQ(nullptr, queue->p_tail->p_next);
    ASSERT_EQ(0, ike_notify_queue_push(queue, items[2]));

    for (int i = 0; i < 3; i++) {
        ike_notify_item_t* item = ike_notify_queue_pop(queue);
        ASSERT_EQ(items[i], item) << i;
        EXPECT_EQ(i + 1, item->tv.tv_sec);
        EXPECT_EQ(&job->pub_job, item->p_job);
        // A popped item belongs to the caller, who has to delete it.
        EXPECT_EQ(0, ike_notify_item_delete(item));
    }
    EXPECT_EQ(0, queue->count);
    // Taking the last item must reset both ends, or a later push would link to a freed item.
    EXPECT_EQ(nullptr, queue->p_head);
    EXPECT_EQ(nullptr, queue->p_tail);
    EXPECT_EQ(nullptr, ike_notify_queue_pop(queue));
    EXPECT_EQ(nullptr, ike_notify_queue_reverse_push(queue));
    ike_notify_queue_delete(queue);

    vkr_timeval_t tv = {1, 0};
    // An item needs both a job and a time; with either missing none is created.
    EXPECT_EQ(nullptr, ike_notify_item_new(nullptr, &tv));
    EXPECT_EQ(nullptr, ike_notify_item_new(&job->pub_job, nullptr));
    EXPECT_EQ(-1, ike_notify_item_delete(nullptr));
    EXPECT_EQ(-1, ike_notify_queue_push(nullptr, nullptr));
    EXPECT_EQ(nullptr, ike_notify_queue_pop(nullptr));
    // the items never owned the job
    ike_job_delete(&job->pub_job);
    std::string text = Read(trace);
    // The number in a trace line is the count after the operation: 3 after the third push, 2 after
    // the undo, 0 after the last pop. The NULL lines come from the calls that had no queue or
    // nothing to take back.
    for (const char* line : {"ike_notify_queue_push: 3", "ike_notify_queue_reverse_push: 2", "ike_notify_queue_pop: 0",
                             "ike_notify_queue_reverse_push NULL", "ike_notify_queue_push NULL",
                             "ike_notify_queue_pop NULL"}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    }
}

}  // namespace

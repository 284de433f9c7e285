/*
 * Runs queued jobs on a group of threads whose number can be raised, lowered or brought to zero. A
 * queued job is appended to the list of its priority and a worker is signalled, which takes it off
 * under the mutex, runs it unlocked and deletes it. Threads are not ended from outside: start and
 * stop change desired_threads and wake the workers, and each worker compares it with total_threads
 * to decide whether to leave. The thread that lowered the number waits for that and then joins and
 * frees the ended workers.
 */
#include "app_ike/context/ike_worker_pool.h"

#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <stdio.h>

#define IKE_WORKER_LIST_SPARE 10
#define IKE_WORKER_THREAD_PRIORITY 50

#define POOL_TRACE(level, ...) IKE_TRACE(MODULE_MGR, (level), __VA_ARGS__)

/* The zeroed allocation lets ike_worker_pool_delete clean up a half-built pool. It also leaves
   desired_threads at 0, so the pool refuses jobs until it is started. */
ike_worker_pool_t* ike_worker_pool_new(const vkr_i8_t* p_pool_name)
{
    ike_worker_pool_t* p_pool = vkr_calloc(1, sizeof(*p_pool));
    if (p_pool == NULL) {
        return NULL;
    }
    /* A null name becomes an empty one, and a name longer than 63 characters is cut to fit the
       64-byte field. */
    snprintf(p_pool->pool_name, sizeof(p_pool->pool_name), "%s", p_pool_name != NULL ? p_pool_name : "");
    p_pool->p_workers = vkr_list_new(IKE_WORKER_LIST_SPARE);
    p_pool->p_mutex = vkr_mutex_new();
    p_pool->p_job_added = vkr_cond_new();
    p_pool->p_thread_terminated = vkr_cond_new();
    /* The job lists are created last, so when an earlier member is missing the cleanup runs with
       list pointers that are still null. */
    if (p_pool->p_workers == NULL || p_pool->p_mutex == NULL || p_pool->p_job_added == NULL ||
        p_pool->p_thread_terminated == NULL || ike_job_lists_init(p_pool->pp_job_lists, IKE_JOB_PRIO_MAX) != 0) {
        ike_worker_pool_delete(p_pool);
        return NULL;
    }
    return p_pool;
}

/* Neither locks nor joins: a worker still running would go on using the mutex and lists released
   here. */
void ike_worker_pool_delete(ike_worker_pool_t* p_pool)
{
    if (p_pool == NULL) {
        return;
    }
    if (p_pool->p_thread_terminated != NULL) {
        vkr_cond_delete(p_pool->p_thread_terminated);
    }
    if (p_pool->p_job_added != NULL) {
        vkr_cond_delete(p_pool->p_job_added);
    }
    if (p_pool->p_mutex != NULL) {
        vkr_mutex_delete(p_pool->p_mutex);
    }
    ike_job_lists_final(p_pool->pp_job_lists, IKE_JOB_PRIO_MAX);
    vkr_list_delete(p_pool->p_workers);
    vkr_free(p_pool);
}

/* Joins and forgets every worker that has ended; pool mutex held. A worker
 * marks itself terminated as its last step under the mutex, so the join
 * waits only for the thread's return. */
static void ike_worker_pool_reap(ike_worker_pool_t* p_pool, vkr_bool_t all)
{
    vkr_list_iter_t* p_node = vkr_list_begin(p_pool->p_workers);
    while (p_node != NULL) {
        /* The successor is fetched first because the current node may be deleted below. */
        vkr_list_iter_t* p_next = vkr_list_iter_next(p_node);
        ike_worker_t* p_worker = p_node->p_data;
        if (all || p_worker->terminated) {
            vkr_thread_join(p_worker->p_thread, NULL);
            vkr_free(p_worker);
            vkr_list_iter_del(p_node);
        }
        p_node = p_next;
    }
}

/* Growing creates the missing threads here; shrinking only lowers the target and waits for workers
   to leave. A count equal to the current total changes neither the target nor the pause flag. The
   call can block as long as the jobs of the leaving workers run. */
vkr_result_t ike_worker_pool_start(ike_worker_pool_t* p_pool, vkr_i32_t count, vkr_bool_t pause)
{
    if (p_pool == NULL || count < 0) {
        return -1;
    }
    vkr_mutex_take(p_pool->p_mutex, -1);
    if (p_pool->total_threads < count) {
        p_pool->desired_threads = count;
        p_pool->pause = pause;
        while (p_pool->total_threads < count) {
            ike_worker_t* p_worker = vkr_calloc(1, sizeof(*p_worker));
            vkr_list_iter_t* p_node = p_worker != NULL ? vkr_list_append(p_pool->p_workers, p_worker) : NULL;
            if (p_node != NULL) {
                /* Must be set before the thread is created, because ike_worker_pool_execute reads
                   p_pool before it takes the mutex. */
                p_worker->p_pool = p_pool;
                p_worker->p_thread =
                    vkr_thread_new(NULL, IKE_WORKER_THREAD_PRIORITY, 0, ike_worker_pool_execute, p_worker);
            }
            /* Only the worker that failed is undone. Those created before it stay in the pool, and
               desired_threads keeps the new target. */
            if (p_node == NULL || p_worker->p_thread == NULL) {
                vkr_list_iter_del(p_node);
                vkr_free(p_worker);
                vkr_mutex_give(p_pool->p_mutex);
                return -1;
            }
            p_pool->total_threads++;
        }
    } else if (p_pool->total_threads > count) {
        p_pool->desired_threads = count;
        p_pool->pause = pause;
    }
    /* Idle workers sleep without a time limit, so they must be woken to compare the counts again
       or to look for jobs. */
    vkr_cond_signal(p_pool->p_job_added, VKR_TRUE);
    POOL_TRACE(LEVEL_DEBUG, "pool[%s] worker total: %d desired: %d", p_pool->pool_name, p_pool->total_threads,
               p_pool->desired_threads);
    /* The wait gives up the mutex, which the leaving workers need to lower total_threads. After
       growing, both counts are equal and the loop is skipped. */
    while (p_pool->total_threads > p_pool->desired_threads) {
        vkr_cond_wait(p_pool->p_thread_terminated, p_pool->p_mutex, -1);
        ike_worker_pool_reap(p_pool, VKR_FALSE);
    }
    /* a worker that ended between two wake-ups is joined here too */
    ike_worker_pool_reap(p_pool, VKR_FALSE);
    POOL_TRACE(LEVEL_DEBUG, "pool[%s] worker total: %d desired: %d current: %d", p_pool->pool_name,
               p_pool->total_threads, p_pool->desired_threads, vkr_list_len(p_pool->p_workers));
    vkr_mutex_give(p_pool->p_mutex);
    return 0;
}

/* Must not be called from a job of the same pool: that worker would wait for its own end. */
vkr_result_t ike_worker_pool_stop(ike_worker_pool_t* p_pool)
{
    if (p_pool == NULL) {
        return -1;
    }
    vkr_mutex_take(p_pool->p_mutex, -1);
    /* Zero makes ike_worker_pool_queue_job refuse new jobs while the waits below release the
       mutex, and it fails the loop test of each worker still counted. */
    p_pool->desired_threads = 0;
    while (p_pool->total_threads >= 1) {
        vkr_cond_signal(p_pool->p_job_added, VKR_TRUE);
        vkr_cond_wait(p_pool->p_thread_terminated, p_pool->p_mutex, -1);
    }
    /* With total_threads at 0, each worker left in the list has ended, so all of them can be
       joined. */
    ike_worker_pool_reap(p_pool, VKR_TRUE);
    ike_job_lists_job_delete(p_pool->pp_job_lists, IKE_JOB_PRIO_MAX);
    vkr_mutex_give(p_pool->p_mutex);
    return 0;
}

/* Changes only whether workers fetch jobs. A job already running is not interrupted, and jobs can
   still be queued while paused. */
static vkr_result_t ike_worker_pool_set_pause(ike_worker_pool_t* p_pool, vkr_i32_t pause)
{
    if (p_pool == NULL) {
        return -1;
    }
    vkr_mutex_take(p_pool->p_mutex, -1);
    p_pool->pause = pause;
    vkr_mutex_give(p_pool->p_mutex);
    return 0;
}

vkr_result_t ike_worker_pool_pause(ike_worker_pool_t* p_pool)
{
    return ike_worker_pool_set_pause(p_pool, 1);
}

vkr_result_t ike_worker_pool_resume(ike_worker_pool_t* p_pool)
{
    return ike_worker_pool_set_pause(p_pool, 0);
}

vkr_result_t ike_worker_pool_queue_job(ike_worker_pool_t* p_pool, ike_job_t* p_job)
{
    vkr_i32_t priority;
    if (p_pool == NULL || p_job == NULL) {
        POOL_TRACE(LEVEL_ERROR, "pool[%p] queue job param error job: %p", (void*)p_pool, (void*)p_job);
        return -1;
    }
    POOL_TRACE(LEVEL_DEBUG, "pool[%s] queue job: %p", p_pool->pool_name, (void*)p_job);
    priority = ike_job_get_priority(p_job);
    /* The priority is used as an index into pp_job_lists, so a value outside the range would reach
       past the array. */
    if (priority < IKE_JOB_PRIO_HIGH || priority >= IKE_JOB_PRIO_MAX) {
        POOL_TRACE(LEVEL_ERROR, "pool[%s] queue job priority error, job: %p priority: %d", p_pool->pool_name,
                   (void*)p_job, priority);
        return -1;
    }
    vkr_mutex_take(p_pool->p_mutex, -1);
    /* With no workers wanted, nobody would run the job, so it stays with the caller. */
    if (p_pool->desired_threads == 0) {
        POOL_TRACE(LEVEL_ERROR, "pool[%s] queue job desired_threads == 0, job: %p", p_pool->pool_name, (void*)p_job);
        vkr_mutex_give(p_pool->p_mutex);
        return -1;
    }
    /* Jobs join at the tail and are taken from the head, so those of equal priority start in the
       order they were queued. */
    if (vkr_list_append(p_pool->pp_job_lists[priority], p_job) == NULL) {
        vkr_mutex_give(p_pool->p_mutex);
        return -1;
    }
    vkr_cond_signal(p_pool->p_job_added, VKR_FALSE);
    vkr_mutex_give(p_pool->p_mutex);
    /* A worker may have run and deleted the job by now, so only the pointer value may be used
       here, not what it points to. */
    POOL_TRACE(LEVEL_DEBUG, "pool[%s] queue job: %p success", p_pool->pool_name, (void*)p_job);
    return 0;
}

/* A lower list is looked at only when those above it are empty, so steady urgent work holds back
   the rest. The caller takes over the returned job; null means nothing is queued. */
ike_job_t* ike_worker_pool_get_job(ike_worker_pool_t* p_pool)
{
    vkr_i32_t i;
    for (i = IKE_JOB_PRIO_HIGH; i < IKE_JOB_PRIO_MAX; i++) {
        vkr_list_iter_t* p_node = vkr_list_begin(p_pool->pp_job_lists[i]);
        if (p_node != NULL) {
            ike_job_t* p_job = p_node->p_data;
            vkr_list_iter_del(p_node);
            return p_job;
        }
    }
    return NULL;
}

void* ike_worker_pool_execute(void* p_arg)
{
    ike_worker_t* p_worker = p_arg;
    ike_worker_pool_t* p_pool = p_worker->p_pool;
    vkr_mutex_take(p_pool->p_mutex, -1);
    /* Tested under the mutex after each job and each wake-up, so just the surplus leaves. With 4
       workers and a target of 2, the first sees 2 >= 4 fail and lowers the total to 3, the second
       lowers it to 2, and the third sees 2 >= 2 hold and stays. */
    while (p_pool->desired_threads >= p_pool->total_threads) {
        ike_job_t* p_job = NULL;
        p_worker->health_flag = VKR_TRUE;
        if (!p_pool->pause) {
            p_job = ike_worker_pool_get_job(p_pool);
        }
        if (p_job != NULL) {
            /* Released so that other workers can fetch jobs meanwhile and the job itself can queue
               more work in this pool. */
            vkr_mutex_give(p_pool->p_mutex);
            ike_job_execute(p_job);
            ike_job_delete(p_job);
            vkr_mutex_take(p_pool->p_mutex, -1);
        } else {
            vkr_cond_wait(p_pool->p_job_added, p_pool->p_mutex, -1);
        }
    }
    p_pool->total_threads--;
    p_worker->terminated = VKR_TRUE;
    POOL_TRACE(LEVEL_DEBUG, "pool[%s] worker terminated: %p, left %d worker", p_pool->pool_name, (void*)p_worker,
               p_pool->total_threads);
    vkr_cond_signal(p_pool->p_thread_terminated, VKR_FALSE);
    vkr_mutex_give(p_pool->p_mutex);
    return NULL;
}

/* Works across two calls: each check clears the flags, and a worker that has not come back for
   work by the next check is reported. One long job is enough to be reported, hence the word maybe
   in the trace. */
vkr_result_t ike_worker_pool_health_check(ike_worker_pool_t* p_pool)
{
    vkr_i32_t number = 0;
    vkr_i32_t alive = 0;
    vkr_i32_t dead = 0;
    vkr_list_iter_t* p_node;
    if (p_pool == NULL) {
        return -1;
    }
    vkr_mutex_take(p_pool->p_mutex, -1);
    for (p_node = vkr_list_begin(p_pool->p_workers); p_node != NULL; p_node = vkr_list_iter_next(p_node)) {
        ike_worker_t* p_worker = p_node->p_data;
        number++;
        if (!p_worker->terminated) {
            alive++;
            if (!p_worker->health_flag) {
                dead++;
                POOL_TRACE(LEVEL_ERROR, "pool[%s] worker %d %p maybe dead now", p_pool->pool_name, number,
                           (void*)p_worker);
            }
        }
        p_worker->health_flag = VKR_FALSE;
    }
    POOL_TRACE(dead > 0 ? LEVEL_ERROR : LEVEL_INFO, "pool[%s] worker total: %d dead: %d", p_pool->pool_name, alive,
               dead);
    POOL_TRACE(LEVEL_INFO, "pool[%s] worker job high: %d medium: %d low: %d", p_pool->pool_name,
               vkr_list_len(p_pool->pp_job_lists[IKE_JOB_PRIO_HIGH]),
               vkr_list_len(p_pool->pp_job_lists[IKE_JOB_PRIO_MEDIUM]),
               vkr_list_len(p_pool->pp_job_lists[IKE_JOB_PRIO_LOW]));
    /* Wakes idle workers so that they pass the top of their loop and set health_flag again;
       otherwise a quiet pool would look dead at the next check. */
    vkr_cond_signal(p_pool->p_job_added, VKR_TRUE);
    vkr_mutex_give(p_pool->p_mutex);
    return 0;
}

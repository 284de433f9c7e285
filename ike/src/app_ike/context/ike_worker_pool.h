/* A fixed set of worker threads that always run the most urgent queued job
 * first. One mutex guards the whole pool and is never held while a job runs. */
#ifndef IKE_WORKER_POOL_H
#define IKE_WORKER_POOL_H

#include "app_ike/jobs/ike_job.h"
#include "pal/vkr_list.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_thread.h"
#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

#define IKE_WORKER_POOL_NAME_LEN 64

typedef struct ike_worker_pool_st ike_worker_pool_t;

typedef struct ike_worker_st {
    ike_worker_pool_t* p_pool;
    vkr_thread_t* p_thread;
    vkr_bool_t health_flag; /* set when looking for work, cleared by the health check */
    vkr_bool_t terminated;
} ike_worker_t;

struct ike_worker_pool_st {
    vkr_i8_t pool_name[IKE_WORKER_POOL_NAME_LEN];
    vkr_i32_t total_threads;
    vkr_i32_t pause;
    vkr_i32_t desired_threads; /* 0 while stopped */
    vkr_list_t* p_workers;
    vkr_list_t* pp_job_lists[IKE_JOB_PRIO_MAX]; /* index = priority */
    vkr_mutex_t* p_mutex;
    vkr_condition_t* p_job_added;
    vkr_condition_t* p_thread_terminated;
};

ike_worker_pool_t* ike_worker_pool_new(const vkr_i8_t* p_pool_name);
/* The pool must have been stopped. */
void ike_worker_pool_delete(ike_worker_pool_t* p_pool);
/* Sets the number of workers; returns once that many run. */
vkr_result_t ike_worker_pool_start(ike_worker_pool_t* p_pool, vkr_i32_t count, vkr_bool_t pause);
/* Ends every worker after its current job and deletes the queued jobs. */
vkr_result_t ike_worker_pool_stop(ike_worker_pool_t* p_pool);
vkr_result_t ike_worker_pool_pause(ike_worker_pool_t* p_pool);
vkr_result_t ike_worker_pool_resume(ike_worker_pool_t* p_pool);
/* 0: the pool owns the job; -1: the caller keeps it. */
vkr_result_t ike_worker_pool_queue_job(ike_worker_pool_t* p_pool, ike_job_t* p_job);
vkr_result_t ike_worker_pool_health_check(ike_worker_pool_t* p_pool);
/* Removes the head of the most urgent non-empty list; pool mutex held. */
ike_job_t* ike_worker_pool_get_job(ike_worker_pool_t* p_pool);
/* Thread body of a worker; the argument is its ike_worker_t. */
void* ike_worker_pool_execute(void* p_arg);

VKR_END_DECLS

#endif

/* Jobs whose dispatch is to be tried again later: a random pick per
 * attempt, at most five attempts per firing, a job dropped after more than
 * five failures. */
#ifndef IKE_NETWORK_RETRY_H
#define IKE_NETWORK_RETRY_H

#include "app_ike/jobs/ike_job.h"

VKR_BEGIN_DECLS

#define IKE_RETRY_CACHE_SIZE 10000
#define IKE_RETRY_ATTEMPTS_PER_FIRING 5
#define IKE_RETRY_MAX_RETRY 5

typedef struct cached_job_st {
    ike_job_t* p_job;
    vkr_i32_t retry;
} cached_job_t;

typedef struct ike_retry_cache_st {
    cached_job_t* p_jobs; /* IKE_RETRY_CACHE_SIZE slots */
    vkr_i32_t max_cached_index; /* last used slot, -1 when empty */
} ike_retry_cache_t;

/* 0: taken; -1: the caller still owns the job. */
typedef vkr_result_t (*ike_retry_dispatch_t)(ike_job_t* p_job);

vkr_result_t ike_retry_cache_init(ike_retry_cache_t* p_cache);
/* Deletes the jobs still waiting. */
void ike_retry_cache_final(ike_retry_cache_t* p_cache);
/* -1 when the cache is full: the job stays the caller's. */
vkr_result_t ike_retry_cache_add(ike_retry_cache_t* p_cache, ike_job_t* p_job);
/* One firing; true when the cache is empty afterwards. */
vkr_bool_t ike_retry_cache_fire(ike_retry_cache_t* p_cache, ike_retry_dispatch_t dispatch);
vkr_i32_t ike_retry_cache_count(const ike_retry_cache_t* p_cache);

VKR_END_DECLS

#endif

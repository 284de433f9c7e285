/*
 * Keeps waiting jobs in a fixed array whose used slots run from 0 to max_cached_index without
 * gaps; the random pick and the final cleanup both depend on that. Jobs are appended at the end,
 * and a firing removes one when its dispatch succeeds or its failures pass the limit. Nothing here
 * locks, so callers must serialise access to a cache.
 */
#include "app_ike/network/ike_network_retry.h"

#include "pal/vkr_mem.h"

#include <stdlib.h>

vkr_result_t ike_retry_cache_init(ike_retry_cache_t* p_cache)
{
    p_cache->p_jobs = vkr_calloc(IKE_RETRY_CACHE_SIZE, sizeof(cached_job_t));
    p_cache->max_cached_index = -1;
    return p_cache->p_jobs != NULL ? 0 : -1;
}

void ike_retry_cache_final(ike_retry_cache_t* p_cache)
{
    for (vkr_i32_t i = 0; i <= p_cache->max_cached_index; i++) {
        ike_job_delete(p_cache->p_jobs[i].p_job);
    }
    vkr_free(p_cache->p_jobs);
    p_cache->p_jobs = NULL;
    p_cache->max_cached_index = -1;
}

vkr_result_t ike_retry_cache_add(ike_retry_cache_t* p_cache, ike_job_t* p_job)
{
    if (p_cache->p_jobs == NULL || p_job == NULL || p_cache->max_cached_index + 1 >= IKE_RETRY_CACHE_SIZE) {
        return -1;
    }
    p_cache->max_cached_index++;
    p_cache->p_jobs[p_cache->max_cached_index].p_job = p_job;
    p_cache->p_jobs[p_cache->max_cached_index].retry = 0;
    return 0;
}

/* The last used slot fills the gap. */
static void ike_retry_cache_remove(ike_retry_cache_t* p_cache, vkr_i32_t slot)
{
    p_cache->p_jobs[slot] = p_cache->p_jobs[p_cache->max_cached_index];
    p_cache->p_jobs[p_cache->max_cached_index].p_job = NULL;
    p_cache->p_jobs[p_cache->max_cached_index].retry = 0;
    p_cache->max_cached_index--;
}

vkr_bool_t ike_retry_cache_fire(ike_retry_cache_t* p_cache, ike_retry_dispatch_t dispatch)
{
    for (vkr_i32_t attempt = 0; attempt < IKE_RETRY_ATTEMPTS_PER_FIRING && p_cache->max_cached_index >= 0;
         attempt++) {
        /* The loop condition keeps the divisor at 1 or more; with a last index of 2 the pick is 0,
           1 or 2. */
        vkr_i32_t slot = rand() % (p_cache->max_cached_index + 1);
        cached_job_t* p_cached = &p_cache->p_jobs[slot];
        if (dispatch(p_cached->p_job) == 0) {
            ike_retry_cache_remove(p_cache, slot);
            continue;
        }
        /* Failures one to five leave the job cached; the sixth makes 6 > 5 and deletes it. */
        if (++p_cached->retry > IKE_RETRY_MAX_RETRY) {
            ike_job_delete(p_cached->p_job);
            ike_retry_cache_remove(p_cache, slot);
        }
        /* A failed dispatch ends this firing, leaving the remaining attempts unused. */
        break;
    }
    return p_cache->max_cached_index < 0;
}

vkr_i32_t ike_retry_cache_count(const ike_retry_cache_t* p_cache)
{
    return p_cache->max_cached_index + 1;
}

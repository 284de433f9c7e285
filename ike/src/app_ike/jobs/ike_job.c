/*
 * Runs, frees and ranks jobs through the callbacks at the head of each job record, so callers need
 * not know the concrete job type. The generic job puts a plain function and its argument behind
 * those same callbacks. Job lists form an array that is created as a whole, drained with
 * ike_job_lists_job_delete and then dropped with ike_job_lists_final; draining has to come first,
 * while the lists can still be walked.
 */
#include "app_ike/jobs/ike_job.h"

#include "pal/vkr_mem.h"

#include <stddef.h>

/* Spare nodes kept by each job list. */
#define IKE_JOB_LIST_SPARE 10

void ike_job_execute(ike_job_t* p_job)
{
    if (p_job != NULL && p_job->p_execute != NULL) {
        p_job->p_execute(p_job);
    }
}

void ike_job_delete(ike_job_t* p_job)
{
    if (p_job != NULL && p_job->p_delete != NULL) {
        p_job->p_delete(p_job);
    }
}

vkr_i32_t ike_job_get_priority(ike_job_t* p_job)
{
    if (p_job == NULL || p_job->p_get_priority == NULL) {
        return -1;
    }
    return p_job->p_get_priority(p_job);
}

static vkr_result_t ike_common_job_exec(ike_job_t* p_job)
{
    /* The cast is valid because pub_job is the first member of ike_common_job_t. */
    ike_common_job_t* p_common = (ike_common_job_t*)p_job;
    if (p_common->p_exec != NULL) {
        p_common->p_exec(p_common->p_data);
    }
    return 0;
}

static void ike_common_job_free(ike_job_t* p_job)
{
    vkr_free(p_job);
}

static vkr_i32_t ike_common_job_priority(ike_job_t* p_job)
{
    (void)p_job;
    return IKE_JOB_PRIO_HIGH;
}

ike_common_job_t* ike_common_job_new(ike_common_job_exec_cb_t p_exec, vkr_void_t* p_data)
{
    ike_common_job_t* p_common = vkr_calloc(1, sizeof(*p_common));
    if (p_common == NULL) {
        return NULL;
    }
    p_common->pub_job.p_execute = ike_common_job_exec;
    p_common->pub_job.p_delete = ike_common_job_free;
    p_common->pub_job.p_get_priority = ike_common_job_priority;
    p_common->p_exec = p_exec;
    p_common->p_data = p_data;
    return p_common;
}

vkr_result_t ike_job_lists_init(vkr_list_t** pp_job_lists, vkr_i32_t size)
{
    vkr_i32_t i;
    if (pp_job_lists == NULL || size < 0) {
        return -1;
    }
    for (i = 0; i < size; i++) {
        pp_job_lists[i] = vkr_list_new(IKE_JOB_LIST_SPARE);
        if (pp_job_lists[i] == NULL) {
            /* Only entries 0 to i - 1 hold lists here: a failure at i = 2 deletes lists 0 and 1
               and leaves all three entries NULL. */
            ike_job_lists_final(pp_job_lists, i);
            return -1;
        }
    }
    return 0;
}

void ike_job_lists_final(vkr_list_t** pp_job_lists, vkr_i32_t size)
{
    vkr_i32_t i;
    if (pp_job_lists == NULL) {
        return;
    }
    for (i = 0; i < size; i++) {
        vkr_list_delete(pp_job_lists[i]);
        pp_job_lists[i] = NULL;
    }
}

void ike_job_lists_job_delete(vkr_list_t** pp_job_lists, vkr_i32_t size)
{
    vkr_i32_t i;
    vkr_list_iter_t* p_node;
    if (pp_job_lists == NULL) {
        return;
    }
    for (i = 0; i < size; i++) {
        while ((p_node = vkr_list_begin(pp_job_lists[i])) != NULL) {
            ike_job_t* p_job = p_node->p_data;
            /* The job pointer was read out first, since the node is given up here. Taking the head
               each time ends the loop once the list is empty. */
            vkr_list_iter_del(p_node);
            ike_job_delete(p_job);
        }
    }
}

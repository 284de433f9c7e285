/* The job interface every unit of negotiation work implements, the generic
 * job around a plain function, and the per-priority job lists. */
#ifndef IKE_JOB_H
#define IKE_JOB_H

#include "pal/vkr_list.h"
#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

typedef enum ike_job_priority_en {
    IKE_JOB_PRIO_HIGH = 0,
    IKE_JOB_PRIO_MEDIUM = 1,
    IKE_JOB_PRIO_LOW = 2,
    IKE_JOB_PRIO_MAX = 3
} ike_job_priority_t;

typedef struct ike_job_st ike_job_t;
typedef vkr_result_t (*ike_job_execute_cb_t)(ike_job_t* p_job);
typedef void (*ike_job_delete_cb_t)(ike_job_t* p_job);
typedef vkr_i32_t (*ike_job_get_priority_cb_t)(ike_job_t* p_job);

/* First member of every job record. */
struct ike_job_st {
    ike_job_execute_cb_t p_execute;
    ike_job_delete_cb_t p_delete;
    ike_job_get_priority_cb_t p_get_priority;
};

typedef vkr_result_t (*ike_common_job_exec_cb_t)(vkr_void_t* p_data);

typedef struct ike_common_job_st {
    ike_job_t pub_job;
    ike_common_job_exec_cb_t p_exec;
    vkr_void_t* p_data; /* not owned */
} ike_common_job_t;

void ike_job_execute(ike_job_t* p_job);
void ike_job_delete(ike_job_t* p_job);
/* -1 for a null job. */
vkr_i32_t ike_job_get_priority(ike_job_t* p_job);

ike_common_job_t* ike_common_job_new(ike_common_job_exec_cb_t p_exec, vkr_void_t* p_data);

vkr_result_t ike_job_lists_init(vkr_list_t** pp_job_lists, vkr_i32_t size);
/* Deletes the lists, not the jobs in them. */
void ike_job_lists_final(vkr_list_t** pp_job_lists, vkr_i32_t size);
/* Deletes every queued job, list by list, and empties the lists. */
void ike_job_lists_job_delete(vkr_list_t** pp_job_lists, vkr_i32_t size);

VKR_END_DECLS

#endif

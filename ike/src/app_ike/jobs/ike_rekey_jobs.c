/*
 * Renews a phase-1 connection or one of its child SAs when the matching job is executed. Both jobs
 * check the connection out of its manager, stop early on a standby node, start the rekey and hand
 * the connection back. Every path after a successful checkout gives the connection up exactly
 * once, and nothing may use it after that point.
 */
#include "app_ike/jobs/ike_rekey_jobs.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/jobs/ike_conn_jobs.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/rekey/ike_rekey.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

static vkr_i32_t rekey_job_priority(ike_job_t* p_job)
{
    (void)p_job;
    return IKE_JOB_PRIO_MEDIUM;
}

static vkr_result_t rekey_ike_conn_job_exec(ike_job_t* p_job)
{
    rekey_ike_conn_job_t* p_this = (rekey_ike_conn_job_t*)p_job;
    /* its success is traced below, after the standby check */
    ike_conn_t* p_conn = ike_jobs_checkout(p_this->p_ike_conn_id, "rekey_ike_conn checkout error...", NULL);
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    vkr_result_t result;
    if (p_conn == NULL) {
        return -1;
    }
    /* The description is copied while the connection is held, so the traces below need only this
       local text. */
    ike_conn_log_string(p_conn, log, sizeof(log));
    if (ike_jobs_standby()) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "standby without renegotiation ike. %s", log);
        return ike_jobs_checkin(p_conn, 0, NULL, "standby without renegotiation ike checkin... %s");
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "rekey_ike_conn checkout success... %s", log);
    p_this->p_ike_conn = p_conn;
    /* Deleting a connection without children counts as a handled job, hence the result 0 in this
       branch. */
    if (!ike_conn_find_exist_child_cfg(p_conn, NULL, VKR_FALSE)) {
        /* a phase 1 that carries no phase 2 is not renewed */
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "阶段一下没有相关联的阶段二配置，删除该阶段一: %s", log);
        ike_conn_mgr_checkin_and_delete(p_conn);
        result = 0;
    } else {
        /* The rekey is an argument of the checkin call, so it finishes while the connection is
           still held, and its result travels on with the checkin. */
        result = ike_jobs_checkin(p_conn, ike_conn_rekey(p_conn), "rekey_ike_conn checkin_and_delete... %s",
                                  "rekey_ike_conn checkin... %s");
    }
    /* The connection is no longer held, so the job must not keep a pointer to it. */
    p_this->p_ike_conn = NULL;
    return result;
}

rekey_ike_conn_job_t* rekey_ike_conn_job_new(const ike_conn_id_t* p_ike_conn_id)
{
    /* The size covers the whole record, including the p_ike_conn field that the execute callback
       fills in later. */
    return ike_id_job_new(sizeof(rekey_ike_conn_job_t), p_ike_conn_id, rekey_ike_conn_job_exec, rekey_job_priority,
                          "rekey_ike_conn_job_new");
}

static vkr_result_t rekey_child_conn_job_exec(ike_job_t* p_job)
{
    rekey_child_conn_job_t* p_this = (rekey_child_conn_job_t*)p_job;
    child_conn_t* p_child = NULL;
    ike_conn_t* p_conn;
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "rekey_child_conn_job_exec: %p", (void*)p_job);
    /* The child is found by protocol, SPI and local address together, and what comes back checked
       out is the connection that owns it. */
    if ((p_conn = child_conn_mgr_checkout(p_this->proto, p_this->spi, p_this->p_dest, &p_child)) == NULL) {
        vkr_i8_t host[HOST_STRING_SIZE];
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "rekey_child_conn checkout error: %p proto: %u spi: %u local_host: %s",
                  (void*)p_job, (unsigned)p_this->proto, p_this->spi, host_string(p_this->p_dest, host, sizeof(host)));
        return -1;
    }
    ike_conn_log_string(p_conn, log, sizeof(log));
    if (ike_jobs_standby()) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "standby without renegotiation child. %s", log);
        return ike_jobs_checkin(p_conn, 0, NULL, "standby without renegotiation child checkin... %s");
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "rekey_child_conn checkout success: %p %s", (void*)p_job, log);
    /* A closing connection is handed back without a rekey attempt, and the job reports -1. */
    if (p_conn->closing) {
        /* its children move to the successor, which renews them there */
        ike_conn_mgr_checkin(p_conn);
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "rekey_child_conn checkin success...");
        return -1;
    }
    return ike_jobs_checkin(p_conn, ike_conn_rekey_child_conn(p_conn, p_this->proto, p_this->spi),
                            "rekey_child_conn checkin_and_delete success. %s", "rekey_child_conn checkin success. %s");
}

static void rekey_child_conn_job_delete(ike_job_t* p_job)
{
    rekey_child_conn_job_t* p_this = (rekey_child_conn_job_t*)p_job;
    /* The cloned address goes first, because its only pointer sits in the record freed next. */
    host_delete(p_this->p_dest);
    vkr_free(p_this);
}

rekey_child_conn_job_t* rekey_child_conn_job_new(ipsec_protocol_x_e proto, vkr_u32_t spi, const host_t* p_dest)
{
    rekey_child_conn_job_t* p_this;
    if (p_dest == NULL || (p_this = vkr_calloc(1, sizeof(*p_this))) == NULL) {
        return NULL;
    }
    /* The clone frees the job from the lifetime of the caller's host_t. The callbacks are not set
       yet at this point, so a failed clone releases the bare record directly instead of going
       through p_delete. */
    if ((p_this->p_dest = host_clone(p_dest)) == NULL) {
        vkr_free(p_this);
        return NULL;
    }
    p_this->proto = proto;
    p_this->spi = spi;
    p_this->pub_job.p_execute = rekey_child_conn_job_exec;
    p_this->pub_job.p_delete = rekey_child_conn_job_delete;
    p_this->pub_job.p_get_priority = rekey_job_priority;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "%s: %p", "rekey_child_conn_job_new", (void*)p_this);
    return p_this;
}

/*
 * Builds and runs two jobs on a child connection: one closes a child that has expired, the other
 * sets the outbound key of a child. A constructor stores the callbacks and the search key; execute
 * later checks out the parent connection, acts on it and passes it to ike_jobs_checkin, where the
 * result code decides whether the parent is kept or deleted. The jobs hold a search key and no
 * pointer to the connection, so a parent that is gone by then shows up as a failed checkout.
 */
#include "app_ike/jobs/ike_child_jobs.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/jobs/ike_conn_jobs.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/phase2/ph2_timers.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

static vkr_i32_t close_child_conn_job_priority(ike_job_t* p_job)
{
    (void)p_job;
    return IKE_JOB_PRIO_MEDIUM;
}

static vkr_result_t close_child_conn_job_exec(ike_job_t* p_job)
{
    /* The cast holds because pub_job is the first member of the job struct; it has to stay first. */
    close_child_conn_job_t* p_this = (close_child_conn_job_t*)p_job;
    child_conn_t* p_child = NULL;
    ike_conn_t* p_conn;
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
    vkr_i32_t rc;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "close_child_conn_job_exec: %p unique_id: %d", (void*)p_job,
              (vkr_i32_t)p_this->unique_id);
    /* A job made with id 7 is looked up by 7 alone. One made from protocol, SPI and destination
       keeps unique_id 0 from the zeroed allocation and takes the second lookup. */
    p_conn = p_this->unique_id != 0
                 ? child_conn_mgr_checkout_by_id(p_this->unique_id, &p_child)
                 : child_conn_mgr_checkout((ipsec_protocol_x_e)p_this->proto, p_this->spi, p_this->p_dest, &p_child);
    if (p_conn == NULL || p_child == NULL) {
        /* The parent may be found without the child. It must still be checked in, or it would stay
           checked out after the job has ended. */
        if (p_conn != NULL) {
            ike_conn_mgr_checkin(p_conn);
        }
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "close_child_conn checkout error: %p unique_id: %d", (void*)p_job,
                  (vkr_i32_t)p_this->unique_id);
        return -1;
    }
    ike_conn_log_string(p_conn, log, sizeof(log));
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "close_child_conn checkout success: %p %s", (void*)p_job, log);
    /* The texts that describe the child are made before the close; p_child is not touched after
       it. */
    ts_pair_string(p_child->p_local_ts, p_child->p_remote_ts, pair, sizeof(pair));
    IKE_TRACE(MODULE_LOG, LEVEL_INFO, "阶段二过期: %s(%s)", child_conn_log_string(p_child), pair);
    ike_log(VKR_FALSE, 3, IKE_E_CHILD_EXPIRED, "阶段二过期: %s(%s)", child_conn_log_string(p_child), pair);
    /* the peer's copy of the SA expires at the same time: no DELETE */
    rc = ike_conn_close_child_conn_ex(p_conn, p_child, VKR_TRUE, VKR_FALSE);
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ike_conn_close_child_conn res %d", rc);
    /* The result of closing the child decides the fate of the whole parent: a nonzero rc deletes
       the phase-1 connection with it. */
    return ike_jobs_checkin(p_conn, rc, "close_child_conn checkin_and_delete. %s", "close_child_conn checkin. %s");
}

static void close_child_conn_job_delete(ike_job_t* p_job)
{
    close_child_conn_job_t* p_this = (close_child_conn_job_t*)p_job;
    /* p_dest is null for a job made by id or without a destination. */
    host_delete(p_this->p_dest);
    vkr_free(p_this);
}

static close_child_conn_job_t* close_child_conn_job_alloc(void)
{
    close_child_conn_job_t* p_this = vkr_calloc(1, sizeof(*p_this));
    if (p_this != NULL) {
        p_this->pub_job.p_execute = close_child_conn_job_exec;
        p_this->pub_job.p_delete = close_child_conn_job_delete;
        p_this->pub_job.p_get_priority = close_child_conn_job_priority;
    }
    return p_this;
}

close_child_conn_job_t* close_child_conn_job_new(ipsec_protocol_e proto, vkr_u32_t spi, const host_t* p_dest)
{
    close_child_conn_job_t* p_this = close_child_conn_job_alloc();
    if (p_this == NULL) {
        return NULL;
    }
    /* If the clone fails, the job owns nothing but its own memory, so a plain free is enough. */
    if (p_dest != NULL && (p_this->p_dest = host_clone(p_dest)) == NULL) {
        vkr_free(p_this);
        return NULL;
    }
    p_this->proto = proto;
    p_this->spi = spi;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "%s: %p", "close_child_conn_job_new", (void*)p_this);
    return p_this;
}

close_child_conn_job_t* close_child_conn_job_new_by_id(vkr_u32_t unique_id)
{
    close_child_conn_job_t* p_this = close_child_conn_job_alloc();
    if (p_this == NULL) {
        return NULL;
    }
    /* The id must not be 0, since execute takes 0 to mean a lookup by protocol, SPI and
       destination. */
    p_this->unique_id = unique_id;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "%s: %p", "close_child_conn_job_new_by_id", (void*)p_this);
    return p_this;
}

static vkr_i32_t delay_install_child_sa_job_priority(ike_job_t* p_job)
{
    (void)p_job;
    return IKE_JOB_PRIO_HIGH; /* the new SA's outbound half is due now */
}

static vkr_result_t delay_install_child_sa_job_exec(ike_job_t* p_job)
{
    delay_install_child_sa_job_t* p_this = (delay_install_child_sa_job_t*)p_job;
    child_conn_t* p_child = NULL;
    ike_conn_t* p_conn = child_conn_mgr_checkout_by_id(p_this->unique_id, &p_child);
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    if (p_conn == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "delay_install_child_sa checkout error...");
        return -1;
    }
    ike_conn_log_string(p_conn, log, sizeof(log));
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "delay_install_child_sa checkout success. %s", log);
    set_out_key(p_conn, p_this->unique_id);
    /* del_flag is read after set_out_key, so a flag raised during that call also counts. A set
       flag becomes -1, which deletes the connection. */
    return ike_jobs_checkin(p_conn, p_conn->del_flag ? -1 : 0, "delay_install_child_sa checkin_and_delete. %s",
                            "delay_install_child_sa checkin. %s");
}

static void delay_install_child_sa_job_delete(ike_job_t* p_job) { vkr_free(p_job); }

delay_install_child_sa_job_t* delay_install_child_sa_job_new(vkr_u32_t unique_id)
{
    delay_install_child_sa_job_t* p_this = vkr_calloc(1, sizeof(*p_this));
    if (p_this == NULL) {
        return NULL;
    }
    p_this->unique_id = unique_id;
    p_this->pub_job.p_execute = delay_install_child_sa_job_exec;
    p_this->pub_job.p_delete = delay_install_child_sa_job_delete;
    p_this->pub_job.p_get_priority = delay_install_child_sa_job_priority;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "%s: %p", "delay_install_child_sa_job_new", (void*)p_this);
    return p_this;
}

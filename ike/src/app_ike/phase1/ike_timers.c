/*
 * Arms the timed jobs of a phase-1 connection. Each add function builds a job from the
 * connection's conn_id and hands it with a delay in seconds to the process's timeout queue through
 * one of two helpers. Both helpers delete a job the queue refuses and differ in how loudly they
 * trace it. No function here returns a result, so callers do not learn of a refusal.
 */
#include "app_ike/phase1/ike_timers.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/context/ike_process.h"
#include "app_ike/jobs/ike_conn_jobs.h"
#include "app_ike/jobs/ike_rekey_jobs.h"
#include "app_ike/phase1/ike_lifetime.h"
#include "app_ike/phase1/ike_ph1.h"
#include "app_ike/phase1/ike_send.h"
#include "trace/ike_debug.h"

/* A refused job is dropped: the next event of the connection arms anew. */
static void ike_timer_arm(ike_job_t* p_job, vkr_u32_t seconds)
{
    /* Once accepted, the job belongs to the queue; after a refusal it is still ours and must be
       deleted. A null job arms nothing. */
    if (p_job != NULL && ike_process_dispatch_timeout_job(p_job, (vkr_i32_t)seconds) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "timer job refused: %p", (void*)p_job);
        ike_job_delete(p_job);
    }
}

static const ike_cfg_t* ike_timer_cfg(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn->p_peer_cfg != NULL ? peer_cfg_get_ike(p_ike_conn->p_peer_cfg) : NULL;
}

void add_recv_ph1(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn == NULL || p_ike_conn->p_ph1 == NULL) {
        return;
    }
    /* The job carries the sequence current at this moment, so msg_seq must already be that of the
       message to be resent. */
    ike_timer_arm((ike_job_t*)retransmit_job_new(&p_ike_conn->conn_id, 0, (vkr_u8_t)p_ike_conn->p_ph1->msg_seq),
                  IKE_PH1_RETRANSMIT_INTERVAL);
}

vkr_u32_t ike_conn_nat_keepalive_interval(const ike_conn_t* p_ike_conn)
{
    const ike_cfg_t* p_ike = p_ike_conn != NULL ? ike_timer_cfg(p_ike_conn) : NULL;
    vkr_u32_t interval = p_ike != NULL ? ike_cfg_get_nat_keepalive(p_ike) : 0;
    /* No connection, no configuration and a configured 0 all end here as 0 and give 20 seconds. */
    return interval != 0 ? interval : IKE_NAT_KEEPALIVE_DEFAULT;
}

void add_nat_keepalive_event(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn == NULL) {
        return;
    }
    ike_timer_arm((ike_job_t*)send_keepalive_job_new(&p_ike_conn->conn_id),
                  ike_conn_nat_keepalive_interval(p_ike_conn));
}

void add_dpd_event(ike_conn_t* p_ike_conn, vkr_u16_t type, vkr_u32_t interval, vkr_u32_t seq)
{
    vkr_u32_t delay;
    if (p_ike_conn == NULL) {
        return;
    }
    if (type == IKE_DPD_R_U_THERE) {
        /* An interval of 30 gives 30 seconds whatever is configured; the configuration is read
           only for 0. */
        delay = interval != 0 ? interval : ike_cfg_get_dpd_interval(ike_timer_cfg(p_ike_conn));
    } else if (type == IKE_DPD_R_U_THERE_ACK) {
        /* An answer goes out without delay, so the interval argument is ignored. */
        delay = 0;
    } else {
        return;
    }
    ike_timer_arm((ike_job_t*)send_dpd_job_new(&p_ike_conn->conn_id, type, seq), delay);
}

/* A refusal of the rekey or close job is reported: nothing arms it again. */
static void ike_timer_arm_traced(ike_job_t* p_job, vkr_u32_t sec, const vkr_i8_t* p_refused, const vkr_i8_t* p_log)
{
    if (p_job != NULL && ike_process_dispatch_timeout_job(p_job, (vkr_i32_t)sec) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "%s: %s", p_refused, p_log);
        ike_job_delete(p_job);
    }
}

void add_upd_ph1_sec(ike_conn_t* p_ike_conn, vkr_u32_t sec)
{
    if (p_ike_conn == NULL) {
        return;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段一(%u秒)后更新: %s", sec, p_ike_conn->log_str);
    ike_timer_arm_traced((ike_job_t*)rekey_ike_conn_job_new(&p_ike_conn->conn_id), sec,
                         "ike_process_dispatch_timeout_job update ph1 error", p_ike_conn->log_str);
}

void add_upd_ph1(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn != NULL) {
        /* The delay counts from this call, as does the one in add_del_ph1, so the two should be
           armed together for the rekey to keep its distance from the close. */
        add_upd_ph1_sec(p_ike_conn, get_soft_lifetime(p_ike_conn->life_time));
    }
}

void add_del_ph1_sec(ike_conn_t* p_ike_conn, vkr_u32_t sec)
{
    if (p_ike_conn == NULL) {
        return;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段一(%u秒)后删除: %s", sec, p_ike_conn->log_str);
    ike_timer_arm_traced((ike_job_t*)close_ike_conn_job_new(&p_ike_conn->conn_id), sec,
                         "ike_process_dispatch_timeout_job del error", p_ike_conn->log_str);
}

void add_del_ph1(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn != NULL) {
        /* Uses the full lifetime: a life_time of 3600 closes the connection 3600 seconds after
           this call. */
        add_del_ph1_sec(p_ike_conn, p_ike_conn->life_time);
    }
}

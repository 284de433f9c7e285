/*
 * Implements the jobs that act on a phase-1 connection: starting a negotiation, handling a
 * received message, retransmitting, sending keep-alive and DPD messages, and closing at expiry. A
 * constructor fills a zeroed record with callbacks and whatever is needed to find the connection;
 * execute checks the connection out, runs one operation and gives it back. Most paths end in
 * ike_jobs_checkin, which turns the operation's result into keeping or deleting the connection.
 * The delete callback frees what the record owns, whether or not execute did anything. A
 * connection must be given back exactly once and not be used afterwards.
 */
#include "app_ike/jobs/ike_conn_jobs.h"

#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/phase1/ike_timers.h"
#include "ike_module.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

vkr_bool_t ike_jobs_standby(void)
{
    return get_computer_state() == VRRP_STATUS_BACKUP;
}

/* Every job ends alike: 0 checks the connection in, anything else checks it
 * in and deletes it. */
vkr_result_t ike_jobs_checkin(ike_conn_t* p_conn, vkr_i32_t rc, const vkr_i8_t* p_deleted, const vkr_i8_t* p_kept)
{
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    /* The text is made first because the connection must not be read once it has been given back. */
    ike_conn_log_string(p_conn, log, sizeof(log));
    /* p_deleted may be null, which only drops the trace. p_kept is not tested and must be a real
       format whenever rc is 0. Either may leave out its %s, since a surplus printf argument is
       ignored. */
    if (rc != 0 && p_deleted != NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, p_deleted, log);
    }
    if (rc != 0) {
        ike_conn_mgr_checkin_and_delete(p_conn);
        /* Every nonzero rc is reduced to -1: an operation that returned 5 still makes the job
           return -1. */
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, p_kept, log);
    ike_conn_mgr_checkin(p_conn);
    return 0;
}

ike_conn_t* ike_jobs_checkout(const ike_conn_id_t* p_id, const vkr_i8_t* p_error, const vkr_i8_t* p_success)
{
    /* A connection returned from here belongs to the job until it is checked in, so every later
       path has to reach a check-in. */
    ike_conn_t* p_conn = ike_conn_mgr_checkout(p_id);
    vkr_i8_t text[IKE_CONN_LOG_SIZE];
    if (p_conn == NULL) {
        (void)snprintf(text, sizeof(text), "%llX", p_id != NULL ? (unsigned long long)p_id->initiator_cookie : 0ULL);
        /* The failure text is the initiator cookie in hex without leading zeros: 0x00AB is traced
           as "AB", and a null id as "0". p_error is required, while p_success may be null. */
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, p_error, text);
        return NULL;
    }
    if (p_success != NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, p_success, ike_conn_log_string(p_conn, text, sizeof(text)));
    }
    return p_conn;
}

/* ---- acquire: start negotiating a child configuration ---- */

static vkr_result_t process_acq_job_exec(ike_job_t* p_job)
{
    process_acq_job_t* p_this = (process_acq_job_t*)p_job;
    peer_cfg_t* p_peer = p_this->p_peer_cfg;
    child_cfg_t* p_child = p_this->p_child_cfg;
    peer_cfg_t* p_looked_peer = NULL;
    child_cfg_t* p_looked_child = NULL;
    ike_conn_t* p_conn;
    vkr_result_t result = -1;
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    /* A policy marked for deletion must not start a negotiation. The job returns 0 here, before it
       has taken any reference or connection. */
    if (p_this->p_sp != NULL && sp_get_mark_delete(p_this->p_sp)) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "process_acquire sp will to be delete");
        return 0;
    }
    /* Both configurations are needed. If either is missing, the pair is looked up again through
       the policy, so the two in use always come from the same source. */
    if (p_peer == NULL || p_child == NULL) {
        if (p_this->p_sp == NULL) {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "acquire job param error");
            return -1;
        }
        if (ike_config_get_cfg_by_sp(p_this->p_sp, &p_looked_peer, &p_looked_child) != 0) {
            vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
            ts_pair_string(&p_this->tsi, &p_this->tsr, pair, sizeof(pair));
            ike_log(VKR_FALSE, 1, IKE_E_COMMON_ERROR, "查找配置失败: %s", pair);
            ike_log(VKR_TRUE, 1, IKE_E_COMMON_ERROR, "failed to find configuration: %s", pair);
            return -1;
        }
        /* The looked-up pair stays in its own variables as well, so that the exit can release it
           without touching the references that belong to the job. */
        p_peer = p_looked_peer;
        p_child = p_looked_child;
    }
    /* result is still -1 here, so a peer without an IKE configuration fails the job before any
       connection is checked out. */
    if (peer_cfg_get_ike(p_peer) == NULL) {
        goto out;
    }
    if ((p_conn = ike_conn_mgr_checkout_by_config(p_peer)) == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "process_acquire checkout error...");
        goto out;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "process_acquire checkout success. %s",
              ike_conn_log_string(p_conn, log, sizeof(log)));
    /* Status INIT with no phase-1 object marks a connection on which nothing has been negotiated
       yet. It needs its peer configuration before ike_conn_initiate; any other connection is
       reused. */
    if (p_conn->status == PH1_STATUS_INIT && p_conn->p_ph1 == NULL) {
        ike_cfg_t* p_ike = peer_cfg_get_ike(p_peer);
        if (ike_conn_set_peer_cfg(p_conn, p_peer) != 0) {
            /* A connection that could not take its configuration is of no use, so the fixed -1
               deletes it. It has then been given back, and the exit must not check it in again. */
            result =
                ike_jobs_checkin(p_conn, -1, "process_acquire checkin_and_delete. %s", "process_acquire checkin. %s");
            goto out;
        }
        /* The name is written into log again now that the configuration is set, and the English
           line below reads the same buffer, so this call has to stay first. */
        ike_log(VKR_FALSE, 3, IKE_E_IKE_CREATED, "创建阶段一: %s(%s-%s) cookie: %llX", ike_conn_log_string(p_conn, log, sizeof(log)),
                p_ike->p_local, p_ike->p_remote, (unsigned long long)p_conn->conn_id.initiator_cookie);
        ike_log(VKR_TRUE, 3, IKE_E_IKE_CREATED, "create Phase 1: %s(%s-%s) cookie: %llX", log, p_ike->p_local,
                p_ike->p_remote, (unsigned long long)p_conn->conn_id.initiator_cookie);
    } else if (ike_conn_find_exist_child_cfg(p_conn, p_child, VKR_TRUE)) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "已有阶段二使用该配置（%s）进行协商，放弃当前协商", child_cfg_get_name(p_child));
        /* The child configuration is already in use on this connection, so a second request for it
           ends as a success: the connection is kept and nothing new is started. */
        ike_conn_mgr_checkin(p_conn);
        result = 0;
        goto out;
    } else {
        ike_cfg_t* p_ike = peer_cfg_get_ike(p_peer); /* checked above */
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "触发协商二阶段: %s", child_cfg_get_name(p_child));
        ike_log(VKR_FALSE, 3, IKE_E_COMMON_INFO, "复用阶段一协商会话: %s(%s-%s)", log, p_ike->p_local, p_ike->p_remote);
        ike_log(VKR_TRUE, 3, IKE_E_COMMON_INFO, "reuse negotiation session of Phase 1: %s(%s-%s)", log, p_ike->p_local,
                p_ike->p_remote);
    }
    /* New and reused connections meet here. The result of ike_conn_initiate decides whether the
       connection is kept, and it becomes the job's result as 0 or -1. */
    result = ike_jobs_checkin(p_conn, ike_conn_initiate(p_conn, p_child, &p_this->tsi, &p_this->tsr),
                              "process_acquire checkin_and_delete. %s", "process_acquire checkin. %s");
out:
    /* only the references this run took; the job's own go with the job */
    child_cfg_delete(p_looked_child);
    peer_cfg_delete(p_looked_peer);
    return result;
}

static void process_acq_job_delete(ike_job_t* p_job)
{
    process_acq_job_t* p_this = (process_acq_job_t*)p_job;
    /* The references go here and not in execute, so a job that is dropped without running releases
       them too. Those not set at construction are null. */
    peer_cfg_delete(p_this->p_peer_cfg);
    child_cfg_delete(p_this->p_child_cfg);
    sp_delete(p_this->p_sp);
    vkr_free(p_this);
}

static vkr_i32_t process_acq_job_priority(ike_job_t* p_job)
{
    (void)p_job;
    return IKE_JOB_PRIO_MEDIUM;
}

static process_acq_job_t* process_acq_job_alloc(void)
{
    process_acq_job_t* p_this = vkr_calloc(1, sizeof(*p_this));
    if (p_this != NULL) {
        p_this->pub_job.p_execute = process_acq_job_exec;
        p_this->pub_job.p_delete = process_acq_job_delete;
        p_this->pub_job.p_get_priority = process_acq_job_priority;
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "%s: %p", "process_acq_job_new", (void*)p_this);
    }
    return p_this;
}

process_acq_job_t* process_acq_job_new(secpolicy_t* p_sp, traffic_selector_t tsi, traffic_selector_t tsr)
{
    process_acq_job_t* p_this;
    /* When this returns null, the policy reference has not been taken over and remains with the
       caller. */
    if (p_sp == NULL || (p_this = process_acq_job_alloc()) == NULL) {
        return NULL;
    }
    p_this->p_sp = p_sp;
    p_this->tsi = tsi;
    p_this->tsr = tsr;
    return p_this;
}

process_acq_job_t* process_acq_job_new_with_cfg(peer_cfg_t* p_peer_cfg, child_cfg_t* p_child_cfg)
{
    process_acq_job_t* p_this;
    traffic_selector_t* p_ts;
    if (p_peer_cfg == NULL || p_child_cfg == NULL || (p_this = process_acq_job_alloc()) == NULL) {
        return NULL;
    }
    /* References are taken only after the allocation has succeeded, so a null return leaves both
       counts unchanged. */
    peer_cfg_get_ref(p_peer_cfg);
    child_cfg_get_ref(p_child_cfg);
    p_this->p_peer_cfg = p_peer_cfg;
    p_this->p_child_cfg = p_child_cfg;
    /* Only the first selector of each list is used: with two local subnets, tsi gets the first. An
       empty list leaves the selector all zero from the allocation. p_sp stays null, so execute
       skips its policy check. */
    if ((p_ts = ts_list_first(child_cfg_get_localtss(p_child_cfg))) != NULL) {
        p_this->tsi = *p_ts;
    }
    if ((p_ts = ts_list_first(child_cfg_get_remotetss(p_child_cfg))) != NULL) {
        p_this->tsr = *p_ts;
    }
    return p_this;
}

/* ---- a received message ---- */

static vkr_result_t process_message_job_exec(ike_job_t* p_job)
{
    process_message_job_t* p_this = (process_message_job_t*)p_job;
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    ike_conn_t* p_conn;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "process_message: %p", (void*)p_this);
    if ((p_conn = ike_conn_mgr_checkout_by_message(p_this->p_msg)) == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "process_message checkout error...");
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "process_message checkout success. %s",
              ike_conn_log_string(p_conn, log, sizeof(log)));
    /* The message is only lent to the connection here; the job still owns it and frees it in its
       delete callback. A nonzero result deletes the connection. */
    return ike_jobs_checkin(p_conn, ike_conn_process_message(p_conn, p_this->p_msg),
                            "process_message checkin_and_delete. %s", "process_message checkin. %s");
}

static void process_message_job_delete(ike_job_t* p_job)
{
    process_message_job_t* p_this = (process_message_job_t*)p_job;
    message_delete(p_this->p_msg);
    vkr_free(p_this);
}

static vkr_i32_t process_message_job_priority(ike_job_t* p_job)
{
    process_message_job_t* p_this = (process_message_job_t*)p_job;
    /* The priority depends on the message, so p_msg has to stay valid for as long as the priority
       can be asked for. */
    switch (message_get_exchange_type(p_this->p_msg)) {
    case IKE_EXCH_MAIN_MODE:
        return IKE_JOB_PRIO_LOW;
    case IKE_EXCH_INFORMATIONAL:
        return IKE_JOB_PRIO_HIGH;
    /* Quick Mode and Aggressive Mode messages, among others, end up here. */
    default:
        return IKE_JOB_PRIO_MEDIUM;
    }
}

process_message_job_t* process_message_job_new(message_t* p_msg)
{
    process_message_job_t* p_this;
    /* When this returns null, the message has not been taken over, and the caller still has to
       delete it. */
    if (p_msg == NULL || (p_this = vkr_calloc(1, sizeof(*p_this))) == NULL) {
        return NULL;
    }
    p_this->pub_job.p_execute = process_message_job_exec;
    p_this->pub_job.p_delete = process_message_job_delete;
    p_this->pub_job.p_get_priority = process_message_job_priority;
    p_this->p_msg = p_msg;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "%s: %p", "process_message_job_new", (void*)p_this);
    return p_this;
}

/* ---- timers of a connection named by its id ---- */

static vkr_i32_t ike_jobs_priority_high(ike_job_t* p_job)
{
    (void)p_job;
    return IKE_JOB_PRIO_HIGH;
}

static vkr_i32_t ike_jobs_priority_medium(ike_job_t* p_job)
{
    (void)p_job;
    return IKE_JOB_PRIO_MEDIUM;
}

static void ike_id_job_delete(ike_job_t* p_job)
{
    ike_id_job_t* p_this = (ike_id_job_t*)p_job;
    ike_conn_id_delete(p_this->p_ike_conn_id);
    vkr_free(p_this);
}

/* The record is filled through the ike_id_job_t view, so the caller's struct must begin with the
   same two members in the same order, and size must cover the whole struct. Fields after the id
   start as zero and are set by the caller once it has checked for null. */
void* ike_id_job_new(vkr_size_t size, const ike_conn_id_t* p_id, ike_job_execute_cb_t p_exec,
                            ike_job_get_priority_cb_t p_priority, const vkr_i8_t* p_name)
{
    ike_id_job_t* p_this;
    if (p_id == NULL || (p_this = vkr_calloc(1, size)) == NULL) {
        return NULL;
    }
    /* The id is copied because the job may outlive the connection it names; a stale copy then
       simply finds nothing at checkout. */
    if ((p_this->p_ike_conn_id = ike_conn_id_clone(p_id)) == NULL) {
        vkr_free(p_this);
        return NULL;
    }
    p_this->pub_job.p_execute = p_exec;
    p_this->pub_job.p_delete = ike_id_job_delete;
    p_this->pub_job.p_get_priority = p_priority;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "%s: %p", p_name, (void*)p_this);
    return p_this;
}

static vkr_result_t retransmit_job_exec(ike_job_t* p_job)
{
    retransmit_job_t* p_this = (retransmit_job_t*)p_job;
    ike_conn_t* p_conn =
        ike_jobs_checkout(p_this->p_ike_conn_id, "retransmit checkout error: %s", "retransmit checkout success: %s");
    if (p_conn == NULL) {
        return -1;
    }
    /* A nonzero result from ike_conn_retransmit ends the whole connection, not just this message. */
    return ike_jobs_checkin(p_conn, ike_conn_retransmit(p_conn, p_this->msg_id, p_this->msg_seq, VKR_TRUE),
                            "retransmit checkin_and_delete: %s", "retransmit checkin: %s");
}

retransmit_job_t* retransmit_job_new(const ike_conn_id_t* p_ike_conn_id, vkr_u32_t msg_id, vkr_u8_t msg_seq)
{
    retransmit_job_t* p_this = ike_id_job_new(sizeof(*p_this), p_ike_conn_id, retransmit_job_exec,
                                              ike_jobs_priority_high, "retransmit_job_new");
    /* The shared constructor knows nothing of these two fields, so they are set here, before the
       job is handed out. */
    if (p_this != NULL) {
        p_this->msg_id = msg_id;
        p_this->msg_seq = msg_seq;
    }
    return p_this;
}

static vkr_result_t send_keepalive_job_exec(ike_job_t* p_job)
{
    send_keepalive_job_t* p_this = (send_keepalive_job_t*)p_job;
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    ike_conn_t* p_conn = ike_jobs_checkout(p_this->p_ike_conn_id, "send_keepalive checkout error...",
                                           "send_keepalive checkout success. %s");
    vkr_i32_t rc = 0;
    if (p_conn == NULL) {
        return -1;
    }
    /* A standby node sends nothing but registers another keep-alive event. rc stays 0, so the
       connection is kept. */
    if (ike_jobs_standby()) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "standby does not send nat keepalive. %s",
                  ike_conn_log_string(p_conn, log, sizeof(log)));
        add_nat_keepalive_event(p_conn);
    } else {
        rc = ike_conn_send_keepalive(p_conn);
    }
    return ike_jobs_checkin(p_conn, rc, "send_keepalive checkin_and_delete...", "send_keepalive checkin...");
}

send_keepalive_job_t* send_keepalive_job_new(const ike_conn_id_t* p_ike_conn_id)
{
    /* Due at its time: a late keep-alive lets the NAT mapping lapse. */
    return ike_id_job_new(sizeof(send_keepalive_job_t), p_ike_conn_id, send_keepalive_job_exec,
                          ike_jobs_priority_high, "send_keepalive_job_new");
}

static vkr_result_t send_dpd_job_exec(ike_job_t* p_job)
{
    send_dpd_job_t* p_this = (send_dpd_job_t*)p_job;
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    ike_conn_t* p_conn =
        ike_jobs_checkout(p_this->p_ike_conn_id, "send_dpd checkout error...", "send_dpd checkout success. %s");
    vkr_i32_t rc = 0;
    if (p_conn == NULL) {
        return -1;
    }
    if (ike_jobs_standby()) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "standby does not send dpd. %s",
                  ike_conn_log_string(p_conn, log, sizeof(log)));
        /* The event gets the connection's current dpd_seq_s and the request type, not the type and
           seq stored in this job, which may be out of date by now. */
        add_dpd_event(p_conn, IKE_DPD_R_U_THERE, 0, p_conn->dpd_seq_s);
    } else {
        /* When the node is not on standby, the stored type and number are sent, so the same job
           serves both requests and replies. */
        rc = ike_conn_send_dpd(p_conn, p_this->type, p_this->seq);
    }
    return ike_jobs_checkin(p_conn, rc, "send_dpd checkin_and_delete. %s", "send_dpd checkin. %s");
}

send_dpd_job_t* send_dpd_job_new(const ike_conn_id_t* p_ike_conn_id, vkr_u16_t type, vkr_u32_t seq)
{
    /* A probe held behind a backlog would count a live peer as dead. */
    send_dpd_job_t* p_this = ike_id_job_new(sizeof(*p_this), p_ike_conn_id, send_dpd_job_exec,
                                            ike_jobs_priority_high, "send_dpd_job_new");
    if (p_this != NULL) {
        p_this->type = type;
        p_this->seq = seq;
    }
    return p_this;
}

static vkr_result_t close_ike_conn_job_exec(ike_job_t* p_job)
{
    close_ike_conn_job_t* p_this = (close_ike_conn_job_t*)p_job;
    ike_conn_t* p_conn = ike_conn_mgr_checkout(p_this->p_ike_conn_id);
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
    if (p_conn == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "close_ike_conn checkout error: %p", (void*)p_job);
        return -1;
    }
    ike_conn_log_string(p_conn, log, sizeof(log));
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "close_ike_conn checkout success. %s", log);
    /* Names and addresses are turned into text while the connection is still held; the trace after
       the close uses only that text. */
    host_pair_string(p_conn->p_local, p_conn->p_remote, pair, sizeof(pair));
    IKE_TRACE(MODULE_LOG, LEVEL_INFO, "阶段一过期: %s(%s)", log, pair);
    ike_log(VKR_FALSE, 3, IKE_E_IKE_EXPIRED, "阶段一过期: %s(%s)", log, pair);
    /* The result of the close is dropped because the connection is deleted in either case. */
    if (!ike_jobs_standby()) {
        (void)ike_conn_close(p_conn);
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "close_ike_conn checkin_and_delete. %s", log);
    ike_conn_mgr_checkin_and_delete(p_conn);
    /* -1 is the normal result here: it matches what ike_jobs_checkin returns after a deletion and
       does not mean that the close failed. */
    return -1;
}

close_ike_conn_job_t* close_ike_conn_job_new(const ike_conn_id_t* p_ike_conn_id)
{
    /* This job has medium priority, unlike the retransmit, keep-alive and DPD jobs, which are
       high. */
    return ike_id_job_new(sizeof(close_ike_conn_job_t), p_ike_conn_id, close_ike_conn_job_exec,
                          ike_jobs_priority_medium, "close_ike_conn_job_new");
}

/* These two wrappers give the makers the common ike_job_t type that the hooks expect. The cast is
   valid because pub_job comes first, and a null from the constructor passes through unchanged. */
static ike_job_t* ike_jobs_make_acquire(peer_cfg_t* p_peer_cfg, child_cfg_t* p_child_cfg)
{
    return (ike_job_t*)process_acq_job_new_with_cfg(p_peer_cfg, p_child_cfg);
}

static ike_job_t* ike_jobs_make_message(message_t* p_msg)
{
    return (ike_job_t*)process_message_job_new(p_msg);
}

/* Must run before the first start request or received message that is to become a job, since both
   reach the constructors through these hooks. */
void ike_conn_jobs_install(void)
{
    ike_conn_mgr_set_acquire_job_new(ike_jobs_make_acquire);
    ike_network_set_message_job_new(ike_jobs_make_message);
}

/*
 * Arms the delayed jobs of a phase-2 child and does the work that is due when they fire. The add_
 * functions create a job, hand it to the process with a delay in seconds and delete it themselves
 * if it is refused. Jobs name their target by ids, or by SPI and address, so a child that has gone
 * in the meantime is simply not found. For resends, add_recv_ph2 and ph2_retransmit form a loop
 * that ends when the child moves to another message or the retry limit is reached.
 */
#include "app_ike/phase2/ph2_timers.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/context/ike_process.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/jobs/ike_child_jobs.h"
#include "app_ike/jobs/ike_conn_jobs.h"
#include "app_ike/jobs/ike_job.h"
#include "app_ike/jobs/ike_rekey_jobs.h"
#include "app_ike/phase1/ike_lifetime.h"
#include "app_ike/rekey/ike_rekey.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/phase2/ph2_sa.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <time.h>

vkr_i32_t ph2_remove_child(ike_conn_t* p_ike_conn, child_conn_t* p_child)
{
    (void)ike_conn_delete_child_conn(p_ike_conn, p_child);
    /* Counted after the deletion, so the child just removed no longer keeps the connection alive,
       while a queued task still does. */
    return ike_conn_get_child_count(p_ike_conn) == 0 && ike_conn_get_task_count(p_ike_conn) == 0 ? -1 : 0;
}

vkr_i32_t ph2_retransmit(ike_conn_t* p_ike_conn, child_conn_t* p_child, vkr_u8_t msg_seq, vkr_bool_t add_timeout_event)
{
    vkr_result_t sent;
    if (p_ike_conn == NULL || p_child == NULL) {
        return 0;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "retransmit ph2 checkout success. %s [msg_seq:%d  retran_seq:%d]",
              child_conn_log_string(p_child), (vkr_i32_t)p_child->msg_seq, (vkr_i32_t)msg_seq);
    /* A timer may fire after the exchange has moved on. One armed for message 1 finds msg_seq 3
       once ph2_bring_up has run, and ends without sending or arming again. An established
       responder has nothing left to resend. */
    if (msg_seq != p_child->msg_seq || (p_child->direction == 1 && p_child->status == PH2_STATUS_RUNNING)) {
        return 0;
    }
    if (p_child->retran_cnt >= PH2_RETRANSMIT_MAX) {
        ike_log(VKR_FALSE, 1, IKE_E_CHILD_RETRANSMIT, "阶段二消息%d重传超过最大次数: %s ", (vkr_i32_t)msg_seq,
                child_conn_log_string(p_child));
        ike_log(VKR_TRUE, 1, IKE_E_CHILD_RETRANSMIT,
                "message %d in Phase 2 retransmitted exceeding the mamxium number limition: %s ", (vkr_i32_t)msg_seq,
                child_conn_log_string(p_child));
        (void)ike_conn_reconnect(p_ike_conn, p_child);
        /* The reconnect above still needs the child, so removal comes last; the child must not be
           used after this. */
        return ph2_remove_child(p_ike_conn, p_child);
    }
    sent = ike_send_ph2_packet(p_child);
    /* Without add_timeout_event the message goes out once, neither counted nor followed by another
       timer. */
    if (add_timeout_event) {
        /* every attempt counts, or a dead network resends for ever */
        p_child->retran_cnt++;
        add_recv_ph2(p_child);
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO,
              sent == 0 ? "阶段二重传消息： %s [msg_seq:%d\tretran_cnt:%u] success"
                        : "阶段二重传消息： %s [msg_seq:%d\tretran_cnt:%u] error",
              child_conn_log_string(p_child), (vkr_i32_t)msg_seq, p_child->retran_cnt);
    return 0;
}

void set_out_key(ike_conn_t* p_ike_conn, vkr_u32_t unique_id)
{
    /* Looked up by id because the child may have been deleted during the delay; that is only worth
       a warning. */
    child_conn_t* p_child = ike_conn_find_child_conn_by_unique_id(p_ike_conn, unique_id);
    if (p_child == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "delay_install_child_sa error. %u", unique_id);
        return;
    }
    (void)set_key_to_kernel_out(p_child);
    p_child->delay_set_out_key = 1;
    /* Comes after the new outbound SA has been handed to the host, so the old SAs are not closed
       before their replacement was tried. */
    ike_conn_retire_replaced(p_ike_conn, p_child);
}

void add_recv_ph2(child_conn_t* p_child)
{
    ike_job_t* p_job;
    if (p_child == NULL || p_child->ph1 == NULL) {
        return;
    }
    /* The job records the msg_seq of this moment; ph2_retransmit compares it with the child's
       current one to recognise an outdated timer. */
    p_job = (ike_job_t*)retransmit_job_new(&p_child->ph1->conn_id, p_child->msg_id, p_child->msg_seq);
    /* a refused job is dropped: the child's next event arms anew */
    if (p_job != NULL && ike_process_dispatch_timeout_job(p_job, PH2_RETRANSMIT_INTERVAL) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ph2 timer job refused: %p", (void*)p_job);
        ike_job_delete(p_job);
    }
}

void add_set_key_ph2(child_conn_t* p_child)
{
    ike_job_t* p_job;
    if (p_child == NULL || (p_job = (ike_job_t*)delay_install_child_sa_job_new(p_child->unique_id)) == NULL) {
        return;
    }
    if (ike_process_dispatch_timeout_job(p_job, PH2_SET_KEY_DELAY) != 0) {
        ike_job_delete(p_job);
    }
}

void add_del_ph2_x(child_conn_t* p_child, vkr_u32_t sec)
{
    ike_job_t* p_job;
    if (p_child == NULL) {
        return;
    }
    /* end_time is set to the moment the removal job is due: armed at 1000 with 3600 seconds, it
       becomes 4600. */
    p_child->end_time = (vkr_u32_t)time(NULL) + sec;
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二(%u秒)后删除: %s", sec, child_conn_log_string(p_child));
    p_job = (ike_job_t*)close_child_conn_job_new_by_id(p_child->unique_id);
    if (p_job != NULL && ike_process_dispatch_timeout_job(p_job, (vkr_i32_t)sec) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_process_dispatch_timeout_job del ph2 error: %s",
                  child_conn_log_string(p_child));
        ike_job_delete(p_job);
    }
}

void add_del_ph2(child_conn_t* p_child)
{
    /* A lifetime of 0 arms no removal, and the child then has no hard expiry from here. */
    if (p_child != NULL && p_child->life_time != 0) {
        p_child->create_time = (vkr_u32_t)time(NULL);
        add_del_ph2_x(p_child, p_child->life_time);
    }
}

void add_upd_ph2_sec(child_conn_t* p_child, vkr_u32_t sec)
{
    ipsec_protocol_x_e proto;
    ike_job_t* p_job;
    if (p_child == NULL) {
        return;
    }
    /* The value must match exactly: ESP alone, or ESP together with AH. */
    if (p_child->proto_id == CHILD_PROTO_ESP) {
        proto = PROTO_X_ESP;
    } else if (p_child->proto_id == (CHILD_PROTO_ESP | CHILD_PROTO_AH)) {
        proto = PROTO_X_AHESP;
    } else {
        return;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二(%u秒)后更新: %s", sec, child_conn_log_string(p_child));
    /* The job finds the SA by its inbound SPI and local address, so both must be set in the child
       before this is called. */
    p_job = (ike_job_t*)rekey_child_conn_job_new(proto, p_child->esp_spi_in, &p_child->local_addr);
    if (p_job != NULL && ike_process_dispatch_timeout_job(p_job, (vkr_i32_t)sec) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_process_dispatch_timeout_job update ph2 error: %s",
                  child_conn_log_string(p_child));
        ike_job_delete(p_job);
    }
}

/* ph2_bring_up arms this for the initiator, and for the responder only if the global configuration
   asks for it. */
void add_upd_ph2(child_conn_t* p_child)
{
    if (p_child != NULL) {
        add_upd_ph2_sec(p_child, get_soft_lifetime(p_child->life_time));
    }
}

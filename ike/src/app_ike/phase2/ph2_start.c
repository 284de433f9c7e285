/*
 * Starts quick-mode negotiations, takes in received quick-mode messages and sends the replies.
 * ike_ph2_install hooks start_nego_ph2 and ike_ph2_exchange into the connections; both get their
 * child from ph2_child_new when they need a new one and leave the protocol steps to ph2_fsm_gm.
 * Each child keeps its last datagram in p_last_packet, the hash of the last message it accepted in
 * last_hash and a resend count in retran_cnt. Together these let a repeated message be answered
 * without running the state machine again while the child is still negotiating.
 */
#include "app_ike/phase2/ph2_start.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/phase1/ike_send.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "app_ike/phase2/ph2_match.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

/* Sends the stored datagram and leaves it in place, so the timer and the handling of repeats can
   send the same bytes again. Before the first ike_send_ph2 there is none and the result is -1. */
vkr_result_t ike_send_ph2_packet(child_conn_t* p_child)
{
    vkr_result_t rc;
    if (p_child == NULL || p_child->p_last_packet == NULL) {
        return -1;
    }
    if ((rc = ike_network_send_packets(p_child->p_last_packet)) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ike_send_ph2 send error: %s", child_conn_log_string(p_child));
    }
    return rc;
}

vkr_result_t ike_send_ph2(child_conn_t* p_child, const vkr_u8_t* p_buf, vkr_u32_t len)
{
    packet_t* p_packet;
    if (p_child == NULL || p_child->ph1 == NULL ||
        (p_packet = ike_datagram_of(p_child->ph1->p_local, p_child->ph1->p_remote, p_buf, len)) == NULL) {
        return -1;
    }
    /* The old datagram is dropped only now that the new one exists, so a failed build leaves the
       previous message available. The new one is stored before sending and stays there for a
       resend even if the send fails. */
    packet_delete(p_child->p_last_packet);
    p_child->p_last_packet = p_packet;
    return ike_send_ph2_packet(p_child);
}

vkr_i32_t start_nego_ph1(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                         const traffic_selector_t* p_tsr)
{
    /* A connection that already has a phase 1 is refused; this path is only for starting from
       nothing. */
    if (p_ike_conn == NULL || p_child_cfg == NULL || p_ike_conn->p_ph1 != NULL) {
        return -1;
    }
    p_ike_conn->status = PH1_STATUS_INIT;
    p_ike_conn->version = IKEGM;
    /* in state 0 this queues the task and sends message 1 */
    return ike_conn_initiate(p_ike_conn, p_child_cfg, p_tsi, p_tsr);
}

/* The connection must not be null, which both callers check beforehand. The configuration may be:
   a responder child starts without one. */
child_conn_t* ph2_child_new(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, vkr_u8_t direction)
{
    child_conn_t* p_child;
    if (p_ike_conn->p_local == NULL || p_ike_conn->p_remote == NULL ||
        (p_child = child_conn_new(p_child_cfg, direction)) == NULL) {
        return NULL;
    }
    /* The addresses are copied by value, so later changes to the connection's ends do not reach
       this child. */
    p_child->local_addr = *p_ike_conn->p_local;
    p_child->remote_addr = *p_ike_conn->p_remote;
    /* The NAT state is taken once, at creation, and reduced to 0 or 1; without a phase 1 it is 0. */
    p_child->nat_detected_flag = p_ike_conn->p_ph1 != NULL && p_ike_conn->p_ph1->nat_detected_flag != 0 ? 1 : 0;
    if (ike_conn_add_child_conn(p_ike_conn, p_child) != 0) {
        child_conn_delete(p_child, VKR_TRUE);
        return NULL;
    }
    return p_child;
}

vkr_i32_t start_nego_ph2(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                         const traffic_selector_t* p_tsr)
{
    child_conn_t* p_child;
    const traffic_selector_t* p_local = p_tsi;
    const traffic_selector_t* p_remote = p_tsr;
    vkr_result_t rc;
    if (p_ike_conn == NULL || p_child_cfg == NULL || (p_child = ph2_child_new(p_ike_conn, p_child_cfg, 0)) == NULL) {
        return -1;
    }
    /* In client mode the selectors passed in are ignored. Without both an assigned address and a
       network there is no fallback to the configured selectors, and the new child is removed
       again. */
    if (child_cfg_get_client_mode_config(p_child_cfg)) {
        /* the address mode configuration assigned, towards the first
         * network that came with it */
        p_local = p_ike_conn->vip.p_ts_reply;
        p_remote = p_ike_conn->vip.p_ts_list != NULL ? ts_list_first(p_ike_conn->vip.p_ts_list) : NULL;
        if (p_local == NULL || p_remote == NULL) {
            ike_conn_delete_child_conn(p_ike_conn, p_child);
            return -1;
        }
    } else if (p_local == NULL || p_local->family == 0 || p_remote == NULL || p_remote->family == 0) {
        /* Family 0 counts as not given. If either side is missing both are replaced, so a given
           selector is never paired with a configured one. */
        p_local = ts_list_first(child_cfg_get_localtss(p_child_cfg));
        p_remote = ts_list_first(child_cfg_get_remotetss(p_child_cfg));
    }
    p_child->p_local_ts = p_local != NULL ? ts_clone(p_local) : NULL;
    p_child->p_remote_ts = p_remote != NULL ? ts_clone(p_remote) : NULL;
    ike_log(VKR_FALSE, 3, IKE_E_CHILD_CREATED, "创建阶段二: %s", child_conn_log_string(p_child));
    ike_log(VKR_TRUE, 3, IKE_E_CHILD_CREATED, "create Phase 2: %s", child_conn_log_string(p_child));
    /* The IDs are made from the selectors just stored, so this has to follow the cloning and
       precede the state machine. */
    if (ts2id(p_child) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ph2 start-(%s): selectors do not make IDs", child_conn_log_string(p_child));
        rc = -1;
    } else {
        /* No input means there is no message to parse: the machine begins with message 1. */
        rc = ph2_fsm_gm(p_child, NULL, 0);
    }
    /* Only -1 has the child deleted here. Any other nonzero result also becomes -1 for the caller,
       but the child is not touched again. */
    if (rc == -1) {
        ike_conn_delete_child_conn(p_ike_conn, p_child);
    }
    return rc == 0 ? 0 : -1;
}

/* A message for an established child. The responder has nothing more to
 * say; the initiator re-sends message 3 only for an exact repeat of
 * message 2, within the limits of ph2_running. Anything else is dropped:
 * answering it would start a loop of answers between the two sides. */
static vkr_i32_t ph2_exchange_done(ike_conn_t* p_ike_conn, child_conn_t* p_child, const vkr_u8_t* p_rx,
                                   vkr_u32_t len, vkr_bool_t repeat)
{
    if (p_child->direction == 1 || !repeat) {
        ike_ecode_e code = p_child->direction == 1 ? IKE_E_PARSE_QUICK_MSG3_FAIL : IKE_E_PARSE_QUICK_MSG2_FAIL;
        ike_log(VKR_FALSE, 2, code, "阶段二已建立，忽略该消息: %s", child_conn_log_string(p_child));
        ike_log(VKR_TRUE, 2, code, "Phase 2 established, message ignored: %s", child_conn_log_string(p_child));
        return 0;
    }
    /* After -2 only the connection is looked at, not the child. -1 goes up only if neither
       children nor tasks are left on it. */
    if (ph2_fsm_gm(p_child, p_rx, len) != -2) {
        return 0;
    }
    return ike_conn_get_child_count(p_ike_conn) != 0 || ike_conn_get_task_count(p_ike_conn) != 0 ? 0 : -1;
}

vkr_i32_t ike_ph2_exchange(ike_conn_t* p_ike_conn, message_t* p_msg)
{
    vchar_t data;
    const vkr_u8_t* p_rx;
    vkr_u32_t len;
    vkr_u32_t msg_id;
    vkr_u32_t hash;
    child_conn_t* p_child;
    vkr_result_t rc;
    if (p_ike_conn == NULL || p_msg == NULL || p_ike_conn->p_ph1 == NULL) {
        return 0;
    }
    data = message_get_packet_data(p_msg);
    p_rx = data.p_data;
    len = data.len;
    /* The length check has to come before the header is read: the message id occupies bytes 20 to
       23 of the datagram. */
    if (p_rx == NULL || len < IKE_HDR_LEN || len > IKE_MSG_BUF_SIZE) {
        return 0;
    }
    /* Copied byte by byte because the buffer may be unaligned, and not converted, so msg_id stays
       in network order for the lookup. */
    memcpy(&msg_id, p_rx + 20, 4);
    hash = vchar_hash((vchar_t){(vkr_u8_t*)p_rx, len});
    p_child = ike_conn_find_child_conn_by_msg_id(p_ike_conn, msg_id);
    /* An established child is handled before the general repeat check, since different rules apply
       to it. */
    if (p_child != NULL && p_child->status == PH2_STATUS_RUNNING) {
        return ph2_exchange_done(p_ike_conn, p_child, p_rx, len, p_child->last_hash == hash);
    }
    if (p_child != NULL && p_child->last_hash == hash) {
        /* the peer lost our answer: the same datagram again, answered as
         * often as the retransmission timer would */
        if (p_child->retran_cnt >= PH2_RETRANSMIT_MAX) {
            return 0;
        }
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "%s received retransmit packet, resending last request",
                  child_conn_log_string(p_child));
        /* This is the same counter ph2_retransmit uses, so repeats from the peer and timer resends
           share one allowance. */
        p_child->retran_cnt++;
        (void)ike_send_ph2_packet(p_child);
        return 0;
    }
    if (p_child == NULL) {
        /* A closing connection refuses new children only; exchanges already under way were found
           by their message id and continue. */
        if (p_ike_conn->closing) {
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段一%s即将关闭，忽略该消息msg_id: %u is_initiator: %d",
                      p_ike_conn->log_str, msg_id, (vkr_i32_t)p_ike_conn->conn_id.is_initiator);
            return 0;
        }
        if ((p_child = ph2_child_new(p_ike_conn, NULL, 1)) == NULL) {
            return 0;
        }
        ike_log(VKR_FALSE, 3, IKE_E_CHILD_CREATED, "创建阶段二：%s", child_conn_log_string(p_child));
        ike_log(VKR_TRUE, 3, IKE_E_CHILD_CREATED, "create phase 2：%s", child_conn_log_string(p_child));
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ike_conn_process_message: 阶段二: %s, msg_id: %u",
              child_conn_log_string(p_child), msg_id);
    rc = ph2_fsm_gm(p_child, p_rx, len);
    /* The hash is recorded only after success. A message that failed is thus not taken for a
       repeat later and does not trigger a resend of the stored datagram. */
    if (rc == 0) {
        p_child->last_hash = hash;
        return 0;
    }
    return ike_conn_get_child_count(p_ike_conn) != 0 || ike_conn_get_task_count(p_ike_conn) != 0 ? 0 : -1;
}

/* Sets three hooks, which ike_ph2_uninstall clears again; a hook added here needs its counterpart
   there. */
void ike_ph2_install(void)
{
    ike_conn_set_exchange_handler(IKE_EXCH_QUICK_MODE, ike_ph2_exchange);
    ike_conn_set_child_starter(start_nego_ph2);
    ph2_set_notify_sender(send_notify);
}

void ike_ph2_uninstall(void)
{
    ike_conn_set_exchange_handler(IKE_EXCH_QUICK_MODE, NULL);
    ike_conn_set_child_starter(NULL);
    ph2_set_notify_sender(NULL);
}

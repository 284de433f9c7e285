/*
 * Runs a phase-1 connection: it takes received messages, resends and probes, drives main mode and
 * hands the other exchanges to registered handlers. ike_conn_process_message drops unusable and
 * repeated datagrams, then ph1_fsm_gm picks a step by role and status. A step works on the
 * main-mode record, and the connection takes over its status and ends only after the step
 * succeeds. Once main mode is complete, ike_conn_established sets the timers and starts the queued
 * children. Nothing here locks the connection, so the caller must have it checked out. A result of
 * -1 from message processing asks the caller to remove it.
 */
#include "app_ike/conn/ike_conn_process.h"

#include "app_ike/config/global_config.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/modecfg/ike_mode_config.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/phase1/ike_mm.h"
#include "app_ike/phase1/ike_send.h"
#include "app_ike/phase1/ike_timers.h"
#include "app_ike/phase2/ph2_timers.h"
#include "app_ike/rekey/ike_rekey.h"
#include "ike_module.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>
#include <time.h>

/* Process-wide hooks, null until set. A null exchange handler counts as success, a null starter
   leaves children queued, and with a null sender nothing is sent. They are read without a lock, so
   they should be set before messages are processed. */
static ike_conn_exchange_t s_p_info_handler;
static ike_conn_exchange_t s_p_transaction_handler;
static ike_conn_exchange_t s_p_quick_handler;
static ike_conn_start_child_t s_p_start_child;
static ike_conn_dpd_send_t s_p_dpd_send;
static ike_conn_notify_send_t s_p_notify_send;

/* Main mode cannot be replaced: ike_conn_dispatch_message handles it directly, so its type falls
   to -1 like an unknown one. Passing a null handler removes the one in place. */
vkr_i32_t ike_conn_set_exchange_handler(vkr_u8_t exchange_type, ike_conn_exchange_t p_handler)
{
    switch (exchange_type) {
    case IKE_EXCH_INFORMATIONAL:
        s_p_info_handler = p_handler;
        return 0;
    case IKE_EXCH_TRANSACTION:
        s_p_transaction_handler = p_handler;
        return 0;
    case IKE_EXCH_QUICK_MODE:
        s_p_quick_handler = p_handler;
        return 0;
    default:
        return -1;
    }
}

void ike_conn_set_child_starter(ike_conn_start_child_t p_start)
{
    s_p_start_child = p_start;
}

void ike_conn_set_dpd_sender(ike_conn_dpd_send_t p_send)
{
    s_p_dpd_send = p_send;
}

void ike_conn_set_notify_sender(ike_conn_notify_send_t p_send)
{
    s_p_notify_send = p_send;
}

/* Type 0 stands for nothing to report. The result is dropped because a notify that fails must not
   change the outcome of the negotiation. */
static void ike_conn_send_notify(ike_conn_t* p_ike_conn, vkr_u16_t type)
{
    if (s_p_notify_send != NULL && type != 0) {
        (void)s_p_notify_send(p_ike_conn, type);
    }
}

static vkr_u32_t ike_conn_now(void)
{
    return (vkr_u32_t)time(NULL);
}

/* Rewrites log_str on each call and returns it. The main-mode record points at the same buffer, so
   its log text follows. */
static const vkr_i8_t* ike_conn_text(ike_conn_t* p_ike_conn)
{
    return ike_conn_log_string(p_ike_conn, p_ike_conn->log_str, sizeof(p_ike_conn->log_str));
}

vkr_i32_t ike_conn_set_peer_cfg(ike_conn_t* p_ike_conn, peer_cfg_t* p_peer_cfg)
{
    ike_cfg_t* p_ike;
    if (p_ike_conn == NULL || p_peer_cfg == NULL) {
        return -1;
    }
    /* The new reference is taken before the old one is released, so setting the configuration
       already in place cannot drop its last reference. */
    peer_cfg_get_ref(p_peer_cfg);
    peer_cfg_delete(p_ike_conn->p_peer_cfg);
    p_ike_conn->p_peer_cfg = p_peer_cfg;
    if ((p_ike = peer_cfg_get_ike(p_peer_cfg)) != NULL) {
        p_ike_conn->product_ver = p_ike->local_prod_ver;
    }
    if (p_ike_conn->conn_id.is_initiator && (p_ike_conn->p_local == NULL || p_ike_conn->p_remote == NULL)) {
        /* an initiator goes where its configuration says */
        host_t local;
        host_t remote;
        if (get_ip_from_cfg(p_peer_cfg, &local, &remote) != 0 || ike_conn_set_local_host(p_ike_conn, &local) != 0 ||
            ike_conn_set_remote_host(p_ike_conn, &remote) != 0) {
            return -1;
        }
    }
    return 0;
}

/* Whether an established phase 1 joins the identities and the ends this
 * negotiation will have (the NAT-traversal port once a NAT is found). */
static vkr_bool_t ike_conn_ph1_has_contact(const ike_ph1_t* p_ph1)
{
    /* Working copies: the port change below must not move the ends of the negotiation itself. */
    host_t local = p_ph1->local;
    host_t remote = p_ph1->remote;
    vkr_list_enumerator_t* p_enum;
    if (p_ph1->p_creds == NULL || p_ph1->p_creds->id_lc == NULL || p_ph1->p_id_rm == NULL) {
        return VKR_FALSE;
    }
    if (p_ph1->nat_detected_flag != 0) {
        host_set_port(&local, IKE_NATT_PORT);
        host_set_port(&remote, IKE_NATT_PORT);
    }
    p_enum = ike_conn_mgr_new_id_enumerator(p_ph1->p_creds->id_lc, p_ph1->p_id_rm, &local, &remote,
                                            host_get_family(&remote));
    if (p_enum == NULL) {
        return VKR_FALSE;
    }
    vkr_list_enumerator_delete(p_enum);
    return VKR_TRUE;
}

/* The main-mode record, made on first use from the configuration and the
 * connection's ends and cookies. */
static ike_ph1_t* ike_conn_ph1(ike_conn_t* p_ike_conn)
{
    ike_cfg_t* p_ike = p_ike_conn->p_peer_cfg != NULL ? peer_cfg_get_ike(p_ike_conn->p_peer_cfg) : NULL;
    ike_ph1_t* p_ph1;
    if (p_ike_conn->p_ph1 != NULL) {
        return p_ike_conn->p_ph1;
    }
    if (p_ike == NULL || p_ike_conn->p_local == NULL || p_ike_conn->p_remote == NULL ||
        (p_ph1 = vkr_calloc(1, sizeof(*p_ph1))) == NULL) {
        return NULL;
    }
    p_ph1->p_ike_cfg = p_ike;
    p_ph1->p_creds = &crt_cfg;
    /* Borrowed: the text lives in the connection, which must outlast the record. */
    p_ph1->p_log = p_ike_conn->log_str;
    p_ph1->local = *p_ike_conn->p_local;
    p_ph1->remote = *p_ike_conn->p_remote;
    /* The cookies are copied as stored, without a change of byte order, and the responder's is
       copied back the same way after message 2. */
    memcpy(p_ph1->ck_i, &p_ike_conn->conn_id.initiator_cookie, sizeof(p_ph1->ck_i));
    memcpy(p_ph1->ck_r, &p_ike_conn->conn_id.responder_cookie, sizeof(p_ph1->ck_r));
    p_ph1->p_has_contact = ike_conn_ph1_has_contact;
    p_ike_conn->p_ph1 = p_ph1;
    ike_conn_text(p_ike_conn);
    return p_ph1;
}

/* Moves only the ends in the main-mode record; ike_conn_take_ends then copies them to the
   connection. If the step moved the remote port from 500 to 4500 and the message still came from
   the connection's old end, the record keeps 4500; a message from elsewhere replaces it with its
   source. */
void ike_conn_follow_peer(ike_conn_t* p_ike_conn, const message_t* p_msg)
{
    const host_t* p_src = message_get_source(p_msg);
    const host_t* p_dst = message_get_destination(p_msg);
    ike_ph1_t* p_ph1 = p_ike_conn != NULL ? p_ike_conn->p_ph1 : NULL;
    if (p_ph1 == NULL || p_src == NULL || p_dst == NULL) {
        return;
    }
    /* Compared with the ends before the message: a step may itself have
     * moved them (to port 4500 when a NAT was found). */
    if (p_ike_conn->p_remote == NULL || !host_is_equals(p_ike_conn->p_remote, p_src)) {
        vkr_i8_t text[HOST_STRING_SIZE];
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "peer moved-(%s): now %s", ike_conn_text(p_ike_conn),
                  host_string(p_src, text, sizeof(text)));
        p_ph1->remote = *p_src;
    }
    if (p_ike_conn->p_local == NULL || !host_is_equals(p_ike_conn->p_local, p_dst)) {
        p_ph1->local = *p_dst;
    }
}

/* Must follow ike_conn_follow_peer, which compares the message with the connection's old ends. */
static void ike_conn_take_ends(ike_conn_t* p_ike_conn)
{
    (void)ike_conn_set_remote_host(p_ike_conn, &p_ike_conn->p_ph1->remote);
    (void)ike_conn_set_local_host(p_ike_conn, &p_ike_conn->p_ph1->local);
}

void ike_conn_start_queued_child_tasks(ike_conn_t* p_ike_conn)
{
    quick_mode_t* p_qm;
    if (s_p_start_child == NULL) {
        return; /* the tasks wait for the quick-mode machine */
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "quick_mode_list size: %d", (vkr_i32_t)ike_conn_get_task_count(p_ike_conn));
    /* A task leaves the queue before it is started and is not put back if the start fails. It is
       deleted only afterwards, as the starter is given its selectors and child configuration. */
    while ((p_qm = ike_conn_take_child_task(p_ike_conn)) != NULL) {
        (void)s_p_start_child(p_ike_conn, p_qm->p_child_cfg, p_qm->p_tsi, p_qm->p_tsr);
        quick_mode_delete(p_qm);
    }
}

/* Phase 1 stands: identities for the table, the event, the uniqueness
 * check against older connections of the pair, the timers, and the children
 * that waited. IKE_MM_FATAL when this connection is to give way. */
static vkr_i32_t ike_conn_established(ike_conn_t* p_ike_conn)
{
    ike_ph1_t* p_ph1 = p_ike_conn->p_ph1;
    const ike_cfg_t* p_ike = p_ph1->p_ike_cfg;
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
    p_ike_conn->established_time = ike_conn_now();
    p_ike_conn->packet_time = p_ike_conn->established_time;
    p_ike_conn->life_time = p_ph1->life_time;
    p_ike_conn->sym_alg = (vkr_u8_t)p_ph1->sym_alg;
    p_ike_conn->hash_alg = (vkr_u8_t)p_ph1->hash_alg;
    p_ike_conn->product_ver = p_ph1->product_ver;
    p_ike_conn->extensions = p_ph1->extensions;
    /* The identities must be in place before the uniqueness check further down, which looks for
       other connections of the same pair. */
    if (p_ph1->p_id_rm != NULL) {
        ike_conn_set_remote_id(p_ike_conn, identification_clone(p_ph1->p_id_rm));
    }
    if (crt_cfg.id_lc != NULL) {
        ike_conn_set_local_id(p_ike_conn, identification_clone(crt_cfg.id_lc));
    }
    /* the keys are made: the peer's certificates, nonces and session keys
     * are not kept in memory longer than needed */
    ike_conn_delete_temp_data(p_ike_conn);
    host_pair_string(p_ike_conn->p_local, p_ike_conn->p_remote, pair, sizeof(pair));
    ike_log(VKR_FALSE, 3, IKE_E_IKE_ESTABLISHED, "阶段一协商成功: %s(%s)", ike_conn_text(p_ike_conn), pair);
    ike_log(VKR_TRUE, 3, IKE_E_IKE_ESTABLISHED, "Phase 1 completes successfully: %s(%s)", ike_conn_text(p_ike_conn),
            pair);
    /* Comes before the timers and children are set up, so a connection that gives way has started
       none. del_flag makes the dispatcher return -1 for removal. */
    if (ike_conn_mgr_check_uniqueness(p_ike_conn, VKR_FALSE)) {
        if (p_ike_conn->conn_id.is_initiator) {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "检测到重复的阶段一,需要放弃本次协商");
        } else {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "(%s):检测到重复的ph1,需要放弃本次协商", ike_conn_text(p_ike_conn));
        }
        ike_conn_send_notify(p_ike_conn, INFO_TYPE_AUTHENTICATION_FALIED);
        p_ike_conn->del_flag = 1;
        return IKE_MM_FATAL;
    }
    /* An initiator always gets this timer, a responder only when the global setting asks for it. */
    if (p_ike_conn->conn_id.is_initiator || global_config_get_responder_rekey_flag()) {
        add_upd_ph1(p_ike_conn);
    }
    add_del_ph1(p_ike_conn);
    if (p_ph1->nat_detected_flag != 0) {
        add_nat_keepalive_event(p_ike_conn);
    }
    if (p_ph1->dpd_announced_flag == 3 && p_ike != NULL && ike_cfg_get_dpd_interval(p_ike) != 0) {
        add_dpd_event(p_ike_conn, IKE_DPD_R_U_THERE, 0, p_ike_conn->dpd_seq_s);
    }
    if (p_ike_conn->vip.client && mode_config_start(p_ike_conn) == 0) {
        return IKE_MM_OK; /* the children start once the address has come */
    }
    ike_conn_start_queued_child_tasks(p_ike_conn);
    return IKE_MM_OK;
}

typedef vkr_i32_t (*ike_conn_mm_step_t)(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len);

/* An established connection hears main mode again: the responder's message
 * 6 may have been lost, so it is sent again for a while, a few times. */
static vkr_i32_t ph1_running(ike_conn_t* p_ike_conn)
{
    ike_ph1_t* p_ph1 = p_ike_conn->p_ph1;
    if (p_ike_conn->conn_id.is_initiator) {
        return 0;
    }
    /* Past this window message 6 is no longer repeated and the incoming message counts as failed,
       though the connection stays. */
    if (ike_conn_now() - p_ike_conn->snd_msg6_time > IKE_PH1_MSG6_ANSWER_SECS) {
        return -1;
    }
    /* Repeating too often is different: reaching the limit marks the connection for removal. The
       count was set to 0 when message 6 first went out. */
    if (p_ph1->retran_cnt >= IKE_PH1_RETRANSMIT_MAX) {
        p_ike_conn->del_flag = 1;
        return -1;
    }
    p_ph1->retran_cnt++;
    (void)ike_send_ph1_packet(p_ph1, p_ph1->p_last_packet);
    return 0;
}

/* A main-mode message in a state that awaits none: dropped, nothing changes. */
static vkr_i32_t ph1_no_status(ike_conn_t* p_ike_conn)
{
    (void)p_ike_conn;
    IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ph1 fsm error, no status");
    return -1;
}

/* Runs the step the role and state await on one main-mode message; 0, -1
 * (may be retried) or -2. */
static vkr_i32_t ph1_fsm_gm(ike_conn_t* p_ike_conn, const vkr_u8_t* p_rx, vkr_u32_t len, const message_t* p_msg)
{
    /* Row 0 is the responder, row 1 the initiator, and the column is the status. The null entries
       alternate because a side awaits every other message: the responder 1, 3 and 5, the initiator
       2, 4 and 6. */
    static const ike_conn_mm_step_t steps[2][PH1_STATUS_RUNNING] = {
        {ph1_parse_msg1_install_msg2_gm, NULL, ph1_parse_msg3_install_msg4_gm, NULL, ph1_parse_msg5_install_msg6_gm,
         NULL},
        {NULL, ph1_parse_msg2_install_msg3_gm, NULL, ph1_parse_msg4_install_msg5_gm, NULL,
         ph1_parse_msg6_start_ph2_gm}};
    vkr_bool_t initiator = p_ike_conn->conn_id.is_initiator ? VKR_TRUE : VKR_FALSE;
    vkr_i32_t awaited = (vkr_i32_t)p_ike_conn->status;
    ike_conn_mm_step_t step;
    ike_ph1_t* p_ph1;
    vkr_i32_t rc;
    if (p_ike_conn->status == PH1_STATUS_RUNNING && p_ike_conn->p_ph1 != NULL) {
        return ph1_running(p_ike_conn);
    }
    step = awaited < PH1_STATUS_RUNNING ? steps[initiator][awaited] : NULL;
    if (step == NULL) {
        return ph1_no_status(p_ike_conn);
    }
    if (!initiator && awaited == PH1_STATUS_INIT && p_ike_conn->p_peer_cfg == NULL) {
        peer_cfg_t* p_peer = ike_config_get_matched_peer_cfg(p_ike_conn->p_local, p_ike_conn->p_remote, IKEGM);
        if (p_peer == NULL || ike_conn_set_peer_cfg(p_ike_conn, p_peer) != 0) {
            vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
            host_pair_string(p_ike_conn->p_local, p_ike_conn->p_remote, pair, sizeof(pair));
            ike_log(VKR_FALSE, 1, IKE_E_IKE_CFG_NOT_MATCH, "解析阶段一消息1-(%s): 匹配配置失败", pair);
            ike_log(VKR_TRUE, 1, IKE_E_IKE_CFG_NOT_MATCH, "PARSE-PH1-MSG1 -(%s): configuration unmatched", pair);
            /* Unknown peers get no answer (the responder serves configured
             * peers only), and their connection goes at once: left in the
             * table it would hold a half-open place for good. */
            p_ike_conn->del_flag = 1;
            return IKE_MM_FATAL;
        }
    }
    if ((p_ph1 = ike_conn_ph1(p_ike_conn)) == NULL) {
        return IKE_MM_FATAL;
    }
    if (!initiator && awaited == PH1_STATUS_INIT) {
        memcpy(p_ph1->ck_r, &p_ike_conn->conn_id.responder_cookie, sizeof(p_ph1->ck_r));
    }
    /* The step advances the record's status, not the connection's. pending_notify is cleared so
       that a failure reports its own reason and not an earlier one. */
    p_ph1->status = awaited;
    p_ph1->pending_notify = 0;
    rc = step(p_ph1, p_rx, len);
    if (rc != IKE_MM_OK) {
        /* what the failed check names; in the clear while no keys exist */
        ike_conn_send_notify(p_ike_conn, p_ph1->pending_notify);
        p_ph1->pending_notify = 0;
        /* The first IKE_PH1_ERR_MAX failures in a row are only counted and leave the connection
           usable; the next one, or a fatal result at once, marks it for removal. */
        if (rc != IKE_MM_FATAL && p_ike_conn->err_cnt < IKE_PH1_ERR_MAX) {
            p_ike_conn->err_cnt++;
        } else {
            p_ike_conn->del_flag = 1;
        }
        p_ph1->status = awaited;
        if (initiator && awaited == PH1_STATUS_RECV_MSG2) {
            /* the next message 2 is taken as a first answer again */
            memset(p_ph1->ck_r, 0, sizeof(p_ph1->ck_r));
            p_ike_conn->conn_id.responder_cookie = 0;
        }
        return rc;
    }
    /* The message passed its checks: only now may it move the connection. */
    ike_conn_follow_peer(p_ike_conn, p_msg);
    ike_conn_take_ends(p_ike_conn);
    p_ike_conn->status = (ph1_status_e)p_ph1->status;
    p_ike_conn->err_cnt = 0;
    if (p_ph1->initial_contact) {
        p_ike_conn->initial_contact_flag = 1; /* the uniqueness rule acts on it */
    }
    if (initiator && awaited == PH1_STATUS_RECV_MSG2) {
        memcpy(&p_ike_conn->conn_id.responder_cookie, p_ph1->ck_r, sizeof(p_ph1->ck_r));
    }
    /* The answer's number follows from the status: message 1 arrives in status 0 and is answered
       by 0 + 2 = 2, message 5 in status 4 by 4 + 2 = 6. */
    if (!(initiator && awaited == PH1_STATUS_RECV_MSG6)) {
        /* every step but the last one of the initiator answers */
        p_ph1->msg_seq = (vkr_u32_t)awaited + 2;
        p_ph1->retran_cnt = 0;
        (void)ike_send_ph1(p_ph1);
        /* Messages 2 to 5 expect a reply, so a resend timer is set. No main-mode message answers
           message 6; its time is kept instead, for ph1_running to measure from. */
        if (p_ph1->msg_seq < 6) {
            add_recv_ph1(p_ike_conn);
        } else {
            p_ike_conn->snd_msg6_time = ike_conn_now();
        }
    } else {
        p_ph1->msg_seq = 6;
    }
    return p_ike_conn->status == PH1_STATUS_RUNNING ? ike_conn_established(p_ike_conn) : IKE_MM_OK;
}

/* Returns 1 for a new message, 0 for a repeat of the newest recorded one, whose answer may be sent
   again, and -1 for a repeat of the one before. last_hash_pos names the slot to be written next,
   so the newest is in the other one: with A in slot 0, B in slot 1 and position 0, B gives 0 and A
   gives -1. */
vkr_i32_t ike_conn_check_duplicate_hash(ike_conn_t* p_ike_conn, vkr_u32_t hash, vkr_u32_t* p_msg_id,
                                        vkr_u8_t* p_seq)
{
    if (p_ike_conn == NULL || p_msg_id == NULL || p_seq == NULL) {
        return 1;
    }
    for (vkr_u32_t slot = 0; slot < 2; slot++) {
        if (p_ike_conn->last_hash[slot] == hash && hash != 0) {
            if (slot != 1 - p_ike_conn->last_hash_pos) {
                return -1;
            }
            *p_msg_id = 0;
            *p_seq = p_ike_conn->p_ph1 != NULL ? (vkr_u8_t)p_ike_conn->p_ph1->msg_seq : 0;
            return 0;
        }
    }
    return 1;
}

/* Overwrites the older of the two hashes. It is called only after a main-mode message was
   accepted, so a refused one can come again with the same bytes and be tried anew. */
static void ike_conn_record_hash(ike_conn_t* p_ike_conn, vkr_u32_t hash)
{
    p_ike_conn->last_hash[p_ike_conn->last_hash_pos] = hash;
    p_ike_conn->last_hash_pos = 1 - p_ike_conn->last_hash_pos;
}

/* Folds the handler's result and del_flag into 0 or -1, so a handler can ask for removal either
   way. */
static vkr_i32_t ike_conn_hand_to(ike_conn_t* p_ike_conn, ike_conn_exchange_t p_handler, message_t* p_msg)
{
    vkr_i32_t rc = p_handler != NULL ? p_handler(p_ike_conn, p_msg) : 0;
    return (p_ike_conn->del_flag || rc != 0) ? -1 : 0;
}

/* A message that needs phase 1 established: the event, and 0. */
static vkr_i32_t ike_conn_not_yet(ike_conn_t* p_ike_conn, const vkr_i8_t* p_chn, const vkr_i8_t* p_eng)
{
    ike_log(VKR_FALSE, 2, IKE_E_COMMON_WARN, "阶段一尚未协商成功，暂不处理%s：%s", p_chn, ike_conn_text(p_ike_conn));
    ike_log(VKR_TRUE, 2, IKE_E_COMMON_WARN, "phase 1 not established, ignore %s：%s", p_eng, ike_conn_text(p_ike_conn));
    return 0;
}

static vkr_i32_t ike_conn_dispatch_message(ike_conn_t* p_ike_conn, message_t* p_msg);

/* A result of -1 tells the caller to remove the connection. The status check runs after the
   dispatch and so also catches its early returns, such as a wrong version or length, that leave a
   responder still in its first status. */
vkr_i32_t ike_conn_process_message(ike_conn_t* p_ike_conn, message_t* p_msg)
{
    vkr_i32_t rc = ike_conn_dispatch_message(p_ike_conn, p_msg);
    if (p_ike_conn != NULL && !p_ike_conn->conn_id.is_initiator && p_ike_conn->status == PH1_STATUS_INIT) {
        /* a responder that has not answered has no timer either: kept, the
         * entry would hold a half-open place for good */
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "%s: first message refused, connection removed", ike_conn_text(p_ike_conn));
        return -1;
    }
    return rc;
}

/* Ignored messages return 0 just as handled ones do, so a stray datagram does not cost an
   established connection. Here -1 comes only from del_flag, a failing handler or a resend that
   gives up. */
static vkr_i32_t ike_conn_dispatch_message(ike_conn_t* p_ike_conn, message_t* p_msg)
{
    vchar_t data;
    const vkr_u8_t* p_rx;
    vkr_u32_t len;
    vkr_u32_t msg_id = 0;
    vkr_u8_t seq = 0;
    vkr_i32_t dup;
    if (p_ike_conn == NULL || p_msg == NULL) {
        return 0;
    }
    data = message_get_packet_data(p_msg);
    p_rx = data.p_data;
    len = data.len;
    if (p_rx == NULL || len == 0 || (len == 1 && p_rx[0] == IKE_NAT_KEEPALIVE_BYTE)) {
        return 0;
    }
    /* The addresses are not taken here: a datagram that merely names the
     * cookies has proved nothing yet (ike_conn_follow_peer). */
    /* the transport took the non-ESP marker off: four zero bytes here are
     * the start of an initiator cookie */
    if (len < IKE_HDR_LEN || len > IKE_MSG_BUF_SIZE) {
        return 0;
    }
    data.p_data = (vkr_u8_t*)p_rx;
    data.len = len;
    vkr_u32_t hash = vchar_hash(data);
    /* Repeats are sorted out before the state machine, which has already moved on and no longer
       awaits a message it accepted once. */
    dup = ike_conn_check_duplicate_hash(p_ike_conn, hash, &msg_id, &seq);
    if (dup == 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "%s received retransmit packet, resending last request",
                  ike_conn_text(p_ike_conn));
        return ike_conn_retransmit(p_ike_conn, msg_id, seq, VKR_FALSE);
    }
    if (dup < 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "%s: received retransmit packet, but next request already sent",
                  ike_conn_text(p_ike_conn));
        return 0;
    }
    if (p_rx[17] != IKEGM) {
        return 0;
    }
    switch (p_rx[18]) {
    case IKE_EXCH_MAIN_MODE:
        /* Main mode runs under message id 0; the informational and quick modes below need a
           nonzero one. */
        if (message_get_message_id(p_msg) != 0) {
            return 0;
        }
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "p_ike_conn->status: %d", (vkr_i32_t)p_ike_conn->status);
        vkr_i32_t rc = ph1_fsm_gm(p_ike_conn, p_rx, len, p_msg);
        /* Only a marked connection is given up; another failed step returns 0 and leaves the
           connection waiting for a better message. */
        if (p_ike_conn->del_flag) {
            return -1;
        }
        if (rc == 0) {
            ike_conn_record_hash(p_ike_conn, hash);
        }
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "p_ike_conn->status: %d", (vkr_i32_t)p_ike_conn->status);
        return 0;
    case IKE_EXCH_INFORMATIONAL:
        /* An expired phase 1 still takes informational messages, while quick mode below needs a
           running one. */
        if (p_ike_conn->status != PH1_STATUS_RUNNING && p_ike_conn->status != PH1_STATUS_EXPIRE) {
            return ike_conn_not_yet(p_ike_conn, "通知消息", "information message");
        }
        return message_get_message_id(p_msg) == 0 ? 0 : ike_conn_hand_to(p_ike_conn, s_p_info_handler, p_msg);
    case IKE_EXCH_TRANSACTION:
        return ike_conn_hand_to(p_ike_conn, s_p_transaction_handler, p_msg);
    case IKE_EXCH_QUICK_MODE:
        if (p_ike_conn->status != PH1_STATUS_RUNNING) {
            return ike_conn_not_yet(p_ike_conn, "阶段二消息", "phase 2 message");
        }
        return message_get_message_id(p_msg) == 0 ? 0 : ike_conn_hand_to(p_ike_conn, s_p_quick_handler, p_msg);
    default:
        return 0;
    }
}

/* Serves timed resends as well as a peer's repeated message. For phase 1, msg_seq is the number of
   the message to repeat; when the exchange has moved past it, the call does nothing and returns 0,
   so a late timer has no effect. */
vkr_i32_t ike_conn_retransmit(ike_conn_t* p_ike_conn, vkr_u32_t msg_id, vkr_u8_t msg_seq,
                              vkr_bool_t add_timeout_event)
{
    ike_ph1_t* p_ph1 = p_ike_conn != NULL ? p_ike_conn->p_ph1 : NULL;
    vkr_result_t sent;
    if (p_ph1 == NULL) {
        return 0;
    }
    if (msg_id != 0) {
        /* a quick mode: its child, found by the exchange's message id */
        vkr_i32_t rc = ph2_retransmit(p_ike_conn, ike_conn_find_child_conn_by_msg_id(p_ike_conn, msg_id), msg_seq,
                                      add_timeout_event);
        return (rc != 0 || p_ike_conn->del_flag) ? -1 : 0;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "retransmit ph1 checkout success. %s [msg_seq:%d  retran_seq:%d]",
              ike_conn_text(p_ike_conn), (vkr_i32_t)p_ph1->msg_seq, (vkr_i32_t)msg_seq);
    /* an established initiator re-sends only its mode-config request */
    if (msg_seq != p_ph1->msg_seq || p_ph1->p_last_packet == NULL ||
        (p_ike_conn->conn_id.is_initiator && p_ike_conn->status == PH1_STATUS_RUNNING && !p_ike_conn->vip.reply_due)) {
        return 0;
    }
    /* The limit ends the attempt: the connection is marked for removal and a reconnect is asked
       for before the -1 reaches the caller. */
    if (p_ph1->retran_cnt >= IKE_PH1_RETRANSMIT_MAX) {
        ike_log(VKR_FALSE, 1, IKE_E_IKE_RETRANSMIT, "阶段一消息%d重传超过最大次数: %s", (vkr_i32_t)msg_seq,
                ike_conn_text(p_ike_conn));
        ike_log(VKR_TRUE, 1, IKE_E_IKE_RETRANSMIT,
                "message %d in Phase 1 retransmitted exceeding the mamxium number limition: %s", (vkr_i32_t)msg_seq,
                ike_conn_text(p_ike_conn));
        p_ike_conn->del_flag = 1;
        (void)ike_conn_reconnect(p_ike_conn, NULL);
        return -1;
    }
    sent = ike_send_ph1_packet(p_ph1, p_ph1->p_last_packet);
    /* Only timed resends count toward the limit and set the next timer; one prompted by the peer's
       repeat does neither. */
    if (add_timeout_event) {
        p_ph1->retran_cnt++;
        add_recv_ph1(p_ike_conn);
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, sent == 0 ? "阶段一重传: %s 消息: %d 重传次数: %d 成功"
                                                : "阶段一重传: %s 消息: %d 重传次数: %d 失败",
              ike_conn_text(p_ike_conn), (vkr_i32_t)msg_seq, (vkr_i32_t)p_ph1->retran_cnt);
    return 0;
}

/* Sends the one-byte keepalive and sets the next event itself, even when no packet could be made,
   so a single failure does not end the series. */
vkr_i32_t ike_conn_send_keepalive(ike_conn_t* p_ike_conn)
{
    static const vkr_u8_t byte = IKE_NAT_KEEPALIVE_BYTE;
    packet_t* p_packet;
    if (p_ike_conn == NULL) {
        return -1;
    }
    if ((p_packet = ike_packet_of(p_ike_conn->p_local, p_ike_conn->p_remote, &byte, 1)) != NULL) {
        (void)ike_network_send_packets(p_packet);
        packet_delete(p_packet);
    }
    add_nat_keepalive_event(p_ike_conn);
    return 0;
}

/* For a request the seq argument is replaced by the connection's own number; for a response it is
   the number sent back. A result of -1 means that the peer is given up or the sender failed. */
vkr_i32_t ike_conn_send_dpd(ike_conn_t* p_ike_conn, vkr_u16_t type, vkr_u32_t seq)
{
    ike_cfg_t* p_ike;
    /* a phase 1 the peer deleted is not asked after: no answer would come */
    if (p_ike_conn == NULL || p_ike_conn->status != PH1_STATUS_RUNNING || p_ike_conn->peer_deleted) {
        return 0;
    }
    p_ike = p_ike_conn->p_peer_cfg != NULL ? peer_cfg_get_ike(p_ike_conn->p_peer_cfg) : NULL;
    if (type == IKE_DPD_R_U_THERE) {
        vkr_u32_t interval = ike_cfg_get_dpd_interval(p_ike);
        vkr_u32_t now = ike_conn_now();
        /* ESP from the peer proves it alive as well as an IKE message does */
        vkr_u32_t sp_use_time = ike_conn_query_sp(p_ike_conn);
        vkr_u32_t last = sp_use_time > p_ike_conn->packet_time ? sp_use_time : p_ike_conn->packet_time;
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "send_dpd sp_use_time: %u packet_time: %u now: %u", sp_use_time,
                  p_ike_conn->packet_time, now);
        /* A peer heard from recently enough is not asked, and the timer is set for the rest of the
           interval: with last 100, now 110 and interval 30 it waits 100 + 30 - 110 = 20 seconds. */
        if (now - last < interval) {
            IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "send_dpd re-adding timer: %u", last + interval - now);
            add_dpd_event(p_ike_conn, IKE_DPD_R_U_THERE, last + interval - now, p_ike_conn->dpd_seq_s);
            return 0;
        }
        /* The count covers requests in a row without an acknowledgement, and the configured
           timeout is compared with it as a number of tries. With a timeout of 3, three requests
           may go unanswered, and the fourth attempt marks the connection for removal instead of
           sending. */
        if (!p_ike_conn->dpd_ack_flag) {
            p_ike_conn->dpd_snd_cnt++;
            if (p_ike_conn->dpd_snd_cnt > ike_cfg_get_dpd_timeout(p_ike)) {
                ike_log(VKR_FALSE, 1, IKE_E_DPD_REQUEST, "DPD请求超过最大尝试次数: %s", ike_conn_text(p_ike_conn));
                ike_log(VKR_TRUE, 1, IKE_E_DPD_REQUEST, "DPD requests exceed the mamxium retrying limit: %s",
                        ike_conn_text(p_ike_conn));
                p_ike_conn->del_flag = 1;
                (void)ike_conn_reconnect(p_ike_conn, NULL);
                return -1;
            }
        } else {
            p_ike_conn->dpd_snd_cnt = 1;
        }
        p_ike_conn->dpd_ack_flag = VKR_FALSE;
        seq = p_ike_conn->dpd_seq_s;
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "发送DPD请求包: %s REQ: %u", ike_conn_text(p_ike_conn), seq);
        add_dpd_event(p_ike_conn, IKE_DPD_R_U_THERE, interval, seq);
    } else {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "发送DPD响应包: %s ACK: %u", ike_conn_text(p_ike_conn), seq);
    }
    if (s_p_dpd_send != NULL && s_p_dpd_send(p_ike_conn, type, seq) != 0) {
        return -1;
    }
    return 0;
}

/* Main mode from the first message: ends and cookie from the connection
 * (ike_conn_set_peer_cfg gave an initiator its ends). */
vkr_i32_t ph1_install_msg1_gm(ike_conn_t* p_ike_conn)
{
    ike_ph1_t* p_ph1;
    if ((p_ph1 = ike_conn_ph1(p_ike_conn)) == NULL || ike_mm_build_msg1(p_ph1) != IKE_MM_OK) {
        return -1;
    }
    p_ike_conn->status = (ph1_status_e)p_ph1->status;
    /* Number and count are set before the timer, because a resend is made only for the number held
       in msg_seq. */
    p_ph1->msg_seq = 1;
    p_ph1->retran_cnt = 0;
    (void)ike_send_ph1(p_ph1);
    add_recv_ph1(p_ike_conn);
    return 0;
}

/* A child that cannot start now is queued. A result of 0 means that it was handed to the starter
   or queued, not that it was set up, since the starter's result is ignored. */
vkr_i32_t ike_conn_initiate(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                            const traffic_selector_t* p_tsr)
{
    if (p_ike_conn == NULL || p_child_cfg == NULL) {
        return -1;
    }
    if (p_ike_conn->status == PH1_STATUS_RUNNING) {
        if (s_p_start_child != NULL) {
            (void)s_p_start_child(p_ike_conn, p_child_cfg, p_tsi, p_tsr);
            return 0;
        }
        return ike_conn_queue_child_task(p_ike_conn, p_child_cfg, p_tsi, p_tsr) == 0 ? 0 : -1;
    }
    /* Queued before message 1 is sent, so the child is already waiting when phase 1 completes, and
       a failure to queue sends nothing. */
    if (ike_conn_queue_child_task(p_ike_conn, p_child_cfg, p_tsi, p_tsr) != 0) {
        return -1;
    }
    /* Only the first request starts main mode; later ones find the record in place and just wait
       in the queue. The mode-config settings are therefore those of the child that started it. */
    if (p_ike_conn->status == PH1_STATUS_INIT && p_ike_conn->p_ph1 == NULL) {
        p_ike_conn->vip.client = child_cfg_get_client_mode_config(p_child_cfg);
        p_ike_conn->vip.server = child_cfg_get_server_mode_config(p_child_cfg);
        return ph1_install_msg1_gm(p_ike_conn);
    }
    return 0;
}

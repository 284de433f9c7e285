/* Phase-1 and phase-2 successors at the soft lifetime, and the retirement
 * of what they replace. */
#include "app_ike/rekey/ike_rekey.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/phase2/ph2_start.h"
#include "ike_module.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

/* The successor is prepared in full before the old connection is changed. After that the old one
   is marked closing, hands over its address, children and tasks, and the successor starts its
   first message. */
vkr_i32_t ike_conn_rekey(ike_conn_t* p_ike_conn)
{
    ike_conn_t* p_new;
    vkr_i8_t log[IKE_CONN_LOG_SIZE];
    vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
    /* A connection already marked closing has a successor or is ending, so a repeated soft expiry
       does nothing. */
    if (p_ike_conn == NULL || p_ike_conn->closing) {
        return 0;
    }
    if ((p_new = ike_conn_mgr_checkout_new(p_ike_conn->version, VKR_TRUE)) == NULL) {
        return -1;
    }
    /* The steps that can fail come before any change to the old connection, so giving up here
       means discarding p_new and nothing has to be moved back. */
    if (ike_conn_set_local_host(p_new, p_ike_conn->p_local) != 0 ||
        ike_conn_set_remote_host(p_new, p_ike_conn->p_remote) != 0 ||
        ike_conn_set_peer_cfg(p_new, p_ike_conn->p_peer_cfg) != 0 ||
        (p_new->p_rekey_conn_id = ike_conn_id_clone(&p_ike_conn->conn_id)) == NULL) {
        ike_conn_mgr_checkin_and_delete(p_new);
        return -1;
    }
    p_ike_conn->closing = VKR_TRUE;
    p_new->rekey = VKR_TRUE;
    /* Must be set before the children are migrated: ike_migrate_successor looks at the status to
       choose between negotiating at once and queueing until phase 1 is up. */
    p_new->status = PH1_STATUS_INIT;
    p_new->start_ph2_flag = 0;
    p_new->vip.client = p_ike_conn->vip.client;
    p_new->vip.server = p_ike_conn->vip.server;
    /* the assigned address goes with it, and so does its removal from the
     * host when the successor ends */
    p_new->vip.p_ts_reply = p_ike_conn->vip.p_ts_reply;
    p_new->vip.installed = p_ike_conn->vip.installed;
    /* Leaves a single owner. If the old connection kept the selector and the flag, its end would
       release the address that the successor goes on using. */
    p_ike_conn->vip.p_ts_reply = NULL;
    p_ike_conn->vip.installed = VKR_FALSE;
    ike_conn_log_string(p_ike_conn, log, sizeof(log));
    host_pair_string(p_ike_conn->p_local, p_ike_conn->p_remote, pair, sizeof(pair));
    ike_log(VKR_FALSE, 3, IKE_E_IKE_REKEYING, "阶段一重协商: %s(%s) cookie: %llX", log, pair,
            (unsigned long long)p_ike_conn->conn_id.initiator_cookie);
    ike_log(VKR_TRUE, 3, IKE_E_IKE_REKEYING, "raise re-negotiation for Phase 1: %s(%s) cookie: %llX", log, pair,
            (unsigned long long)p_ike_conn->conn_id.initiator_cookie);
    (void)ike_conn_migrate_children(p_ike_conn, p_new);
    /* Runs after the migration, so the successor already holds its children and tasks when the
       first message is built. Either branch gives back the checkout taken above. */
    if (ph1_install_msg1_gm(p_new) != 0) {
        ike_conn_mgr_checkin_and_delete(p_new);
    } else {
        ike_conn_mgr_checkin(p_new);
    }
    return 0;
}

/* The successor of an SA: the same configuration and selectors, always
 * negotiated by this side. */
static child_conn_t* ike_conn_new_successor(ike_conn_t* p_ike_conn, child_conn_t* p_old)
{
    /* Direction 0 makes this side the initiator of the new exchange, even if the peer started the
       old one. */
    child_conn_t* p_new = ph2_child_new(p_ike_conn, p_old->p_child_cfg, 0);
    vkr_i8_t pair[2 * TS_STRING_SIZE + 4];
    if (p_new == NULL) {
        return NULL;
    }
    /* The successor gets selectors of its own, because the old SA is closed while the new one
       stays in use. They need no swap, being named local and remote from this side's view. */
    p_new->p_local_ts = p_old->p_local_ts != NULL ? ts_clone(p_old->p_local_ts) : NULL;
    p_new->p_remote_ts = p_old->p_remote_ts != NULL ? ts_clone(p_old->p_remote_ts) : NULL;
    /* The identities are named by role and the role may change. If the peer started the old SA
       with idi = P and idr = S, this side now initiates, so the successor has idi = S and idr = P. */
    p_new->idi = p_old->direction == 0 ? p_old->idi : p_old->idr;
    p_new->idr = p_old->direction == 0 ? p_old->idr : p_old->idi;
    /* Lets ike_conn_migrate_child_conn recognise the child as a renewal under way if phase 1 is
       replaced in the meantime. */
    p_new->rekey = VKR_TRUE;
    child_conn_mark_closing(p_old);
    /* The one link between the two. ike_migrate_predecessor and ike_conn_retire_replaced find the
       old SA through it, and the old SA stays in the list until one of them deals with it. */
    p_old->new_ph2 = p_new;
    ts_pair_string(p_new->p_local_ts, p_new->p_remote_ts, pair, sizeof(pair));
    ike_log(VKR_FALSE, 3, IKE_E_CHILD_REKEYING, "阶段二重协商: %s(%s)", child_conn_log_string(p_old), pair);
    ike_log(VKR_TRUE, 3, IKE_E_CHILD_REKEYING, "re-negotiation in Phase 2: %s(%s)", child_conn_log_string(p_old), pair);
    return p_new;
}

/* Each path returns 0, so trouble with one SA does not make the caller delete the phase 1. An
   expired SA is either closed as redundant, queued until phase 1 runs, or given a successor. */
vkr_i32_t ike_conn_rekey_child_conn(ike_conn_t* p_ike_conn, ipsec_protocol_x_e proto, vkr_u32_t spi)
{
    child_conn_t* p_child;
    (void)proto; /* only ESP is negotiated */
    if ((p_child = ike_conn_find_child_conn(p_ike_conn, IKE_PROTO_ESP, spi)) == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ph2 update failed, ph2 not found");
        return 0;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二软过期: %s", child_conn_log_string(p_child));
    /* A closing SA, or one with a later equal, is already being replaced. Renewing it would add a
       second SA for the same traffic. */
    if (p_child->closing || ike_conn_check_redundant_child(p_ike_conn, p_child)) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二冗余，不再进行重协商，删除该阶段二: %s", child_conn_log_string(p_child));
        (void)ike_conn_close_child_conn_ex(p_ike_conn, p_child, VKR_TRUE, VKR_TRUE);
        return 0;
    }
    /* Phase 2 cannot be negotiated before phase 1 is complete. The SA itself is left as it is and
       a task takes its place in the queue. */
    if (p_ike_conn->status != PH1_STATUS_RUNNING) {
        ike_log(VKR_FALSE, 2, IKE_E_CHILD_REKEYING, "阶段一重协商尚未完成，入队列阶段二的重协商任务: %s",
                child_conn_log_string(p_child));
        ike_log(VKR_TRUE, 2, IKE_E_CHILD_REKEYING,
                "re-negotiation un-completed in Phase 1, queue Phase 2 re-negotiation task: %s",
                child_conn_log_string(p_child));
        (void)ike_conn_queue_child_task(p_ike_conn, p_child->p_child_cfg, p_child->p_local_ts, p_child->p_remote_ts);
        return 0;
    }
    /* A successor that already exists is used again, so one SA does not get two. */
    if (p_child->new_ph2 == NULL && ike_conn_new_successor(p_ike_conn, p_child) == NULL) {
        return 0;
    }
    /* No received message is passed in, since this side opens the exchange. */
    if (ph2_fsm_gm(p_child->new_ph2, NULL, 0) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ph2 update failed, install error");
    }
    return 0;
}

/* Looks for a later child, not just an equal one, so that of two equal SAs one survives. With
   create_time 100 and 160 the first is redundant and the second is not; with equal times neither
   is. */
vkr_bool_t ike_conn_check_redundant_child(ike_conn_t* p_ike_conn, const child_conn_t* p_child_conn)
{
    if (p_ike_conn == NULL || p_child_conn == NULL) {
        return VKR_FALSE;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        const child_conn_t* p_other = p_it->p_data;
        /* The configuration is compared by pointer. A missing selector on either side rules out a
           match, as there is nothing to compare. */
        if (p_other != p_child_conn && p_other->p_child_cfg == p_child_conn->p_child_cfg &&
            p_other->create_time > p_child_conn->create_time && p_other->p_local_ts != NULL &&
            p_other->p_remote_ts != NULL && p_child_conn->p_local_ts != NULL && p_child_conn->p_remote_ts != NULL &&
            ts_is_equals_strict(p_other->p_local_ts, p_child_conn->p_local_ts) &&
            ts_is_equals_strict(p_other->p_remote_ts, p_child_conn->p_remote_ts)) {
            return VKR_TRUE;
        }
    }
    return VKR_FALSE;
}

/* Same SA shape and selectors: what lets two children share policies. */
static vkr_bool_t ike_conn_same_sa(const child_conn_t* p_a, const child_conn_t* p_b)
{
    /* The child configuration is not part of the test; ike_conn_retire_replaced adds that
       condition itself where it needs it. Two children that both lack selectors do not count as
       equal. */
    return p_a->proto_id == p_b->proto_id && p_a->sym_alg == p_b->sym_alg && p_a->hash_alg == p_b->hash_alg &&
           p_a->p_local_ts != NULL && p_a->p_remote_ts != NULL && p_b->p_local_ts != NULL &&
           p_b->p_remote_ts != NULL && ts_is_equals_strict(p_a->p_local_ts, p_b->p_local_ts) &&
           ts_is_equals_strict(p_a->p_remote_ts, p_b->p_remote_ts);
}

void ike_conn_check_for_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_new_child_conn)
{
    /* A child that already has policy pairs keeps them; overwriting the pointer would lose its own
       list. */
    if (p_ike_conn == NULL || p_new_child_conn == NULL || p_new_child_conn->p_sp_pair_list != NULL) {
        return;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_old = p_it->p_data;
        /* A child with sp_migrate set still points at the list but no longer owns it, so it is
           passed over. If A handed its pairs to B, a third child C takes them from B, not from A. */
        if (p_old != p_new_child_conn && p_old->status == PH2_STATUS_RUNNING && !p_old->sp_migrate &&
            p_old->p_sp_pair_list != NULL && ike_conn_same_sa(p_old, p_new_child_conn)) {
            p_new_child_conn->p_sp_pair_list = p_old->p_sp_pair_list;
            /* Both children now point at the same list, and this flag tells which of them is no
               longer the owner. The shared pointer stays until ike_conn_mark_sp_status clears it. */
            p_old->sp_migrate = VKR_TRUE;
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "迁移策略信息：%s", child_conn_rekey_log_string(p_old, p_new_child_conn));
            return;
        }
    }
}

void ike_conn_mark_sp_status(ike_conn_t* p_ike_conn, child_conn_t* p_new_child_conn)
{
    /* A child that has itself handed its pairs on is not the owner, so its going changes nothing
       for the others. */
    if (p_ike_conn == NULL || p_new_child_conn == NULL || p_new_child_conn->sp_migrate ||
        p_new_child_conn->p_sp_pair_list == NULL) {
        return;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_old = p_it->p_data;
        /* Former owners are recognised by the shared pointer, so this has to run while the
           departing child still has its list. All of them are cleared, not just the latest,
           because a list may have been passed on several times. */
        if (p_old != p_new_child_conn && p_old->sp_migrate && p_old->p_sp_pair_list == p_new_child_conn->p_sp_pair_list) {
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "mark sp status of child conn：%u", p_old->unique_id);
            p_old->p_sp_pair_list = NULL;
        }
    }
}

/* The source child supplies the connection to search and is itself spared. With a selector missing
   nothing is marked, as the match would be too wide. */
void ike_conn_mark_child_conn_closing(child_conn_t* p_src_child_conn, const child_cfg_t* p_child_cfg,
                                      const traffic_selector_t* p_local_ts, const traffic_selector_t* p_remote_ts)
{
    ike_conn_t* p_ike_conn = p_src_child_conn != NULL ? p_src_child_conn->ph1 : NULL;
    if (p_ike_conn == NULL || p_local_ts == NULL || p_remote_ts == NULL) {
        return;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_old = p_it->p_data;
        if (p_old != p_src_child_conn && p_old->status == PH2_STATUS_RUNNING && p_old->p_child_cfg == p_child_cfg &&
            p_old->p_local_ts != NULL && p_old->p_remote_ts != NULL &&
            ts_is_equals_strict(p_old->p_local_ts, p_local_ts) && ts_is_equals_strict(p_old->p_remote_ts, p_remote_ts)) {
            /* Marking does not close the SA: it goes on carrying traffic until
               ike_conn_retire_replaced finds it equal to an established successor and closes it. */
            child_conn_mark_closing(p_old);
        }
    }
}

/* Two kinds of SA are closed: the one linked through new_ph2, and an equal one already marked
   closing. The mark is required in the second case, so an equal SA that was not marked stays. */
void ike_conn_retire_replaced(ike_conn_t* p_ike_conn, child_conn_t* p_successor)
{
    vkr_list_iter_t* p_it;
    if (p_ike_conn == NULL || p_successor == NULL) {
        return;
    }
    p_it = vkr_list_begin(p_ike_conn->p_child_conn_list);
    while (p_it != NULL) {
        child_conn_t* p_old = p_it->p_data;
        /* Advanced before the close below, which may remove the current entry from the list. */
        p_it = vkr_list_iter_next(p_it);
        /* the SA this one was negotiated for, or an equal older one the
         * peer's message already marked */
        if (p_old != p_successor && p_old->status == PH2_STATUS_RUNNING &&
            (p_old->new_ph2 == p_successor ||
             (p_old->closing && p_old->p_child_cfg == p_successor->p_child_cfg && ike_conn_same_sa(p_old, p_successor)))) {
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "阶段二已被替换，删除: %s", child_conn_rekey_log_string(p_old, p_successor));
            (void)ike_conn_close_child_conn_ex(p_ike_conn, p_old, VKR_TRUE, VKR_TRUE);
        }
    }
}

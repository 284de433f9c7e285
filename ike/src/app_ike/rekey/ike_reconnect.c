/* Automatic reconnection of an initiator connection that lost its peer. */
#include "app_ike/rekey/ike_rekey.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/phase2/ph2_match.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

/* For log text: a connection without a peer or IKE configuration still gets a printable name. */
static const vkr_i8_t* ike_reconnect_peer_name(const ike_conn_t* p_ike_conn)
{
    const ike_cfg_t* p_ike = p_ike_conn->p_peer_cfg != NULL ? peer_cfg_get_ike(p_ike_conn->p_peer_cfg) : NULL;
    return p_ike != NULL ? p_ike->name : "unknown";
}

/* Both formats need two %s, first the peer's name and then that of the child configuration. */
static void ike_reconnect_event(const ike_conn_t* p_ike_conn, const vkr_i8_t* p_zh, const vkr_i8_t* p_en,
                                const child_cfg_t* p_child_cfg)
{
    const vkr_i8_t* p_child = child_cfg_get_name(p_child_cfg);
    ike_log(VKR_FALSE, 2, IKE_E_AUTO_RECONNECT, p_zh, ike_reconnect_peer_name(p_ike_conn), p_child);
    ike_log(VKR_TRUE, 2, IKE_E_AUTO_RECONNECT, p_en, ike_reconnect_peer_name(p_ike_conn), p_child);
}

/* One configuration and selector pair to negotiate again on a new phase 1:
 * the first one starts main mode, the later ones are queued behind it. */
typedef struct ike_reconnect_st {
    /* The connection being replaced; its peer configuration and version are used for the new one. */
    ike_conn_t* p_old;
    /* NULL until the first pair that qualifies. While set, it is checked out and must be checked
       in or deleted. */
    ike_conn_t* p_new;
    /* Stays at -1 after a failure, which makes the remaining pairs return at once instead of
       trying another phase 1. */
    vkr_i32_t result;
} ike_reconnect_t;

static void ike_reconnect_one(ike_reconnect_t* p_rc, child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                              const traffic_selector_t* p_tsr)
{
    if (p_child_cfg == NULL || !child_cfg_get_auto_reconnect(p_child_cfg) || p_rc->result != 0) {
        return;
    }
    if (p_rc->p_new == NULL) {
        p_rc->p_new = ike_conn_mgr_checkout_new(p_rc->p_old->version, VKR_TRUE);
        /* Both failures end here, so p_new is tested again: without a connection there is nothing
           to check in, while one that refused the peer configuration has to be given back. */
        if (p_rc->p_new == NULL || ike_conn_set_peer_cfg(p_rc->p_new, p_rc->p_old->p_peer_cfg) != 0) {
            if (p_rc->p_new != NULL) {
                ike_conn_mgr_checkin_and_delete(p_rc->p_new);
                p_rc->p_new = NULL;
            }
            p_rc->result = -1;
            return;
        }
        ike_reconnect_event(p_rc->p_old, "自动重连-发起阶段一协商: %s-%s",
                            "Auto reconnect - initiate phase 1 negotiation: %s-%s", p_child_cfg);
        if (ike_conn_initiate(p_rc->p_new, p_child_cfg, p_tsi, p_tsr) != 0) {
            ike_conn_mgr_checkin_and_delete(p_rc->p_new);
            /* Cleared so that ike_conn_reconnect does not check in a connection that has just been
               deleted. */
            p_rc->p_new = NULL;
            p_rc->result = -1;
        }
        return;
    }
    /* Children and queued tasks of the old connection can name the same pair. With pairs A, B and
       B, A starts phase 1, the first B is queued, and the second is found here and skipped. */
    if (ike_conn_has_task(p_rc->p_new, p_child_cfg, p_tsi, p_tsr)) {
        return;
    }
    ike_reconnect_event(p_rc->p_old, "自动重连-入队列阶段二协商任务: %s-%s",
                        "Auto reconnect - queue phase 2 negotiation task: %s-%s", p_child_cfg);
    (void)ike_conn_queue_child_task(p_rc->p_new, p_child_cfg, p_tsi, p_tsr);
}

/* With a child, that SA alone is negotiated again on the same phase 1. Without one,
   ike_reconnect_one is fed the old connection's children and then its queued tasks, and the first
   pair that qualifies starts the new phase 1. */
vkr_i32_t ike_conn_reconnect(ike_conn_t* p_ike_conn, child_conn_t* p_child_conn)
{
    ike_reconnect_t rc = {p_ike_conn, NULL, 0};
    quick_mode_t* p_qm;
    /* A responder, or a connection without a peer configuration, has nothing it could start, and
       that is no failure. */
    if (p_ike_conn == NULL || !p_ike_conn->conn_id.is_initiator || p_ike_conn->p_peer_cfg == NULL) {
        return 0;
    }
    if (p_child_conn != NULL) {
        /* an SA being replaced is not negotiated again: its successor is */
        if (p_child_conn->direction == 0 && !p_child_conn->closing && child_conn_is_auto_reconnect(p_child_conn)) {
            ike_reconnect_event(p_ike_conn, "自动重连-发起阶段二协商: %s-%s",
                                "Auto reconnect - initiate phase 2 negotiation: %s-%s", p_child_conn->p_child_cfg);
            (void)ike_conn_initiate(p_ike_conn, p_child_conn->p_child_cfg, p_child_conn->p_local_ts,
                                    p_child_conn->p_remote_ts);
        }
        /* Returned whether or not a negotiation was started, so a child that is not renewed does
           not cost the phase 1 it ran on. */
        return 0;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_child = p_it->p_data;
        /* Direction 0 marks children negotiated from this side; those the peer started are left to
           the peer. */
        if (p_child->direction == 0) {
            ike_reconnect_one(&rc, p_child->p_child_cfg, p_child->p_local_ts, p_child->p_remote_ts);
        }
    }
    /* the queue is the old connection's: what it held is read, not taken */
    for (vkr_list_iter_t* p_it = p_ike_conn->p_quick_mode_list != NULL ? vkr_list_begin(p_ike_conn->p_quick_mode_list)
                                                                       : NULL;
         p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        p_qm = p_it->p_data;
        ike_reconnect_one(&rc, p_qm->p_child_cfg, p_qm->p_tsi, p_qm->p_tsr);
    }
    /* On failure p_new was already given back and cleared, so this releases a connection that is
       under way. The branch below means no pair asked for reconnection. */
    if (rc.p_new != NULL) {
        ike_conn_mgr_checkin(rc.p_new);
    } else if (rc.result == 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "no need to reconnect: %s", p_ike_conn->log_str);
    }
    return rc.result;
}

/* Moving phase-2 connections and queued tasks from a phase-1 connection to
 * its successor. */
#include "app_ike/rekey/ike_rekey.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_control.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/phase2/ph2_timers.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

/* Each event is logged twice, once per language, with the flag telling the texts apart. Both
   formats must hold exactly one %s, because p_what is the sole argument. */
static void ike_migrate_event(const vkr_i8_t* p_zh, const vkr_i8_t* p_en, const vkr_i8_t* p_what)
{
    ike_log(VKR_FALSE, 3, IKE_E_IKE_MIGRATION_CHILDREN, p_zh, p_what);
    ike_log(VKR_TRUE, 3, IKE_E_IKE_MIGRATION_CHILDREN, p_en, p_what);
}

/* The result of queueing is dropped, so callers carry on with the migration even if the task was
   not accepted. */
static void ike_migrate_queue(ike_conn_t* p_ike_conn, const child_conn_t* p_child)
{
    (void)ike_conn_queue_child_task(p_ike_conn, p_child->p_child_cfg, p_child->p_local_ts, p_child->p_remote_ts);
}

/* Unlinks the child from the source and links it to the destination, with
 * its table entry following. */
static void ike_migrate_move(ike_conn_t* p_src, ike_conn_t* p_dst, child_conn_t* p_child)
{
    ike_conn_del_child_conn(p_src, p_child);
    /* At this point the child is on neither connection's list, so if the destination does not take
       it, it has no holder left and is deleted here. */
    if (ike_conn_add_child_conn(p_dst, p_child) != 0) {
        child_conn_delete(p_child, VKR_TRUE);
        return;
    }
    child_conn_mgr_del_and_add(p_dst, p_child, p_child);
}

/* The link runs from the old SA to the new one through new_ph2, so the old one is found by walking
   the source's list. NULL means that no child there names this successor. */
static child_conn_t* ike_migrate_predecessor(ike_conn_t* p_src, const child_conn_t* p_successor)
{
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_src->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_child = p_it->p_data;
        if (p_child != p_successor && p_child->new_ph2 == p_successor) {
            return p_child;
        }
    }
    return NULL;
}

/* A successor under way: its predecessor moves and is renewed there, the
 * successor itself is given up. */
static void ike_migrate_successor(ike_conn_t* p_src, ike_conn_t* p_dst, child_conn_t* p_successor)
{
    /* The lookup has to come before the successor is closed, since it compares pointers against a
       child that must still be there. */
    child_conn_t* p_old = ike_migrate_predecessor(p_src, p_successor);
    vkr_bool_t initiator = p_src->conn_id.is_initiator ? VKR_TRUE : VKR_FALSE;
    if (p_old != NULL) {
        ike_migrate_move(p_src, p_dst, p_old);
        /* A running destination can negotiate at once. Otherwise the task waits in its queue until
           phase 1 is done, which is the case when ike_conn_rekey calls, as it sets the new
           connection to PH1_STATUS_INIT before migrating. */
        if (initiator && p_dst->status == PH1_STATUS_RUNNING) {
            ike_migrate_event("迁移阶段二并重新发起重协商: %s", "migrate Phase 2 and re-negotiation: %s",
                              child_conn_log_string(p_old));
            add_upd_ph2_sec(p_old, 0);
            (void)ike_conn_mgr_dispatch_acquire(p_dst->p_peer_cfg, p_old->p_child_cfg);
        } else if (initiator) {
            ike_migrate_event("迁移阶段二并重新将阶段二协商任务入队列: %s",
                              "migrate Phase 2 and requeue phase 2 negotiation task: %s", child_conn_log_string(p_old));
            ike_migrate_queue(p_dst, p_old);
        } else {
            ike_migrate_event("迁移阶段二: %s", "migrate Phase 2: %s", child_conn_log_string(p_old));
        }
        /* The successor is closed below, so the link would point at a child that is gone. A link
           left set would also make ike_conn_rekey_child_conn skip creating a new successor at the
           next soft expiry. */
        p_old->new_ph2 = NULL;
    }
    /* An initiator whose predecessor has moved also takes this branch: the renewal was arranged
       with that predecessor, and queueing the successor as well would ask for the same SA twice. */
    if (p_old != NULL || !initiator) {
        ike_migrate_event("作为响应方删除重协商未完成的阶段二: %s",
                          "delete Phase 2 as responder when re-negotiation is uncomplete: %s",
                          child_conn_log_string(p_successor));
    } else {
        ike_migrate_event("重新将阶段二协商任务入队列: %s", "requeue phase 2 negotiation task: %s",
                          child_conn_log_string(p_successor));
        /* Without a predecessor the successor is the one record of what was being negotiated. Its
           configuration and selectors are read into a task before the close below. */
        ike_migrate_queue(p_dst, p_successor);
    }
    (void)ike_conn_close_child_conn_ex(p_src, p_successor, VKR_TRUE, VKR_TRUE);
}

/* Works in two passes: the first settles children still in negotiation, the second moves the rest.
   Tasks queued on p_src in the first pass stay there until ike_conn_migrate_quick_mode runs, so
   that call has to follow. */
void ike_conn_migrate_child_conn(ike_conn_t* p_src, ike_conn_t* p_dst)
{
    vkr_list_iter_t* p_it;
    if (p_src == NULL || p_dst == NULL) {
        return;
    }
    /* negotiations under way first: each is renewed or given up */
    p_it = vkr_list_begin(p_src->p_child_conn_list);
    /* After each child that is handled the scan starts again at the head, because saved iterators
       may belong to removed entries. This relies on the handled child having left p_src's list, or
       it would be picked up again. */
    while (p_it != NULL) {
        child_conn_t* p_child = p_it->p_data;
        p_it = vkr_list_iter_next(p_it);
        /* The flag set by ike_conn_new_successor is tested before the status, so a flagged child
           goes this way whatever its status. An unfinished child without a configuration matches
           neither branch and is moved in the second pass. */
        if (p_child->rekey) {
            ike_migrate_successor(p_src, p_dst, p_child);
            p_it = vkr_list_begin(p_src->p_child_conn_list); /* the list may have lost two */
        } else if (p_child->status != PH2_STATUS_RUNNING && p_child->p_child_cfg != NULL) {
            if (p_child->direction == 0) {
                ike_migrate_event("迁移阶段二并重新发起协商: %s", "migrate Phase 2 and negotiation: %s",
                                  child_conn_log_string(p_child));
                ike_migrate_queue(p_src, p_child); /* moves with the tasks */
                (void)ike_conn_close_child_conn_ex(p_src, p_child, VKR_TRUE, VKR_TRUE);
            } else {
                IKE_TRACE(MODULE_CTX, LEVEL_INFO, "作为响应方，迁移阶段二，并作删除处理: %s",
                          child_conn_log_string(p_child));
                ike_migrate_move(p_src, p_dst, p_child);
                (void)ike_conn_close_child_conn_ex(p_dst, p_child, VKR_TRUE, VKR_TRUE);
            }
            p_it = vkr_list_begin(p_src->p_child_conn_list);
        }
    }
    /* what is left, established SAs above all, moves unchanged */
    while ((p_it = vkr_list_begin(p_src->p_child_conn_list)) != NULL) {
        /* The head is fetched anew each round, since ike_migrate_move unlinks it from p_src
           whether or not p_dst accepts it. The list therefore shrinks until it is empty. */
        child_conn_t* p_child = p_it->p_data;
        ike_migrate_event("迁移阶段二: %s", "migrate Phase 2: %s", child_conn_log_string(p_child));
        ike_migrate_move(p_src, p_dst, p_child);
    }
}

/* Drains the source queue. A task taken from it belongs to this function until p_dst accepts it,
   so the duplicate and the failure branch both delete it. */
void ike_conn_migrate_quick_mode(ike_conn_t* p_src, ike_conn_t* p_dst)
{
    quick_mode_t* p_qm;
    if (p_src == NULL || p_dst == NULL) {
        return;
    }
    while ((p_qm = ike_conn_take_child_task(p_src)) != NULL) {
        /* Fetched before the hand-over, because once p_dst has the task p_qm is no longer this
           function's to read. */
        const vkr_i8_t* p_name = child_cfg_get_name(p_qm->p_child_cfg);
        /* A task without an initiator selector has nothing to compare and goes across unchecked. */
        if (p_qm->p_tsi != NULL && ike_conn_has_task(p_dst, p_qm->p_child_cfg, p_qm->p_tsi, p_qm->p_tsr)) {
            ike_migrate_event("去除重复的阶段二协商任务: %s", "cancel negotiation for existing Phase 2: %s", p_name);
            quick_mode_delete(p_qm);
        } else if (ike_conn_queue_child_task_ex(p_dst, p_qm) != 0) {
            quick_mode_delete(p_qm);
        } else {
            ike_migrate_event("迁移阶段二协商任务: %s", "migrate negotiation for Phase 2: %s", p_name);
        }
    }
}

/* Whether the connection has a child, not closing, for the task. */
static vkr_bool_t ike_migrate_task_done(ike_conn_t* p_ike_conn, const quick_mode_t* p_qm)
{
    /* Without both selectors no match can be shown, so the task counts as open and stays queued. */
    if (p_qm->p_tsi == NULL || p_qm->p_tsr == NULL) {
        return VKR_FALSE;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        const child_conn_t* p_child = p_it->p_data;
        /* A closing child does not satisfy a task. This keeps the renewal of a predecessor alive:
           ike_conn_new_successor marked it closing, so the task queued for it on p_dst survives
           this check although the selectors are equal. */
        if (!p_child->closing && p_child->p_child_cfg == p_qm->p_child_cfg && p_child->p_local_ts != NULL &&
            p_child->p_remote_ts != NULL && ts_is_equals_strict(p_child->p_local_ts, p_qm->p_tsi) &&
            ts_is_equals_strict(p_child->p_remote_ts, p_qm->p_tsr)) {
            return VKR_TRUE;
        }
    }
    return VKR_FALSE;
}

vkr_i32_t ike_conn_migrate_children(ike_conn_t* p_src, ike_conn_t* p_dst)
{
    vkr_list_iter_t* p_it;
    /* A connection cannot be moved onto itself: the second pass over the children would unlink and
       relink the same head without ever emptying the list. */
    if (p_src == NULL || p_dst == NULL || p_src == p_dst) {
        return -1;
    }
    IKE_TRACE(MODULE_MGR, LEVEL_INFO, "迁移阶段二: %s, %llX -> %llX", p_src->log_str,
              (unsigned long long)p_src->conn_id.initiator_cookie, (unsigned long long)p_dst->conn_id.initiator_cookie);
    p_src->closing = VKR_TRUE;
    /* Children go before tasks, since this step may put new tasks on p_src that the next one has
       to carry over. */
    ike_conn_migrate_child_conn(p_src, p_dst);
    ike_conn_migrate_quick_mode(p_src, p_dst);
    /* With children and tasks both in place, tasks already covered by a child are dropped. If
       p_src had an established SA and a queued task for the same selectors, both arrive and the
       task goes here. */
    p_it = p_dst->p_quick_mode_list != NULL ? vkr_list_begin(p_dst->p_quick_mode_list) : NULL;
    while (p_it != NULL) {
        quick_mode_t* p_qm = p_it->p_data;
        /* Taken first, because the entry may be deleted below. */
        vkr_list_iter_t* p_next = vkr_list_iter_next(p_it);
        if (ike_migrate_task_done(p_dst, p_qm)) {
            ike_migrate_event("去除重复的阶段二协商任务: %s", "cancel negotiation for existing Phase 2: %s",
                              child_cfg_get_name(p_qm->p_child_cfg));
            vkr_list_iter_del(p_it);
            quick_mode_delete(p_qm);
        }
        p_it = p_next;
    }
    return 0;
}

/*
 * Keeps the children waiting on a connection in a list that is made by the first queued task and
 * freed by ike_conn_delete_tasks. A task enters through the two queue functions and leaves either
 * from the front, handed to the taker, or deleted in place by a drop function. Removing the list
 * node and freeing the task are separate steps, so a removal path has to do whichever of the two
 * it needs. The lookups and the drop by name share one search, in which a null argument widens the
 * match.
 */
#include "app_ike/conn/ike_conn_tasks.h"

#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

quick_mode_t* quick_mode_new(child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                             const traffic_selector_t* p_tsr)
{
    quick_mode_t* p_qm;
    if (p_child_cfg == NULL || (p_qm = vkr_calloc(1, sizeof(*p_qm))) == NULL) {
        return NULL;
    }
    /* Selectors are kept only as a pair: when just one is given, neither is copied and both fields
       stay null from the zeroed allocation. */
    if (p_tsi != NULL && p_tsr != NULL) {
        p_qm->p_tsi = ts_clone(p_tsi);
        p_qm->p_tsr = ts_clone(p_tsr);
        if (p_qm->p_tsi == NULL || p_qm->p_tsr == NULL) {
            /* At least one of the two clones is null here, so this relies on ts_delete accepting
               null, as does quick_mode_delete for a task without selectors. */
            ts_delete(p_qm->p_tsi);
            ts_delete(p_qm->p_tsr);
            vkr_free(p_qm);
            return NULL;
        }
    }
    /* The reference is taken after the last step that can fail, so the error path above has none
       to give back. */
    child_cfg_get_ref(p_child_cfg);
    p_qm->p_child_cfg = p_child_cfg;
    return p_qm;
}

void quick_mode_delete(quick_mode_t* p_quick_mode)
{
    if (p_quick_mode == NULL) {
        return;
    }
    child_cfg_delete(p_quick_mode->p_child_cfg);
    ts_delete(p_quick_mode->p_tsi);
    ts_delete(p_quick_mode->p_tsr);
    vkr_free(p_quick_mode);
}

vkr_i32_t ike_conn_queue_child_task_ex(ike_conn_t* p_ike_conn, quick_mode_t* p_quick_mode)
{
    if (p_ike_conn == NULL || p_quick_mode == NULL) {
        return -1;
    }
    /* If the append below then fails, the new list stays in place, empty, and the task count is
       still 0. */
    if (p_ike_conn->p_quick_mode_list == NULL && (p_ike_conn->p_quick_mode_list = vkr_list_new(2)) == NULL) {
        return -1;
    }
    return vkr_list_append(p_ike_conn->p_quick_mode_list, p_quick_mode) != NULL ? 0 : -1;
}

vkr_i32_t ike_conn_queue_child_task(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg,
                                    const traffic_selector_t* p_tsi, const traffic_selector_t* p_tsr)
{
    quick_mode_t* p_qm;
    if (p_ike_conn == NULL || (p_qm = quick_mode_new(p_child_cfg, p_tsi, p_tsr)) == NULL) {
        return -1;
    }
    if (ike_conn_queue_child_task_ex(p_ike_conn, p_qm) != 0) {
        /* After a failed append the task still belongs to this function; deleting it gives back
           the configuration reference and the selector copies. */
        quick_mode_delete(p_qm);
        return -1;
    }
    return 0;
}

vkr_u32_t ike_conn_get_task_count(const ike_conn_t* p_ike_conn)
{
    return (p_ike_conn != NULL && p_ike_conn->p_quick_mode_list != NULL)
               ? (vkr_u32_t)vkr_list_get_nelem(p_ike_conn->p_quick_mode_list)
               : 0;
}

quick_mode_t* ike_conn_take_child_task(ike_conn_t* p_ike_conn)
{
    vkr_list_iter_t* p_first;
    quick_mode_t* p_qm;
    if (ike_conn_get_task_count(p_ike_conn) == 0) {
        return NULL;
    }
    /* The count above was not 0, so there is a first node to dereference. */
    p_first = vkr_list_begin(p_ike_conn->p_quick_mode_list);
    p_qm = p_first->p_data;
    /* Only the node goes. The task now belongs to the caller, who must pass it to
       quick_mode_delete or queue it again with ike_conn_queue_child_task_ex. */
    vkr_list_iter_del(p_first);
    return p_qm;
}

/* A task of that configuration (any for null) and that name (any for null);
 * with both selectors, only one whose selectors equal them strictly. */
static vkr_list_iter_t* ike_conn_find_task(const ike_conn_t* p_ike_conn, const child_cfg_t* p_child_cfg,
                                           const vkr_i8_t* p_name, const traffic_selector_t* p_ts_local,
                                           const traffic_selector_t* p_ts_remote)
{
    if (p_ike_conn == NULL || p_ike_conn->p_quick_mode_list == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_quick_mode_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        const quick_mode_t* p_qm = p_it->p_data;
        const vkr_i8_t* p_qm_name = child_cfg_get_name(p_qm->p_child_cfg);
        /* Configurations are compared by pointer, so a different object with the same name does
           not match; names are compared by text, and a configuration without a name never matches
           a given one. */
        if ((p_child_cfg != NULL && p_qm->p_child_cfg != p_child_cfg) ||
            (p_name != NULL && (p_qm_name == NULL || strcmp(p_qm_name, p_name) != 0))) {
            continue;
        }
        /* Leaving out either selector turns this test off. A task queued without selectors is
           therefore found by a search without them, but not by one that gives both. */
        if (p_ts_local == NULL || p_ts_remote == NULL ||
            (p_qm->p_tsi != NULL && p_qm->p_tsr != NULL && ts_is_equals_strict(p_qm->p_tsi, p_ts_local) &&
             ts_is_equals_strict(p_qm->p_tsr, p_ts_remote))) {
            return p_it;
        }
    }
    return NULL;
}

vkr_bool_t ike_conn_has_task(const ike_conn_t* p_ike_conn, const child_cfg_t* p_child_cfg,
                             const traffic_selector_t* p_ts_local, const traffic_selector_t* p_ts_remote)
{
    return ike_conn_find_task(p_ike_conn, p_child_cfg, NULL, p_ts_local, p_ts_remote) != NULL;
}

vkr_bool_t ike_conn_has_named_task(const ike_conn_t* p_ike_conn, const vkr_i8_t* p_name)
{
    /* The search takes a null name as "any", so without this check a null name would report
       whatever task is queued. */
    return p_name != NULL && ike_conn_find_task(p_ike_conn, NULL, p_name, NULL, NULL) != NULL;
}

vkr_bool_t ike_conn_drop_named_task(ike_conn_t* p_ike_conn, const vkr_i8_t* p_name,
                                    const traffic_selector_t* p_ts_local, const traffic_selector_t* p_ts_remote)
{
    /* Here a null name passed on to the search could delete a task nobody named. */
    vkr_list_iter_t* p_it = p_name != NULL ? ike_conn_find_task(p_ike_conn, NULL, p_name, p_ts_local, p_ts_remote)
                                           : NULL;
    if (p_it == NULL) {
        return VKR_FALSE;
    }
    quick_mode_delete(p_it->p_data);
    vkr_list_iter_del(p_it);
    return VKR_TRUE;
}

vkr_u32_t ike_conn_drop_marked_tasks(ike_conn_t* p_ike_conn)
{
    vkr_u32_t dropped = 0;
    vkr_list_iter_t* p_it = p_ike_conn != NULL && p_ike_conn->p_quick_mode_list != NULL
                                ? vkr_list_begin(p_ike_conn->p_quick_mode_list)
                                : NULL;
    while (p_it != NULL) {
        /* The successor is read first because the node may be deleted below: with A, B, C queued
           and B marked, C is already known when B's node goes. */
        vkr_list_iter_t* p_next = vkr_list_iter_next(p_it);
        quick_mode_t* p_qm = p_it->p_data;
        /* The mark is read while the task still holds its reference; quick_mode_delete gives that
           reference back. */
        if (child_cfg_get_mark_delete(p_qm->p_child_cfg)) {
            IKE_TRACE(MODULE_MGR, LEVEL_INFO, "quick_mode child_cfg_get_mark_delete true");
            quick_mode_delete(p_qm);
            vkr_list_iter_del(p_it);
            dropped++;
        }
        p_it = p_next;
    }
    return dropped;
}

void ike_conn_delete_tasks(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn == NULL || p_ike_conn->p_quick_mode_list == NULL) {
        return;
    }
    vkr_list_delete_ex(p_ike_conn->p_quick_mode_list, (vkr_list_data_delete_cb_t)quick_mode_delete);
    /* With the pointer cleared, a second call does nothing and a later queue call starts a new
       list. */
    p_ike_conn->p_quick_mode_list = NULL;
}

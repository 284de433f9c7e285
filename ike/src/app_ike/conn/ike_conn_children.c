#include "app_ike/conn/ike_conn_children.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/info/ike_info.h"
#include "pal/vkr_list.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

/* The list is made on first use: a connection without children has none. */
static vkr_list_t* ike_conn_child_list(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn->p_child_conn_list == NULL) {
        p_ike_conn->p_child_conn_list = vkr_list_new(2);
    }
    return p_ike_conn->p_child_conn_list;
}

vkr_i32_t ike_conn_add_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_child)
{
    if (p_ike_conn == NULL || p_child == NULL) {
        return -1;
    }
    vkr_list_t* p_list = ike_conn_child_list(p_ike_conn);
    if (p_list == NULL || vkr_list_append(p_list, p_child) == NULL) {
        return -1;
    }
    p_child->ph1 = p_ike_conn;
    return 0;
}

vkr_i32_t ike_conn_remove_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_child)
{
    if (p_ike_conn == NULL || p_child == NULL || p_ike_conn->p_child_conn_list == NULL) {
        return -1;
    }
    if (vkr_list_del(p_ike_conn->p_child_conn_list, p_child) != 0) {
        return -1;
    }
    if (p_child->ph1 == p_ike_conn) {
        p_child->ph1 = NULL;
    }
    return 0;
}

static void ike_conn_child_destroy(void* p_data)
{
    child_conn_t* p_child = p_data;
    child_conn_mgr_del(p_child);
    child_conn_delete(p_child);
}

void ike_conn_delete_children(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn != NULL && p_ike_conn->p_child_conn_list != NULL) {
        vkr_list_delete_ex(p_ike_conn->p_child_conn_list, ike_conn_child_destroy);
        p_ike_conn->p_child_conn_list = NULL;
    }
}

vkr_u32_t ike_conn_get_child_count(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL && p_ike_conn->p_child_conn_list != NULL
               ? (vkr_u32_t)vkr_list_get_nelem(p_ike_conn->p_child_conn_list)
               : 0;
}

typedef vkr_bool_t (*ike_conn_child_match_t)(const child_conn_t* p_child, const void* p_arg);

static child_conn_t* ike_conn_find_child(ike_conn_t* p_ike_conn, ike_conn_child_match_t match, const void* p_arg)
{
    if (p_ike_conn == NULL || p_ike_conn->p_child_conn_list == NULL) {
        return NULL;
    }
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list);
         p_it != vkr_list_end(p_ike_conn->p_child_conn_list); p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_child = p_it->p_data;
        if (match(p_child, p_arg)) {
            return p_child;
        }
    }
    return NULL;
}

static vkr_bool_t child_match_unique_id(const child_conn_t* p_child, const void* p_arg)
{
    return p_child->unique_id == *(const vkr_u32_t*)p_arg;
}

child_conn_t* ike_conn_find_child_conn_by_unique_id(ike_conn_t* p_ike_conn, vkr_u32_t unique_id)
{
    return ike_conn_find_child(p_ike_conn, child_match_unique_id, &unique_id);
}

typedef struct ike_conn_cfg_query_st {
    const child_cfg_t* p_cfg;
    const vkr_i8_t* p_name;
    const traffic_selector_t* p_ts_local; /* both null: any selectors */
    const traffic_selector_t* p_ts_remote;
} ike_conn_cfg_query_t;

static vkr_bool_t child_selectors_equal(const child_conn_t* p_child, const traffic_selector_t* p_local,
                                        const traffic_selector_t* p_remote)
{
    return p_child->p_local_ts != NULL && p_child->p_remote_ts != NULL && p_local != NULL && p_remote != NULL &&
           ts_is_equals_strict(p_child->p_local_ts, p_local) && ts_is_equals_strict(p_child->p_remote_ts, p_remote);
}

static vkr_bool_t child_match_cfg(const child_conn_t* p_child, const void* p_arg)
{
    const ike_conn_cfg_query_t* p_q = p_arg;
    if (p_q->p_cfg != NULL && p_child->p_child_cfg != p_q->p_cfg) {
        return VKR_FALSE;
    }
    if (p_q->p_name != NULL) {
        const vkr_i8_t* p_name = child_conn_get_name(p_child);
        if (p_name == NULL || strcmp(p_name, p_q->p_name) != 0) {
            return VKR_FALSE;
        }
    }
    if (p_q->p_ts_local != NULL || p_q->p_ts_remote != NULL) {
        return child_selectors_equal(p_child, p_q->p_ts_local, p_q->p_ts_remote);
    }
    return VKR_TRUE;
}

vkr_bool_t ike_conn_find_exist_child_cfg(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, vkr_bool_t flag)
{
    ike_conn_cfg_query_t q = {p_child_cfg, NULL, NULL, NULL};
    if (flag && p_child_cfg != NULL) {
        q.p_ts_local = ts_list_first(child_cfg_get_localtss(p_child_cfg));
        q.p_ts_remote = ts_list_first(child_cfg_get_remotetss(p_child_cfg));
        if (q.p_ts_local == NULL || q.p_ts_remote == NULL) {
            return VKR_FALSE;
        }
    }
    /* a child still waiting for phase 1 counts as well */
    return ike_conn_has_task(p_ike_conn, p_child_cfg, q.p_ts_local, q.p_ts_remote) ||
           ike_conn_find_child(p_ike_conn, child_match_cfg, &q) != NULL;
}

vkr_bool_t ike_conn_find_exist_child_cfg_by_name(ike_conn_t* p_ike_conn, const vkr_i8_t* p_child_name)
{
    ike_conn_cfg_query_t q = {NULL, p_child_name, NULL, NULL};
    return p_child_name != NULL && ike_conn_find_child(p_ike_conn, child_match_cfg, &q) != NULL;
}

vkr_i32_t ike_conn_close_exist_child_cfg(ike_conn_t* p_ike_conn, const vkr_i8_t* p_child_name,
                                         const traffic_selector_t* p_ts_local, const traffic_selector_t* p_ts_remote)
{
    vkr_i8_t log[CHILD_CONN_LOG_SIZE];
    ike_conn_cfg_query_t q = {NULL, p_child_name, NULL, NULL};
    if (p_ike_conn == NULL || p_child_name == NULL) {
        return -1;
    }
    if (p_ts_local != NULL && p_ts_remote != NULL) {
        q.p_ts_local = p_ts_local;
        q.p_ts_remote = p_ts_remote;
    }
    (void)ike_conn_drop_named_task(p_ike_conn, p_child_name, q.p_ts_local, q.p_ts_remote);
    child_conn_t* p_child;
    while ((p_child = ike_conn_find_child(p_ike_conn, child_match_cfg, &q)) != NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "close child: %s", child_conn_get_log_string(p_child, log, sizeof(log)));
        ike_info_close_child(p_ike_conn, p_child, VKR_TRUE); /* the peer drops its half too */
    }
    return ike_conn_get_child_count(p_ike_conn) == 0 && ike_conn_get_task_count(p_ike_conn) == 0 ? 0 : 1;
}

static void ike_conn_migration_event(const vkr_i8_t* p_zh, const vkr_i8_t* p_en, const vkr_i8_t* p_what)
{
    ike_log(VKR_FALSE, 3, IKE_E_IKE_MIGRATION_CHILDREN, p_zh, p_what);
    ike_log(VKR_TRUE, 3, IKE_E_IKE_MIGRATION_CHILDREN, p_en, p_what);
}

/* Re-links the child under the destination and re-indexes it there. */
static void ike_conn_move_child(ike_conn_t* p_src, ike_conn_t* p_dst, child_conn_t* p_child)
{
    ike_conn_remove_child_conn(p_src, p_child);
    if (ike_conn_add_child_conn(p_dst, p_child) != 0) {
        ike_info_delete_child(p_src, p_child);
        return;
    }
    child_conn_mgr_del_and_add(p_dst, p_child, p_child);
}

static void ike_conn_requeue_child(ike_conn_t* p_ike_conn, const child_conn_t* p_child)
{
    (void)ike_conn_queue_child_task(p_ike_conn, p_child->p_child_cfg, p_child->p_local_ts, p_child->p_remote_ts);
}

/* Established children and those without a configuration move as they are. */
static vkr_bool_t child_moves_unchanged(const child_conn_t* p_child, const void* p_arg)
{
    (void)p_arg;
    return p_child->status == PH2_STATUS_RUNNING || p_child->p_child_cfg == NULL;
}

static vkr_bool_t child_in_negotiation(const child_conn_t* p_child, const void* p_arg)
{
    return !child_moves_unchanged(p_child, p_arg);
}

static vkr_bool_t child_is_predecessor_of(const child_conn_t* p_child, const void* p_arg)
{
    return p_child->new_ph2 == p_arg && p_child != p_arg;
}

/* A rekey successor still in negotiation: the SA it was to replace moves
 * and is negotiated again on the destination; the successor is closed. */
static void ike_conn_migrate_successor(ike_conn_t* p_src, ike_conn_t* p_dst, child_conn_t* p_succ, vkr_i8_t* p_log,
                                       vkr_u32_t log_size)
{
    vkr_bool_t initiator = p_src->conn_id.is_initiator ? VKR_TRUE : VKR_FALSE;
    child_conn_t* p_old = ike_conn_find_child(p_src, child_is_predecessor_of, p_succ);
    if (p_old != NULL) {
        ike_conn_move_child(p_src, p_dst, p_old);
        child_conn_get_log_string(p_old, p_log, log_size);
        if (initiator) {
            ike_conn_migration_event("迁移阶段二并重新将阶段二协商任务入队列: %s",
                                     "migrate Phase 2 and requeue phase 2 negotiation task: %s", p_log);
            ike_conn_requeue_child(p_dst, p_old);
        } else {
            ike_conn_migration_event("迁移阶段二: %s", "migrate Phase 2: %s", p_log);
        }
        p_old->new_ph2 = NULL;
    }
    child_conn_get_log_string(p_succ, p_log, log_size);
    if (p_old != NULL || !initiator) {
        ike_conn_migration_event("作为响应方删除重协商未完成的阶段二: %s",
                                 "delete Phase 2 as responder when re-negotiation is uncomplete: %s", p_log);
    } else {
        ike_conn_migration_event("重新将阶段二协商任务入队列: %s", "requeue phase 2 negotiation task: %s", p_log);
        ike_conn_requeue_child(p_dst, p_succ);
    }
    ike_info_close_child(p_src, p_succ, VKR_TRUE);
}

/* Children in negotiation are not carried over half-done: the initiator
 * negotiates them again on the destination, the responder lets the peer
 * know they are gone. Then every remaining child moves. */
static void ike_conn_migrate_child_conn(ike_conn_t* p_src, ike_conn_t* p_dst)
{
    vkr_i8_t log[CHILD_CONN_LOG_SIZE];
    child_conn_t* p_child;
    while ((p_child = ike_conn_find_child(p_src, child_in_negotiation, NULL)) != NULL) {
        child_conn_get_log_string(p_child, log, sizeof(log));
        if (p_child->rekey) {
            ike_conn_migrate_successor(p_src, p_dst, p_child, log, sizeof(log));
        } else if (p_src->conn_id.is_initiator) {
            ike_conn_migration_event("迁移阶段二并重新发起协商: %s", "migrate Phase 2 and negotiation: %s", log);
            ike_conn_requeue_child(p_src, p_child); /* moves with the tasks */
            ike_info_close_child(p_src, p_child, VKR_TRUE);
        } else {
            IKE_TRACE(MODULE_MGR, LEVEL_INFO, "作为响应方，迁移阶段二，并作删除处理: %s", log);
            ike_conn_move_child(p_src, p_dst, p_child);
            ike_info_close_child(p_dst, p_child, VKR_TRUE);
        }
    }
    while ((p_child = ike_conn_find_child(p_src, child_moves_unchanged, NULL)) != NULL) {
        ike_conn_migration_event("迁移阶段二: %s", "migrate Phase 2: %s",
                                 child_conn_get_log_string(p_child, log, sizeof(log)));
        ike_conn_move_child(p_src, p_dst, p_child);
    }
}

static void ike_conn_migrate_quick_mode(ike_conn_t* p_src, ike_conn_t* p_dst)
{
    quick_mode_t* p_qm;
    while ((p_qm = ike_conn_take_child_task(p_src)) != NULL) {
        const vkr_i8_t* p_name = child_cfg_get_name(p_qm->p_child_cfg);
        if (ike_conn_has_task(p_dst, p_qm->p_child_cfg, p_qm->p_tsi, p_qm->p_tsr)) {
            ike_conn_migration_event("去除重复的阶段二协商任务: %s", "cancel negotiation for existing Phase 2: %s",
                                     p_name);
            quick_mode_delete(p_qm);
        } else if (ike_conn_queue_child_task_ex(p_dst, p_qm) != 0) {
            quick_mode_delete(p_qm);
        } else {
            ike_conn_migration_event("迁移阶段二协商任务: %s", "migrate negotiation for Phase 2: %s", p_name);
        }
    }
}

static vkr_bool_t child_serves_task(const child_conn_t* p_child, const void* p_arg)
{
    const quick_mode_t* p_qm = p_arg;
    return !p_child->closing && p_child->p_child_cfg == p_qm->p_child_cfg && p_qm->p_tsi != NULL &&
           p_qm->p_tsr != NULL && child_selectors_equal(p_child, p_qm->p_tsi, p_qm->p_tsr);
}

/* Tasks the destination already has a child for go. */
static void ike_conn_drop_served_tasks(ike_conn_t* p_ike_conn)
{
    vkr_list_iter_t* p_it = p_ike_conn->p_quick_mode_list != NULL ? vkr_list_begin(p_ike_conn->p_quick_mode_list)
                                                                  : NULL;
    while (p_it != NULL) {
        vkr_list_iter_t* p_next = vkr_list_iter_next(p_it);
        quick_mode_t* p_qm = p_it->p_data;
        if (ike_conn_find_child(p_ike_conn, child_serves_task, p_qm) != NULL) {
            ike_conn_migration_event("去除重复的阶段二协商任务: %s", "cancel negotiation for existing Phase 2: %s",
                                     child_cfg_get_name(p_qm->p_child_cfg));
            quick_mode_delete(p_qm);
            vkr_list_iter_del(p_it);
        }
        p_it = p_next;
    }
}

vkr_i32_t ike_conn_migrate_children(ike_conn_t* p_src, ike_conn_t* p_dst)
{
    if (p_src == NULL || p_dst == NULL || p_src == p_dst) {
        return -1;
    }
    IKE_TRACE(MODULE_MGR, LEVEL_INFO, "迁移阶段二: %llX -> %llX",
              (unsigned long long)p_src->conn_id.initiator_cookie, (unsigned long long)p_dst->conn_id.initiator_cookie);
    p_src->closing = VKR_TRUE;
    ike_conn_migrate_child_conn(p_src, p_dst);
    ike_conn_migrate_quick_mode(p_src, p_dst);
    ike_conn_drop_served_tasks(p_dst);
    return 0;
}

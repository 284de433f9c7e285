/* Children a phase-1 connection is to negotiate once it is established. */
#ifndef IKE_CONN_TASKS_H
#define IKE_CONN_TASKS_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "base/traffic_selector.h"

VKR_BEGIN_DECLS

typedef struct quick_mode_st {
    child_cfg_t* p_child_cfg; /* counted reference */
    traffic_selector_t* p_tsi; /* owned copies, null when none were given */
    traffic_selector_t* p_tsr;
} quick_mode_t;

quick_mode_t* quick_mode_new(child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                             const traffic_selector_t* p_tsr);
void quick_mode_delete(quick_mode_t* p_quick_mode);

/* Queues a task for that configuration; 0 or -1. */
vkr_i32_t ike_conn_queue_child_task(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg,
                                    const traffic_selector_t* p_tsi, const traffic_selector_t* p_tsr);
/* Appends a task taken from another connection; 0 or -1 (still the
 * caller's). */
vkr_i32_t ike_conn_queue_child_task_ex(ike_conn_t* p_ike_conn, quick_mode_t* p_quick_mode);
vkr_u32_t ike_conn_get_task_count(const ike_conn_t* p_ike_conn);
/* Takes the first task out of the queue; null when empty. */
quick_mode_t* ike_conn_take_child_task(ike_conn_t* p_ike_conn);
/* Whether a task of that configuration is queued (any task for null); with
 * both selectors given, only one whose selectors equal them strictly. */
vkr_bool_t ike_conn_has_task(const ike_conn_t* p_ike_conn, const child_cfg_t* p_child_cfg,
                             const traffic_selector_t* p_ts_local, const traffic_selector_t* p_ts_remote);
/* Whether a task whose configuration has that name is queued. */
vkr_bool_t ike_conn_has_named_task(const ike_conn_t* p_ike_conn, const vkr_i8_t* p_name);
/* Removes and deletes the first task whose configuration has that name
 * (with both selectors, one whose selectors equal them); whether one was. */
vkr_bool_t ike_conn_drop_named_task(ike_conn_t* p_ike_conn, const vkr_i8_t* p_name,
                                    const traffic_selector_t* p_ts_local, const traffic_selector_t* p_ts_remote);
/* Removes and deletes the tasks whose configuration is marked deleted; how many. */
vkr_u32_t ike_conn_drop_marked_tasks(ike_conn_t* p_ike_conn);
void ike_conn_delete_tasks(ike_conn_t* p_ike_conn);

VKR_END_DECLS

#endif

/*
 * Manages the child connections of a phase-1 connection: linking, searching, closing and asking
 * the host when they were last used. Searches share one list walk, ike_conn_find_child, which
 * takes a match function and its argument. Removal always ends in child_unlinked, except when the
 * whole list is deleted, so that siblings keep no pointer to a child that left. Children still
 * waiting for phase 1 sit in a separate task list, and the functions that ask whether a
 * configuration is in use look at both. Nothing here locks, so the caller must hold the
 * connection.
 */
#include "app_ike/conn/ike_conn_children.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/child_conn_sp.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/rekey/ike_rekey.h"
#include "ike_module.h"
#include "pal/vkr_list.h"
#include "trace/ike_debug.h"

#include <string.h>

/* The list is made on first use: a connection without children has none. */
static vkr_list_t* ike_conn_child_list(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn->p_child_conn_list == NULL) {
        p_ike_conn->p_child_conn_list = vkr_list_new(2);
    }
    return p_ike_conn->p_child_conn_list;
}

static void child_unlinked(ike_conn_t* p_ike_conn, child_conn_t* p_child);

/* The back pointer is set only after the append worked. On -1 the child is unchanged and still
   belongs to the caller. */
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

/* Takes the child out of the list without freeing it; the caller owns it from then on. -1 also
   means that the child was not in this connection's list, and then no pointer is touched. */
vkr_i32_t ike_conn_del_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_child)
{
    if (p_ike_conn == NULL || p_child == NULL || p_ike_conn->p_child_conn_list == NULL) {
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ike_conn_del_child_conn: %s %p", child_conn_log_string(p_child), (void*)p_child);
    if (vkr_list_del(p_ike_conn->p_child_conn_list, p_child) != 0) {
        return -1;
    }
    child_unlinked(p_ike_conn, p_child);
    return 0;
}

/* After the child left the list: the siblings keep no pointer to it, not
 * as a successor, nor to the policy pairs it owned. */
static void child_unlinked(ike_conn_t* p_ike_conn, child_conn_t* p_child)
{
    ike_conn_mark_sp_status(p_ike_conn, p_child);
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL;
         p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_other = p_it->p_data;
        if (p_other->new_ph2 == p_child) {
            p_other->new_ph2 = NULL;
        }
    }
    /* The child may already have joined another phase 1, whose ike_conn_add_child_conn set this
       pointer. Clearing it without the test would cut that new link. */
    if (p_child->ph1 == p_ike_conn) {
        p_child->ph1 = NULL;
    }
}

/* Takes the first child until the list is empty, so no iterator outlives the entry it stands on.
   The siblings' pointers are not cleaned up between steps, since all of them go. */
void ike_conn_delete_children(ike_conn_t* p_ike_conn, vkr_bool_t delete_kernel)
{
    vkr_list_iter_t* p_it;
    if (p_ike_conn == NULL || p_ike_conn->p_child_conn_list == NULL) {
        return;
    }
    while ((p_it = vkr_list_begin(p_ike_conn->p_child_conn_list)) != NULL) {
        child_conn_t* p_child = p_it->p_data;
        vkr_list_iter_del(p_it);
        child_conn_delete(p_child, delete_kernel);
    }
    vkr_list_delete(p_ike_conn->p_child_conn_list);
    /* Null makes the connection look childless again: the count is 0, and a later add would make a
       new list. */
    p_ike_conn->p_child_conn_list = NULL;
}

/* Counts established and negotiating children in the list, but not the tasks still queued for
   phase 1. */
vkr_u32_t ike_conn_get_child_count(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL && p_ike_conn->p_child_conn_list != NULL
               ? (vkr_u32_t)vkr_list_get_nelem(p_ike_conn->p_child_conn_list)
               : 0;
}

/* Decides whether a child is the one wanted; `p_arg` points to whatever the particular match
   function expects. */
typedef vkr_bool_t (*ike_conn_child_match_t)(const child_conn_t* p_child, const void* p_arg);

/* Returns the first match in list order, or null. The child stays in the list and stays owned by
   the connection. */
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

/* A search pattern in which a null field is not compared and the set fields must all agree. {NULL,
   "net1", NULL, NULL} finds a child named net1 whatever its configuration object or selectors. */
typedef struct ike_conn_cfg_query_st {
    const child_cfg_t* p_cfg;
    const vkr_i8_t* p_name;
    const traffic_selector_t* p_ts_local; /* both null: any selectors */
    const traffic_selector_t* p_ts_remote;
} ike_conn_cfg_query_t;

/* Local is compared with local and remote with remote. A missing selector on either side counts as
   unequal, so a pattern with just one selector set matches nothing. */
static vkr_bool_t child_selectors_equal(const child_conn_t* p_child, const traffic_selector_t* p_local,
                                        const traffic_selector_t* p_remote)
{
    return p_child->p_local_ts != NULL && p_child->p_remote_ts != NULL && p_local != NULL && p_remote != NULL &&
           ts_is_equals_strict(p_child->p_local_ts, p_local) && ts_is_equals_strict(p_child->p_remote_ts, p_remote);
}

static vkr_bool_t child_match_cfg(const child_conn_t* p_child, const void* p_arg)
{
    const ike_conn_cfg_query_t* p_q = p_arg;
    /* Compares the object's address, not its content: a reloaded configuration with the same
       settings is a different one here. */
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

/* With `flag` set, the configuration's first local and first remote selector must match as well,
   and a configuration lacking either gives false at once. Without it the configuration object
   alone decides. */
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
    /* a phase 1 still in main mode holds its child only as a queued task */
    return p_child_name != NULL && (ike_conn_has_named_task(p_ike_conn, p_child_name) ||
                                    ike_conn_find_child(p_ike_conn, child_match_cfg, &q) != NULL);
}

/* Closes what carries the name and reports what is left: 0 when the connection has neither
   children nor tasks any more, 1 when some remain, -1 for a null argument. With children "a" and
   "b", closing "a" returns 1; with "a" alone it returns 0. */
vkr_i32_t ike_conn_close_exist_child_cfg(ike_conn_t* p_ike_conn, const vkr_i8_t* p_child_name,
                                         const traffic_selector_t* p_ts_local, const traffic_selector_t* p_ts_remote)
{
    vkr_i8_t log[CHILD_CONN_LOG_SIZE];
    ike_conn_cfg_query_t q = {NULL, p_child_name, NULL, NULL};
    if (p_ike_conn == NULL || p_child_name == NULL) {
        return -1;
    }
    /* Selectors narrow the search only as a pair; one given alone is ignored and the name decides. */
    if (p_ts_local != NULL && p_ts_remote != NULL) {
        q.p_ts_local = p_ts_local;
        q.p_ts_remote = p_ts_remote;
    }
    (void)ike_conn_drop_named_task(p_ike_conn, p_child_name, q.p_ts_local, q.p_ts_remote);
    child_conn_t* p_child;
    /* Each round searches again from the start, because closing frees the child and changes the
       list. The loop ends because the close below always unlinks the match. */
    while ((p_child = ike_conn_find_child(p_ike_conn, child_match_cfg, &q)) != NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "close child: %s", child_conn_get_log_string(p_child, log, sizeof(log)));
        (void)ike_conn_close_child_conn_ex(p_ike_conn, p_child, VKR_TRUE, VKR_TRUE); /* the peer drops its half too */
    }
    return ike_conn_get_child_count(p_ike_conn) == 0 && ike_conn_get_task_count(p_ike_conn) == 0 ? 0 : 1;
}

/* A child without a configuration never matches and so survives the clean-up. */
static vkr_bool_t child_match_marked(const child_conn_t* p_child, const void* p_arg)
{
    (void)p_arg;
    return p_child->p_child_cfg != NULL && child_cfg_get_mark_delete(p_child->p_child_cfg);
}

/* Whether the peer configuration has child configurations and every one is
 * marked deleted; one with none (or no peer configuration) keeps its
 * connection, which may still be negotiating phase 1. */
static vkr_bool_t peer_children_all_marked(const ike_conn_t* p_ike_conn)
{
    vkr_list_t* p_children = p_ike_conn->p_peer_cfg != NULL ? peer_cfg_get_childs(p_ike_conn->p_peer_cfg) : NULL;
    vkr_list_iter_t* p_it = vkr_list_begin(p_children);
    if (p_it == NULL) {
        return VKR_FALSE;
    }
    for (; p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        if (!child_cfg_get_mark_delete(p_it->p_data)) {
            return VKR_FALSE;
        }
    }
    return VKR_TRUE;
}

/* Closes the children and drops the tasks whose configuration is marked deleted. True requires
   three things together: no child left, no task left, and every child configuration of the peer
   marked. */
vkr_bool_t ike_conn_close_marked_child_cfg(ike_conn_t* p_ike_conn)
{
    vkr_i8_t log[CHILD_CONN_LOG_SIZE];
    child_conn_t* p_child;
    if (p_ike_conn == NULL) {
        return VKR_FALSE;
    }
    (void)ike_conn_drop_marked_tasks(p_ike_conn);
    while ((p_child = ike_conn_find_child(p_ike_conn, child_match_marked, NULL)) != NULL) {
        IKE_TRACE(MODULE_MGR, LEVEL_INFO, "child_conn child_cfg_get_mark_delete true: %s",
                  child_conn_get_log_string(p_child, log, sizeof(log)));
        (void)ike_conn_close_child_conn_ex(p_ike_conn, p_child, VKR_TRUE, VKR_TRUE);
    }
    if (ike_conn_get_child_count(p_ike_conn) != 0 || ike_conn_get_task_count(p_ike_conn) != 0) {
        return VKR_FALSE;
    }
    /* Empty lists are not enough. If a peer has configurations A and B and only A is marked,
       closing A's child empties the list, but B may still be started, so the answer is false. */
    if (!peer_children_all_marked(p_ike_conn)) {
        IKE_TRACE(MODULE_MGR, LEVEL_DEBUG,
                  "vkr_list_get_nelem(p_ike_conn->p_quick_mode_list) == 0 && "
                  "vkr_list_get_nelem(p_ike_conn->p_child_conn_list) == 0");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* Takes the maximum over the children's inbound policies: times 100, 250 and 0 give 250. 0 means
   no use was reported or there are no children. */
vkr_u32_t ike_conn_query_sp(const ike_conn_t* p_ike_conn)
{
    vkr_u32_t latest = 0;
    vkr_list_iter_t* p_it;
    if (p_ike_conn == NULL || p_ike_conn->p_child_conn_list == NULL) {
        return 0;
    }
    for (p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        vkr_u32_t use_time = child_conn_query_sp(p_it->p_data, 1);
        if (use_time > latest) {
            latest = use_time;
        }
    }
    return latest;
}

static vkr_bool_t child_match_msg_id(const child_conn_t* p_child, const void* p_arg)
{
    return p_child->msg_id == *(const vkr_u32_t*)p_arg;
}

child_conn_t* ike_conn_find_child_conn_by_msg_id(ike_conn_t* p_ike_conn, vkr_u32_t msg_id)
{
    return ike_conn_find_child(p_ike_conn, child_match_msg_id, &msg_id);
}

/* `protocol` is the PROTO_X_ number given to child_conn_get_spi_ex, and `bit` is the matching
   CHILD_PROTO_ flag in a child's proto_id; the two must name the same protocol. */
typedef struct ike_conn_spi_query_st {
    vkr_u8_t protocol;
    vkr_u8_t bit;
    vkr_u32_t spi;
    vkr_bool_t inbound;
} ike_conn_spi_query_t;

static vkr_bool_t child_match_spi(const child_conn_t* p_child, const void* p_arg)
{
    const ike_conn_spi_query_t* p_q = p_arg;
    /* The flag is tested first, so a child that does not use the protocol is ruled out before its
       SPI is compared. */
    return (p_child->proto_id & p_q->bit) != 0 && child_conn_get_spi_ex(p_child, p_q->protocol, p_q->inbound) == p_q->spi;
}

child_conn_t* ike_conn_find_child_conn_ex(ike_conn_t* p_ike_conn, vkr_u8_t protocol, vkr_u32_t spi,
                                          vkr_bool_t inbound)
{
    ike_conn_spi_query_t q = {protocol, 0, spi, inbound};
    /* A protocol other than ESP or AH leaves the bit at 0, and the search is skipped with null as
       the answer. */
    q.bit = protocol == PROTO_X_ESP ? CHILD_PROTO_ESP : protocol == PROTO_X_AH ? CHILD_PROTO_AH : 0;
    return q.bit != 0 ? ike_conn_find_child(p_ike_conn, child_match_spi, &q) : NULL;
}

/* Tries the inbound SPIs of all children before any outbound one. If the first child has the value
   outbound and the second has it inbound, the second is returned. */
child_conn_t* ike_conn_find_child_conn(ike_conn_t* p_ike_conn, vkr_u8_t protocol, vkr_u32_t spi)
{
    child_conn_t* p_child = ike_conn_find_child_conn_ex(p_ike_conn, protocol, spi, VKR_TRUE);
    return p_child != NULL ? p_child : ike_conn_find_child_conn_ex(p_ike_conn, protocol, spi, VKR_FALSE);
}

/* The child is freed even when it was not in the list; the return value only tells whether it was.
   Unlinking has to come first, as it reads the child to clear the siblings' pointers. */
vkr_i32_t ike_conn_delete_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_child)
{
    vkr_i32_t rc = ike_conn_del_child_conn(p_ike_conn, p_child);
    child_conn_delete(p_child, VKR_TRUE);
    return rc;
}

/* Makes the list if there is none, so a connection without children still gets an enumerator, one
   that yields nothing. The quick-mode counterpart returns null in that case, and its caller must
   allow for that. */
vkr_list_enumerator_t* ike_conn_new_child_conn_enumerator(ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL ? vkr_list_enumerator_new(ike_conn_child_list(p_ike_conn)) : NULL;
}

vkr_list_enumerator_t* ike_conn_new_quick_mode_enumerator(ike_conn_t* p_ike_conn)
{
    return p_ike_conn != NULL && p_ike_conn->p_quick_mode_list != NULL
               ? vkr_list_enumerator_new(p_ike_conn->p_quick_mode_list)
               : NULL;
}

/* Does the work of ike_conn_del_child_conn at the enumerator's current entry, so a walk can go on
   after a removal. The enumerator must run over this connection's child list. The child is not
   freed. */
void ike_conn_del_child_conn_enumerator_at(ike_conn_t* p_ike_conn, vkr_list_enumerator_t* p_enumerator)
{
    child_conn_t* p_child;
    if (p_ike_conn == NULL || p_enumerator == NULL || p_enumerator->p_cur == NULL) {
        return;
    }
    /* Fetched before the removal, because the entry that holds the pointer is gone afterwards. */
    p_child = p_enumerator->p_cur->p_data;
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ike_conn_del_child_conn: %s %p", child_conn_log_string(p_child), (void*)p_child);
    vkr_list_enumerator_del_at(p_enumerator);
    child_unlinked(p_ike_conn, p_child);
}

void ike_conn_del_quick_mode_enumerator_at(ike_conn_t* p_ike_conn, vkr_list_enumerator_t* p_enumerator)
{
    /* An enumerator over some other list, such as the child list, is ignored here. */
    if (p_ike_conn != NULL && p_enumerator != NULL && p_enumerator->p_list == p_ike_conn->p_quick_mode_list) {
        vkr_list_enumerator_del_at(p_enumerator);
    }
}

/* Asks the host about each child's inbound SA and returns the latest use time, or 0. An SA the
   host cannot report on is skipped and does not end the walk. */
vkr_u32_t ike_conn_query_sa(const ike_conn_t* p_ike_conn)
{
    vkr_u32_t latest = 0;
    vkr_list_iter_t* p_it;
    if (p_ike_conn == NULL || p_ike_conn->p_child_conn_list == NULL) {
        return 0;
    }
    for (p_it = vkr_list_begin(p_ike_conn->p_child_conn_list); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        child_conn_t* p_child = p_it->p_data;
        /* A child with both protocols is asked about through its ESP SA; AH is used only when
           there is no ESP. */
        vkr_bool_t esp = (p_child->proto_id & CHILD_PROTO_ESP) != 0;
        kernel_send_sa_args_t args;
        kernel_ipsec_sa_use_t use;
        /* Cleared for each child so that nothing from the previous query carries over. */
        memset(&args, 0, sizeof(args));
        memset(&use, 0, sizeof(use));
        args.encap_proto = esp ? PROTO_ESP : PROTO_AH;
        /* The SA is the inbound one, so packets run from the remote host to the local one and the
           SPI is the inbound one too. */
        args.p_src_addr = p_ike_conn->p_remote;
        args.p_dst_addr = p_ike_conn->p_local;
        args.spi = esp ? p_child->esp_spi_in : p_child->ah_spi_in;
        if (ike_kernel_query_sa(&args, &use) == 0 && use.time > latest) {
            latest = use.time;
        }
    }
    return latest;
}

/* Looks only at inbound SPIs, so an outbound SPI is reported as not found with -1. A child that is
   found is closed, unlinked and freed, and the peer is told if the SA was running. */
vkr_i32_t ike_conn_close_child_conn(ike_conn_t* p_ike_conn, vkr_u8_t protocol, vkr_u32_t spi, vkr_bool_t expired)
{
    child_conn_t* p_child = ike_conn_find_child_conn_ex(p_ike_conn, protocol, spi, VKR_TRUE);
    (void)expired;
    if (p_child == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "在阶段一(%s)中未找到阶段二(protocol: %u spi: %u)",
                  p_ike_conn != NULL ? p_ike_conn->log_str : "", (vkr_u32_t)protocol, spi);
        return -1;
    }
    return ike_conn_close_child_conn_ex(p_ike_conn, p_child, VKR_TRUE, VKR_TRUE);
}

/* Closes one child, and the pointer is dead afterwards in both modes. The DELETE goes out first,
   while the child is still complete. A failed send is only logged: the local side is removed
   anyway and the result is still 0. */
vkr_i32_t ike_conn_close_child_conn_ex(ike_conn_t* p_ike_conn, child_conn_t* p_child_conn, vkr_bool_t del_child_conn,
                                       vkr_bool_t send_del_msg)
{
    if (p_child_conn == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "在阶段一(%s)中未找到阶段二(%s)，关闭失败",
                  p_ike_conn != NULL ? p_ike_conn->log_str : "", "");
        return -1;
    }
    /* A backup node sends nothing, whatever `send_del_msg` says. */
    if (get_computer_state() == VRRP_STATUS_BACKUP) {
        p_child_conn->sub_status = 0; /* the active node tells the peer */
    } else if (send_del_msg && p_child_conn->status == PH2_STATUS_RUNNING &&
               ph2_install_send_del_msg(p_child_conn, p_child_conn->esp_spi_in, 0) != 0) {
        /* only an SA the peer has is worth a DELETE */
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "send ph2 del msg failed");
    }
    if (del_child_conn) {
        (void)ike_conn_delete_child_conn(p_ike_conn, p_child_conn);
        return 0;
    }
    /* Nothing is unlinked on this path, so the caller must already have taken the child out of the
       list; otherwise the list would keep a pointer to freed memory. */
    child_conn_delete(p_child_conn, VKR_TRUE);
    return 0;
}

/* Null excludes nothing, so any child matches. A child without a configuration counts as different
   from the one given. */
static vkr_bool_t child_match_other_cfg(const child_conn_t* p_child, const void* p_arg)
{
    return p_arg == NULL || p_child->p_child_cfg != p_arg;
}

/* Tells whether the connection serves anything besides the given configuration. With a task for A
   and a child for B, excluding A gives true because of B; with A alone it gives false. For null,
   any task or child is enough. */
vkr_bool_t ike_conn_find_exist_child_cfg_exclude(ike_conn_t* p_ike_conn, const child_cfg_t* p_child_cfg)
{
    vkr_list_iter_t* p_it;
    if (p_ike_conn == NULL) {
        return VKR_FALSE;
    }
    /* Queued tasks are checked first, since a connection still in main mode may have no children
       yet. */
    for (p_it = p_ike_conn->p_quick_mode_list != NULL ? vkr_list_begin(p_ike_conn->p_quick_mode_list) : NULL;
         p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        const quick_mode_t* p_task = p_it->p_data;
        if (p_child_cfg == NULL || p_task->p_child_cfg != p_child_cfg) {
            return VKR_TRUE;
        }
    }
    return ike_conn_find_child(p_ike_conn, child_match_other_cfg, p_child_cfg) != NULL;
}

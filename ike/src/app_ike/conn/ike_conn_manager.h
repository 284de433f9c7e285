/* The process-wide table of phase-1 connections. A thread checks a
 * connection out, works on it without further locking and checks it in;
 * another thread asking for the same connection waits meanwhile. */
#ifndef IKE_CONN_MANAGER_H
#define IKE_CONN_MANAGER_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/config/ike_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "base/ike_message.h"
#include "pal/vkr_list_enumerator.h"

VKR_BEGIN_DECLS

#define IKE_CONN_MGR_TABLE_SIZE 1024u
#define IKE_CONN_MGR_TUNNEL_LIMIT 1040u

vkr_i32_t ike_conn_mgr_init(void);
vkr_i32_t ike_conn_mgr_final(void);
vkr_i32_t ike_conn_mgr_flush(vkr_bool_t delete_kernel);

ike_conn_t* ike_conn_mgr_checkout(const ike_conn_id_t* p_id);
/* As above, but gives up (NULL) when another thread still holds it after waitms. */
ike_conn_t* ike_conn_mgr_checkout_within(const ike_conn_id_t* p_id, vkr_i32_t waitms);
ike_conn_t* ike_conn_mgr_checkout_new(ike_version_e version, vkr_bool_t is_initiator);
ike_conn_t* ike_conn_mgr_checkout_by_message(message_t* p_msg);
/* The peer's connection that is not closing, or a new initiator connection
 * entered in the table; checked out either way. */
ike_conn_t* ike_conn_mgr_checkout_by_config(struct peer_cfg_st* p_peer_cfg);
vkr_i32_t ike_conn_mgr_checkin(ike_conn_t* p_ike_conn);
vkr_i32_t ike_conn_mgr_checkin_and_delete(ike_conn_t* p_ike_conn);

vkr_u32_t ike_conn_mgr_get_count(void);
/* The cookie that places the id in the table: the initiator's for version 1. */
vkr_u32_t ike_conn_id_hash(const ike_conn_id_t* p_id);
/* Half-open connections to that remote address, all of them for null. */
vkr_u32_t ike_conn_mgr_get_half_open_count(const host_t* p_host);

/* Whether an established connection with the identities and addresses of
 * this one is in the table. */
vkr_bool_t ike_conn_mgr_has_contact(const ike_conn_t* p_ike_conn);
/* Copies of the ids of the established connections of that pair (family 0:
 * any); null when there is none. */
vkr_list_enumerator_t* ike_conn_mgr_new_id_enumerator(const identification_t* p_id_lc, const identification_t* p_id_rm,
                                                      const host_t* p_local, const host_t* p_remote, vkr_i32_t family);

/* The first connection holding a child of that name, checked out; null when
 * none. */
ike_conn_t* ike_conn_mgr_checkout_by_child_name(const vkr_i8_t* p_child_name);
/* Copies of the ids of the connections holding a child of that
 * configuration; null when there is none. */
vkr_list_enumerator_t* ike_conn_mgr_new_id_enumerator_by_child_cfg(child_cfg_t* p_child_cfg);

/* Copies of the ids of the connections whose peer configuration has that
 * phase-1 configuration object; null when there is none. */
vkr_list_enumerator_t* ike_conn_mgr_new_id_enumerator_by_ike_cfg(ike_cfg_t* p_ike_cfg);
typedef vkr_bool_t (*ike_conn_match_func_t)(ike_conn_t* p_conn, void* p_arg);
/* Copies of the ids of the connections `match` accepts (every one for a
 * null match); null when there is none. A connection the calling thread
 * holds is looked at without waiting for it. */
vkr_list_enumerator_t* ike_conn_mgr_new_id_enumerator_by_match_func(ike_conn_match_func_t match, void* p_arg);

typedef struct ike_conn_stats_st {
    vkr_u32_t ph1_success;
    vkr_u32_t ph1_not_success;
    vkr_u32_t ph1_closing;
    vkr_u32_t ph1_no_children; /* established without a child */
    vkr_u32_t ph1_total;
    vkr_u32_t ph2_success;
    vkr_u32_t ph2_not_success;
    vkr_u32_t ph2_closing;
} ike_conn_stats_t;

/* Traces the counts of both phases (and stores them when asked); the
 * number of established children. */
vkr_u32_t ike_conn_mgr_get_success_count(ike_conn_stats_t* p_stats);

/* Spare: whether the connection exists and carries a child connection. */
vkr_bool_t ike_conn_status_compare(const ike_conn_t* p_ike_conn);
/* Spare: the high-availability request for every connection's data; it does
 * nothing, having no peer node to send to. */
void ha_process_all_data_reqest(void);

vkr_i32_t ike_conn_mgr_get_spi(vkr_u32_t* p_spi);
vkr_i32_t ike_conn_mgr_del_rand(vkr_u64_t rand);

VKR_END_DECLS

#endif

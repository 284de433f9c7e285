/* A verified child's security policies and SAs: binding to configured or
 * dynamic policy triples, and the SA records handed to the host. */
#ifndef IKE_PH2_SA_H
#define IKE_PH2_SA_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/kernel/kernel_interface.h"

VKR_BEGIN_DECLS

/* Binds the child to its policies, making a dynamic triple where none is
 * configured; -1 also when the policy database is full (see
 * spd_policy_limit_check). */
vkr_result_t find_or_add_sp(child_conn_t* p_child);
vkr_result_t add_dynamic_sp(child_conn_t* p_child, vkr_u32_t reqid, vkr_list_t* p_local_ts_list,
                            vkr_list_t* p_remote_ts_list);
/* The ESP SA of each policy pair in one direction; 0 or -1 (logged). */
vkr_result_t set_key_to_kernel_in(child_conn_t* p_child);
vkr_result_t set_key_to_kernel_out(child_conn_t* p_child);
/* Fills the record of one direction for one pair (keys point into the child). */
void ph2_fill_sa_args(child_conn_t* p_child, const secpolicy_pair_t* p_pair, vkr_bool_t inbound,
                      kernel_send_sa_args_t* p_args);
/* Names of negotiated phase-2 algorithm ids into a buffer of 8 bytes. */
vkr_i8_t* get_sym_alg_str(vkr_u8_t id, vkr_i8_t* p_buf);
vkr_i8_t* get_hash_alg_str(vkr_u8_t id, vkr_i8_t* p_buf);

VKR_END_DECLS

#endif

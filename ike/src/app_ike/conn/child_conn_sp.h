/* What a phase-2 connection holds beyond its table record: the policy pairs
 * its SAs belong to and the quick-mode data, and how both are given up. */
#ifndef CHILD_CONN_SP_H
#define CHILD_CONN_SP_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/sp/secpolicy.h"

VKR_BEGIN_DECLS

/* Removes one dynamic policy triple from the configuration's table and the
 * database (and from the host with `delete_kernel`); nulls do nothing. */
void child_conn_delete_dynamic_sp(child_conn_t* p_child, secpolicy_pair_t* p_pair, vkr_bool_t delete_kernel);
/* Gives up the policy pairs unless they were handed to a successor. */
void child_conn_release_sp_pairs(child_conn_t* p_child, vkr_bool_t delete_kernel);
/* The latest last-use time the host reports for the inbound (`dir` 1) or
 * outbound (2) policy of each of the connection's pairs; 0 when none
 * reports one. */
vkr_u32_t child_conn_query_sp(const child_conn_t* p_child, vkr_i32_t dir);
/* Drops the nonces: what only the running exchange needs. */
void child_conn_delete_temp_data(child_conn_t* p_child);
/* Frees and wipes the quick-mode data (keys, IVs, kept packet). */
void child_conn_release_quick_mode(child_conn_t* p_child);

VKR_END_DECLS

#endif

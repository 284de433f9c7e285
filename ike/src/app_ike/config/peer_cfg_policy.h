/* The static policies of configured children: installed when an entry is registered,
 * and the table of policy triples kept per child. */
#ifndef IKE_PEER_CFG_POLICY_H
#define IKE_PEER_CFG_POLICY_H

#include "app_ike/config/peer_cfg.h"
#include "app_ike/sp/secpolicy.h"

VKR_BEGIN_DECLS

vkr_i32_t child_cfg_init(void);
vkr_i32_t child_cfg_final(void);
/* Registration of one child: -1 when the phase-1 local address is unspecified or a policy fails. */
vkr_i32_t peer_cfg_install_child_policies(ike_cfg_t* p_ike, child_cfg_t* p_child);
/* Out, in and forward policies of the child into the SPD and the host. */
vkr_i32_t childcfg_to_spd(ike_cfg_t* p_ike, child_cfg_t* p_child);
vkr_i32_t delete_cfg_from_spd(ike_cfg_t* p_ike, child_cfg_t* p_child, delete_policy_e scope);

/* Takes a reference on each policy of a triple not yet in the child's list. */
vkr_i32_t child_cfg_sp_hash_add(child_cfg_t* p_child, secpolicy_pair_t* p_pair);
/* Releases the child's triple whose out-policy is the given one. */
vkr_i32_t child_cfg_sp_hash_del(child_cfg_t* p_child, const secpolicy_t* p_sp_out);
/* Every triple and the entry; the caller holds the table lock. */
vkr_i32_t child_cfg_sp_hash_del_cfg(child_cfg_t* p_child);
vkr_i32_t child_cfg_sp_hash_del_child(child_cfg_t* p_child);
void child_cfg_sp_hash_flush(void);
/* The caller holds the table lock. */
vkr_list_t* child_cfg_sp_hash_find(const child_cfg_t* p_child);
void child_cfg_sp_hash_lock(void);
void child_cfg_sp_hash_unlock(void);

VKR_END_DECLS

#endif

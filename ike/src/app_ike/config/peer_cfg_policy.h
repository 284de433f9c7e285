/* The static policies of configured children: installed when an entry is registered. */
#ifndef IKE_PEER_CFG_POLICY_H
#define IKE_PEER_CFG_POLICY_H

#include "app_ike/config/peer_cfg.h"

VKR_BEGIN_DECLS

vkr_i32_t child_cfg_init(void);
vkr_i32_t child_cfg_final(void);
/* Registration of one child: -1 when the phase-1 local address is unspecified. */
vkr_i32_t peer_cfg_install_child_policies(ike_cfg_t* p_ike, child_cfg_t* p_child);
vkr_i32_t delete_cfg_from_spd(ike_cfg_t* p_ike, child_cfg_t* p_child, delete_policy_e scope);

VKR_END_DECLS

#endif

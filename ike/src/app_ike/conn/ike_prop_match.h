/* Proposal sets a peer offered, as decoded arrays, against the sets of the
 * configuration: the first offered set that one configured set admits is
 * chosen and recorded in the connection. */
#ifndef IKE_PROP_MATCH_H
#define IKE_PROP_MATCH_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/config/ike_cfg.h"
#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"

VKR_BEGIN_DECLS

/* 0 on a match (the connection records the chosen algorithms), -1 otherwise. */
vkr_i32_t ph1_cfg_match(ike_conn_t* ph1, ike_prop_set_t* prop_set, vkr_u8_t prop_set_count);
/* Also checks the protocol and the encapsulation mode; the key lengths are
 * set with or without a match. */
vkr_i32_t ph2_cfg_match(child_conn_t* ph2, child_prop_set_t* prop_set, vkr_u8_t prop_set_count);

VKR_END_DECLS

#endif

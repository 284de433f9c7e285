/* Starting negotiations and the entry of received quick-mode messages. */
#ifndef IKE_PH2_START_H
#define IKE_PH2_START_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"
#include "base/ike_message.h"

VKR_BEGIN_DECLS

/* Main mode from its first message, the child's quick mode queued; 0 or -1. */
vkr_i32_t start_nego_ph1(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                         const traffic_selector_t* p_tsr);
/* A new initiator child for the selectors (the configuration's first ones
 * when none are given) and its message 1; 0, or -1 with the child gone. */
vkr_i32_t start_nego_ph2(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, const traffic_selector_t* p_tsi,
                         const traffic_selector_t* p_tsr);
/* A new child of the connection (its ends and NAT state), linked to it;
 * null when it cannot be made. */
child_conn_t* ph2_child_new(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, vkr_u8_t direction);
/* The quick-mode exchange handler of an established connection: the child
 * of the message id, or a new responder child; 0, or -1 when the
 * connection is left with nothing to do. */
vkr_i32_t ike_ph2_exchange(ike_conn_t* p_ike_conn, message_t* p_msg);
/* Plugs the quick-mode machine into the connections. */
void ike_ph2_install(void);
/* Unplugs it again: connections then ignore quick mode and keep tasks. */
void ike_ph2_uninstall(void);

VKR_END_DECLS

#endif

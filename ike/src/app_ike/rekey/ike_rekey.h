/* Renewal of a phase-1 connection and of its phase-2 SAs: the successor
 * that replaces each at its soft lifetime, the move of phase-2 connections
 * and queued tasks to a successor, the hand-over of policy pairs from an
 * old SA to its successor, and the automatic reconnection after the peer is
 * lost. Everything runs on the worker that holds the connections checked
 * out; results as the connection's entry points: 0 check in, -1 check in
 * and delete. */
#ifndef IKE_REKEY_H
#define IKE_REKEY_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/public/ipsec_types.h"

VKR_BEGIN_DECLS

/* Phase-1 soft lifetime: a successor starts main mode with the children. */
vkr_i32_t ike_conn_rekey(ike_conn_t* p_ike_conn);
/* Phase-2 soft lifetime of the SA with that protocol and inbound SPI. */
vkr_i32_t ike_conn_rekey_child_conn(ike_conn_t* p_ike_conn, ipsec_protocol_x_e proto, vkr_u32_t spi);

/* Moves the phase-2 connections and queued tasks to a successor; the source
 * is marked closing. 0, or -1 for a null or identical pair. */
vkr_i32_t ike_conn_migrate_children(ike_conn_t* p_src, ike_conn_t* p_dst);
void ike_conn_migrate_child_conn(ike_conn_t* p_src, ike_conn_t* p_dst);
void ike_conn_migrate_quick_mode(ike_conn_t* p_src, ike_conn_t* p_dst);

/* Negotiates again what an initiator connection carried: the given child
 * on the same phase 1, or, without one, everything on a new phase 1.
 * 0, or -1 when no new connection could be obtained. */
vkr_i32_t ike_conn_reconnect(ike_conn_t* p_ike_conn, child_conn_t* p_child_conn);

/* A newly established child takes the policy pairs of an equal running one. */
void ike_conn_check_for_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_new_child_conn);
/* The child that owned its pairs is going: those that handed them over
 * forget them. */
void ike_conn_mark_sp_status(ike_conn_t* p_ike_conn, child_conn_t* p_new_child_conn);
/* Running children other than the source with that configuration and these
 * selectors are marked closing. */
void ike_conn_mark_child_conn_closing(child_conn_t* p_src_child_conn, const child_cfg_t* p_child_cfg,
                                      const traffic_selector_t* p_local_ts, const traffic_selector_t* p_remote_ts);
/* Whether a later child of the same configuration and selectors exists. */
vkr_bool_t ike_conn_check_redundant_child(ike_conn_t* p_ike_conn, const child_conn_t* p_child_conn);

/* A successor's outbound SA is in place: the SAs it replaced are closed
 * with their DELETE. */
void ike_conn_retire_replaced(ike_conn_t* p_ike_conn, child_conn_t* p_successor);

VKR_END_DECLS

#endif

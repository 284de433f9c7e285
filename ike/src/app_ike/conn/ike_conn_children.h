/* The phase-2 connections a phase-1 connection owns: linking, look-ups by
 * unique id and configuration and stopping a configuration (the move to a
 * successor is rekey/ike_rekey.h). */
#ifndef IKE_CONN_CHILDREN_H
#define IKE_CONN_CHILDREN_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"
#include "pal/vkr_list_enumerator.h"

VKR_BEGIN_DECLS

/* Links the child at the end of the list and points it at the connection. */
vkr_i32_t ike_conn_add_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_child);
/* Unlinks the child without deleting it. */
vkr_i32_t ike_conn_del_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_child);
/* Unlinks the child and deletes it (also when it was not linked). */
vkr_i32_t ike_conn_delete_child_conn(ike_conn_t* p_ike_conn, child_conn_t* p_child);
/* Cursors over the children and over the tasks waiting for phase 1 (null
 * for a null connection, or without tasks); the _at calls remove the
 * element under the cursor, a child as ike_conn_del_child_conn does. */
vkr_list_enumerator_t* ike_conn_new_child_conn_enumerator(ike_conn_t* p_ike_conn);
vkr_list_enumerator_t* ike_conn_new_quick_mode_enumerator(ike_conn_t* p_ike_conn);
void ike_conn_del_child_conn_enumerator_at(ike_conn_t* p_ike_conn, vkr_list_enumerator_t* p_enumerator);
void ike_conn_del_quick_mode_enumerator_at(ike_conn_t* p_ike_conn, vkr_list_enumerator_t* p_enumerator);
/* The latest time the host reports for each child's inbound SA (ESP when
 * the child has it, else AH); 0 when none reports. */
vkr_u32_t ike_conn_query_sa(const ike_conn_t* p_ike_conn);
/* Closes the child whose inbound SPI of that protocol is spi, with DELETE;
 * -1 when there is none. `expired` is not read. */
vkr_i32_t ike_conn_close_child_conn(ike_conn_t* p_ike_conn, vkr_u8_t protocol, vkr_u32_t spi, vkr_bool_t expired);
/* Whether a task or child belongs to a child configuration other than
 * the one given (any, for null). */
vkr_bool_t ike_conn_find_exist_child_cfg_exclude(ike_conn_t* p_ike_conn, const child_cfg_t* p_child_cfg);
/* Closes one child: a DELETE to the peer with send_del_msg (not on the HA
 * standby, and only for an established SA), then with del_child_conn it is
 * unlinked and deleted, without it (the caller unlinked it) deleted. -1
 * for a null child, else 0. */
vkr_i32_t ike_conn_close_child_conn_ex(ike_conn_t* p_ike_conn, child_conn_t* p_child_conn, vkr_bool_t del_child_conn,
                                       vkr_bool_t send_del_msg);
/* Deletes every child, from the host too with delete_kernel. */
void ike_conn_delete_children(ike_conn_t* p_ike_conn, vkr_bool_t delete_kernel);
vkr_u32_t ike_conn_get_child_count(const ike_conn_t* p_ike_conn);
/* The latest time the host reports for the inbound policies of every
 * child: when traffic from the peer last arrived; 0 when none reports. */
vkr_u32_t ike_conn_query_sp(const ike_conn_t* p_ike_conn);
child_conn_t* ike_conn_find_child_conn_by_unique_id(ike_conn_t* p_ike_conn, vkr_u32_t unique_id);
/* The first child whose quick-mode message id (as carried) is msg_id. */
child_conn_t* ike_conn_find_child_conn_by_msg_id(ike_conn_t* p_ike_conn, vkr_u32_t msg_id);
/* The first child of that protocol (3 ESP, 2 AH) whose inbound or outbound
 * SPI is spi; ike_conn_find_child_conn looks at inbound SPIs first. */
child_conn_t* ike_conn_find_child_conn_ex(ike_conn_t* p_ike_conn, vkr_u8_t protocol, vkr_u32_t spi,
                                          vkr_bool_t inbound);
child_conn_t* ike_conn_find_child_conn(ike_conn_t* p_ike_conn, vkr_u8_t protocol, vkr_u32_t spi);
/* Whether a child of that configuration exists (any child for null); with
 * `flag` and a configuration, only one whose selectors equal the
 * configuration's first local and remote selector counts. */
vkr_bool_t ike_conn_find_exist_child_cfg(ike_conn_t* p_ike_conn, child_cfg_t* p_child_cfg, vkr_bool_t flag);
vkr_bool_t ike_conn_find_exist_child_cfg_by_name(ike_conn_t* p_ike_conn, const vkr_i8_t* p_child_name);
/* Removes and deletes the children of that name (with both selectors given,
 * only those whose selectors equal them); 0 when no child is left, else 1. */
vkr_i32_t ike_conn_close_exist_child_cfg(ike_conn_t* p_ike_conn, const vkr_i8_t* p_child_name,
                                         const traffic_selector_t* p_ts_local, const traffic_selector_t* p_ts_remote);
/* At every check-in: tasks and children whose configuration is marked
 * deleted go (children closed with DELETE); true when nothing is left and
 * every child configuration of the peer configuration is marked, so the
 * table deletes the connection. */
vkr_bool_t ike_conn_close_marked_child_cfg(ike_conn_t* p_ike_conn);

VKR_END_DECLS

#endif

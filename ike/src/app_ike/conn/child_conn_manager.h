/* The process-wide table that finds a phase-2 connection by its SA identity
 * (protocol, SPI, destination) or its unique id, and refuses a second phase
 * 2 whose SPIs collide with a registered one. A look-up yields the phase-1
 * connection, checked out, that holds the child. */
#ifndef CHILD_CONN_MANAGER_H
#define CHILD_CONN_MANAGER_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/public/ipsec_types.h"

VKR_BEGIN_DECLS

#define CHILD_CONN_MGR_TABLE_SIZE 64

vkr_i32_t child_conn_mgr_init(void);
vkr_i32_t child_conn_mgr_final(void);
/* 0, or -1 when no entry can be made or a key is taken by another child. */
vkr_i32_t child_conn_mgr_add(child_conn_t* p_child, ike_conn_t* p_ike_conn);
vkr_i32_t child_conn_mgr_del(child_conn_t* p_child);
/* Replaces the source's entry by one for the destination child of the
 * destination connection, without the duplicate check. */
vkr_i32_t child_conn_mgr_del_and_add(ike_conn_t* p_dst_ike_conn, child_conn_t* p_dst_child_conn,
                                     child_conn_t* p_src_child_conn);
/* proto: IPSEC_PROTO_AH or IPSEC_PROTO_ESP; spi as sent (network order). */
ike_conn_t* child_conn_mgr_checkout(ipsec_protocol_x_e proto, vkr_u32_t spi, const host_t* p_dest,
                                    child_conn_t** pp_child_conn);
ike_conn_t* child_conn_mgr_checkout_by_id(vkr_u32_t unique_id, child_conn_t** pp_child_conn);
vkr_u32_t child_conn_mgr_get_count(void);
/* The phase-1 connection checked out when it still holds the child. */
ike_conn_t* checkout_ike_conn(const ike_conn_id_t* p_ike_conn_id, vkr_u32_t unique_id, child_conn_t** pp_child_conn);

VKR_END_DECLS

#endif

/* Choosing the peer's phase-2 proposal against the child configuration, and
 * the names a phase-2 connection is shown by. */
#ifndef IKE_PH2_MATCH_H
#define IKE_PH2_MATCH_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/payload/sa_payload.h"
#include "pal/vkr_list_enumerator.h"

VKR_BEGIN_DECLS

/* The responder reads message 1 (`round_two` false), the initiator message 2
 * (true: exactly one proposal). 0 with the accepted one taken over, or -1. */
vkr_i32_t child_conn_match_proposal_substructures(child_conn_t* p_child, vkr_list_t* p_proposal_substructures,
                                                  vkr_bool_t round_two);
/* One proposal against the configured sets; taken over on a match. */
vkr_bool_t child_conn_match_child_proposal(child_conn_t* p_child, const child_proposal_t* p_proposal);
/* "建议%d-[...]" entries for each proposal, cut at the buffer's end. */
vkr_i8_t* child_conn_proposals_string(const child_conn_t* p_child, vkr_list_t* p_proposals, vkr_i8_t* p_buf,
                                      vkr_u32_t size);
/* The part of a child configuration name after its first '#'. */
const vkr_i8_t* child_conn_name(const vkr_i8_t* p_name);
/* "phase-1 name[id]-child name[[id]]-msgid" in the phase-1 log buffer. */
const vkr_i8_t* child_conn_log_string(child_conn_t* p_child);
/* The ESP SPI of one direction (protocol 3), the AH one (2), else 0. */
vkr_u32_t child_conn_get_spi_ex(const child_conn_t* p_child, vkr_u8_t protocol, vkr_bool_t inbound);
/* The SPI of the connection's own protocol: ESP when `proto_id` is ESP
 * alone, AH when AH alone, else 0. */
vkr_u32_t child_conn_get_spi(const child_conn_t* p_child, vkr_bool_t inbound);
void child_conn_mark_closing(child_conn_t* p_child);
/* "phase-1 name[id]-child name[[old id->new id]]" in the same buffer as
 * child_conn_log_string, named by the old connection. */
const vkr_i8_t* child_conn_rekey_log_string(child_conn_t* p_old, const child_conn_t* p_new);
vkr_bool_t child_conn_is_initiator(const child_conn_t* p_child);
vkr_bool_t child_conn_is_auto_reconnect(const child_conn_t* p_child);

VKR_END_DECLS

#endif

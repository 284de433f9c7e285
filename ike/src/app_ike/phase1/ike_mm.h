/* Main-mode steps of the digital-envelope profile: each takes the received
 * message, checks it, and builds the answer in the negotiation's tx_buf.
 * Results: 0 done, -1 the message failed (a retransmission may pass), -2
 * the negotiation cannot go on. */
#ifndef IKE_MM_H
#define IKE_MM_H

#include "app_ike/phase1/ike_ph1.h"
#include "pal/vkr_list.h"

struct ike_proposal_st;

VKR_BEGIN_DECLS

#define IKE_MM_OK 0
#define IKE_MM_RETRY (-1)
#define IKE_MM_FATAL (-2)

/* One received transform against the configured proposal sets under the
 * configured product version: 0 with the accepted cipher, hash and
 * lifetime recorded, or -1. */
vkr_i32_t ike_conn_match_ike_proposal(ike_ph1_t* p_ph1, const struct ike_proposal_st* p_proposal);
/* The peer's proposals in its order against the configuration; with
 * round_two (the responder's answer, message 2) exactly one may come. 0
 * with the first match taken over, else -1 and the proposals traced. */
vkr_i32_t ike_conn_match_proposal_substructures(ike_ph1_t* p_ph1, vkr_list_t* p_proposal_substructures,
                                                vkr_bool_t round_two);
/* "建议%d-[ 加密算法: %s(%d) 哈希算法: %s(%d) ]" for each proposal
 * (ike_proposal_t), numbered from 1, cut at the buffer's end. */
vkr_i8_t* ike_conn_proposals_string(vkr_list_t* p_proposals, vkr_i8_t* p_buf, vkr_u32_t size);

/* Initiator: message 1 (the cookie ck_i must be set). */
vkr_i32_t ike_mm_build_msg1(ike_ph1_t* p_ph1);
/* Responder: message 1 in, message 2 out (the cookie ck_r must be set). */
vkr_i32_t ph1_parse_msg1_install_msg2_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len);
vkr_i32_t ph1_parse_msg2_install_msg3_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len);
vkr_i32_t ph1_parse_msg3_install_msg4_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len);
vkr_i32_t ph1_parse_msg4_install_msg5_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len);
vkr_i32_t ph1_parse_msg5_install_msg6_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len);
/* Initiator: message 6; a refused one leaves the IV as it was. */
vkr_i32_t ph1_parse_msg6_start_ph2_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len);

VKR_END_DECLS

#endif

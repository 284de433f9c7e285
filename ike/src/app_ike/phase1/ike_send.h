/* Sending a phase-1 message: the non-ESP marker on the NAT-traversal port
 * and the copy kept for retransmission. */
#ifndef IKE_SEND_H
#define IKE_SEND_H

#include "app_ike/phase1/ike_ph1.h"

VKR_BEGIN_DECLS

#define IKE_NATT_PORT 4500
#define IKE_NON_ESP_MARKER_LEN 4

/* A packet with copies of both hosts and of the bytes; null on failure. */
packet_t* ike_packet_of(const host_t* p_src, const host_t* p_dst, const vkr_u8_t* p_data, vkr_u32_t len);
/* A datagram of the message between the hosts, behind the non-ESP marker
 * when either uses the NAT-traversal port; null on failure. */
packet_t* ike_datagram_of(const host_t* p_src, const host_t* p_dst, const vkr_u8_t* p_msg, vkr_u32_t len);
/* Sends tx_buf; the datagram is kept as p_last_packet whatever the result. */
vkr_result_t ike_send_ph1(ike_ph1_t* p_ph1);
/* Sends an already built packet, which stays the caller's. */
vkr_result_t ike_send_ph1_packet(ike_ph1_t* p_ph1, packet_t* p_packet);

#define IKE_PH1_RETRANSMIT_MAX 6
#define IKE_PH1_RETRANSMIT_INTERVAL 5

/* Takes the addresses a datagram came from and to as the connection's ends.
 * Only for a message the running step has accepted (decrypted, HASH or
 * signature checked): an unchecked datagram naming the cookies must not
 * move the connection. */
void ike_ph1_follow_peer(ike_ph1_t* p_ph1, const host_t* p_src, const host_t* p_dst);

VKR_END_DECLS

#endif

/*
 * Turns the message in tx_buf into a datagram and sends it. ike_send_ph1 has ike_datagram_of add
 * the marker where needed, ike_packet_of copy hosts and bytes, and ike_send_ph1_packet pass the
 * result to the network. The packet then stays in the record for a resend. ike_ph1_follow_peer
 * changes the two ends that later sends read.
 */
#include "app_ike/phase1/ike_send.h"

#include "app_ike/network/ike_network.h"
#include "trace/ike_debug.h"

#include <string.h>

vkr_result_t ike_send_ph1_packet(ike_ph1_t* p_ph1, packet_t* p_packet)
{
    vkr_result_t rc = ike_network_send_packets(p_packet);
    if (rc != 0) {
        vkr_i8_t pair[2 * HOST_STRING_SIZE + 4];
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ike_send_ph1 send error: %s %s msg len: %d", ike_ph1_log(p_ph1),
                  host_pair_string(&p_ph1->local, &p_ph1->remote, pair, sizeof(pair)),
                  p_packet != NULL ? (vkr_i32_t)packet_get_data(p_packet).len : 0);
    }
    return rc;
}

packet_t* ike_packet_of(const host_t* p_src, const host_t* p_dst, const vkr_u8_t* p_data, vkr_u32_t len)
{
    host_t* p_src_copy = host_clone(p_src);
    host_t* p_dst_copy = host_clone(p_dst);
    vchar_t data = vchar_new_data(p_data, len);
    packet_t* p_packet = (p_src_copy != NULL && p_dst_copy != NULL && data.p_data != NULL)
                             ? packet_new_from_data(p_src_copy, p_dst_copy, data)
                             : NULL;
    /* A packet that was built holds the copies, so they are released here only when there is none. */
    if (p_packet == NULL) {
        host_delete(p_src_copy);
        host_delete(p_dst_copy);
        vchar_delete(&data);
    }
    return p_packet;
}

packet_t* ike_datagram_of(const host_t* p_src, const host_t* p_dst, const vkr_u8_t* p_msg, vkr_u32_t len)
{
    /* Sized for the marker plus the longest message accepted below, so the copy fits in both
       cases. */
    vkr_u8_t datagram[IKE_NON_ESP_MARKER_LEN + IKE_MSG_BUF_SIZE];
    vkr_u32_t at = 0;
    if (p_msg == NULL || len == 0 || len > IKE_MSG_BUF_SIZE) {
        return NULL;
    }
    /* On the NAT-traversal port IKE travels behind four zero bytes, which
     * tell it apart from ESP in UDP. */
    if (host_get_port(p_src) == IKE_NATT_PORT || host_get_port(p_dst) == IKE_NATT_PORT) {
        memset(datagram, 0, IKE_NON_ESP_MARKER_LEN);
        at = IKE_NON_ESP_MARKER_LEN;
    }
    /* With port 4500 on either end a 100-byte message is copied to offset 4 and sent as 104 bytes;
       otherwise it starts at 0. */
    memcpy(datagram + at, p_msg, len);
    return ike_packet_of(p_src, p_dst, datagram, at + len);
}

vkr_result_t ike_send_ph1(ike_ph1_t* p_ph1)
{
    packet_t* p_packet;
    vkr_result_t rc;
    if (p_ph1 == NULL || p_ph1->tx_len == 0 || p_ph1->tx_len > IKE_MSG_BUF_SIZE) {
        return -1;
    }
    if ((p_packet = ike_datagram_of(&p_ph1->local, &p_ph1->remote, p_ph1->tx_buf, p_ph1->tx_len)) == NULL) {
        return -1;
    }
    IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, packet_get_data(p_packet).p_data, packet_get_data(p_packet).len,
             "SEND-PH1-MSG%d: %s", (vkr_i32_t)p_ph1->msg_seq, ike_ph1_log(p_ph1));
    rc = ike_send_ph1_packet(p_ph1, p_packet);
    /* The old packet goes only once a new one exists, so a failed build leaves the previous
       datagram available for resending. */
    packet_delete(p_ph1->p_last_packet);
    p_ph1->p_last_packet = p_packet;
    return rc;
}

void ike_ph1_follow_peer(ike_ph1_t* p_ph1, const host_t* p_src, const host_t* p_dst)
{
    if (p_ph1 == NULL || p_src == NULL || p_dst == NULL) {
        return;
    }
    if (!host_is_equals(&p_ph1->remote, p_src)) {
        vkr_i8_t text[HOST_STRING_SIZE];
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "peer moved-(%s): now %s", ike_ph1_log(p_ph1),
                  host_string(p_src, text, sizeof(text)));
        p_ph1->remote = *p_src;
    }
    /* Only the port of the local end follows. After a move from port 500 to 4500, the next
       ike_datagram_of call therefore adds the marker. */
    host_set_port(&p_ph1->local, host_get_port(p_dst));
}

/*
 * Checks a dead-peer-detection NOTIFY against the phase-1 connection and updates its liveness
 * state. The header fields and the cookie SPI must match before the sequence number is read; a
 * failed check gives -1 and leaves the connection untouched. A probe is compared with dpd_seq_r
 * and handed to add_dpd_event for an acknowledgement, while an answer is compared with dpd_seq_s.
 * Either one refreshes packet_time only when its number is the expected one.
 */
#include "app_ike/info/ike_info.h"

#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/phase1/ike_timers.h"
#include "trace/ike_debug.h"

#include <string.h>
#include <time.h>

/* NOTIFY header, 16-byte SPI (the cookies), 4-byte sequence number. */
#define DPD_PAYLOAD_LEN 32

vkr_i32_t parse_dpd(const vkr_u8_t* p_addr, vkr_u32_t avail, ike_conn_t* p_ph1)
{
    vkr_u32_t len;
    vkr_u32_t seq;
    vkr_u8_t cookies[16];
    if (p_addr == NULL || p_ph1 == NULL) {
        return -1;
    }
    /* the sequence number sits at bytes 28 to 31: a shorter payload is refused */
    if (avail < DPD_PAYLOAD_LEN || (len = ike_get16(p_addr + 2)) < DPD_PAYLOAD_LEN || len > avail) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息时，dpd载荷头有误，len");
        return -1;
    }
    if (p_addr[1] != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息时，dpd载荷头有误，rev");
        return -1;
    }
    if (ike_get32(p_addr + 4) != IKE_DOI_IPSEC) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息时，dpd载荷头有误, doi");
        return -1;
    }
    if (p_addr[8] != IKE_PROTO_ISAKMP) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息时，dpd载荷头有误, pro_id");
        return -1;
    }
    if (p_addr[9] != 16) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息时，dpd载荷头有误, spi_len");
        return -1;
    }
    memcpy(cookies, &p_ph1->conn_id.initiator_cookie, 8);
    memcpy(cookies + 8, &p_ph1->conn_id.responder_cookie, 8);
    if (memcmp(cookies, p_addr + 12, 16) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析通知消息时，dpd载荷头有误, spi");
        IKE_DUMP(MODULE_CTX, LEVEL_ERROR, cookies, 16, "ck");
        IKE_DUMP(MODULE_CTX, LEVEL_ERROR, p_addr + 12, 16, "spi");
        return -1;
    }
    seq = ike_get32(p_addr + 28);
    if (ike_get16(p_addr + 10) == INFO_TYPE_DPD_R_U_THERE) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "收到DPD探测包: %s REQ: %u", p_ph1->log_str, seq);
        /* While dpd_seq_r is 0 any number is accepted and starts the series: after 100 it holds
           101, so a repeat of 100 no longer refreshes packet_time. */
        if (p_ph1->dpd_seq_r == 0 || p_ph1->dpd_seq_r == seq) {
            p_ph1->dpd_seq_r = seq + 1;
            p_ph1->packet_time = (vkr_u32_t)time(NULL);
        } else {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "recv dpd req, seq = %u, but need seq %u", seq, p_ph1->dpd_seq_r);
        }
        /* Reached for an unexpected number as well; the acknowledgement carries the peer's own
           seq, not dpd_seq_r. */
        add_dpd_event(p_ph1, IKE_DPD_R_U_THERE_ACK, 0, seq);
    } else {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "收到DPD响应包: %s ACK: %u", p_ph1->log_str, seq);
        /* The increment makes a second copy of the same answer miss, so it cannot refresh
           packet_time again. */
        if (seq == p_ph1->dpd_seq_s) {
            p_ph1->packet_time = (vkr_u32_t)time(NULL);
            p_ph1->dpd_seq_s++;
            p_ph1->dpd_ack_flag = VKR_TRUE;
        } else {
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "recv dpd ack, seq = %u, but need seq %u", seq, p_ph1->dpd_seq_s);
        }
    }
    return (vkr_i32_t)len;
}

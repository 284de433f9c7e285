/*
 * Builds and sends the NOTIFY, DELETE and DPD messages. An install helper writes the body into a
 * small stack buffer, info_send_body draws a new message id, and ike_info_seal_send adds header,
 * HASH and encryption. A NOTIFY sent before the phase-1 keys exist goes another way, in the clear
 * and straight into tx_buf. All of them are sent with keep off, so the datagram held for
 * retransmission stays in place. The DELETE senders look at the connection status first; the
 * NOTIFY and DPD senders do not.
 */
#include "app_ike/info/ike_info.h"

#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/info/ike_info_seal.h"
#include "app_ike/keys/ph1_keys.h"
#include "app_ike/payload/ike_payload.h"
#include "app_ike/phase1/ike_ph1.h"
#include "ike_module.h"
#include "trace/ike_debug.h"

#include <string.h>

/* Room for one body payload; header, HASH and padding are added in tx_buf. A DPD NOTIFY takes 32
   of these bytes. */
#define INFO_BODY_MAX 64

/* EXPIRE counts as well, so an expired connection can still announce its DELETE. */
static vkr_bool_t info_established(const ike_conn_t* p_ike_conn)
{
    return p_ike_conn->status == PH1_STATUS_RUNNING || p_ike_conn->status == PH1_STATUS_EXPIRE;
}

/* One protected informational message around a body built by the caller. */
static vkr_i32_t info_send_body(ike_conn_t* p_ike_conn, vkr_u8_t np, const ike_wbuf_t* p_w)
{
    vkr_u8_t mid[4];
    if (ike_info_new_msg_id(mid) != 0) {
        return -1;
    }
    return ike_info_seal_send(p_ike_conn, IKE_EXCH_INFORMATIONAL, mid, np, p_w->p_buf, p_w->pos, VKR_FALSE);
}

/* Without keys: header and a 12-byte NOTIFY, 40 bytes in the clear. */
static vkr_i32_t send_notify_plain(ike_conn_t* p_ike_conn, ike_ph1_t* p_ph1, notify_type_e type)
{
    ike_wbuf_t w;
    vkr_u8_t mid[4];
    if (ike_info_new_msg_id(mid) != 0) {
        return -1;
    }
    ike_wbuf_init(&w, p_ph1->tx_buf, sizeof(p_ph1->tx_buf), p_ph1->p_log);
    /* Reserved first but filled last, because w.pos gives the total only once the NOTIFY is
       written: 28 + 12 = 40. */
    vkr_u8_t* p_hdr = ike_wbuf_reserve(&w, IKE_HDR_LEN);
    if (p_hdr == NULL || install_notify_msg_ex(&w, (vkr_u16_t)type, IKE_PROTO_ISAKMP, NULL, 0) < 0) {
        return -1;
    }
    ike_info_put_header(p_ike_conn, p_hdr, IKE_NP_NOTIFY, IKE_EXCH_INFORMATIONAL, 0, mid, w.pos);
    p_ph1->tx_len = w.pos;
    IKE_DUMP(MODULE_ENC, LEVEL_DEBUG, p_ph1->tx_buf + IKE_HDR_LEN, w.pos - IKE_HDR_LEN, "BUILD-INFO-MSG All Payloads");
    return ike_info_send_tx(p_ph1, VKR_FALSE);
}

vkr_i32_t send_notify_ex(ike_conn_t* p_ike_conn, child_conn_t* p_child, notify_type_e type)
{
    ike_ph1_t* p_ph1 = p_ike_conn != NULL ? p_ike_conn->p_ph1 : NULL;
    vkr_u8_t body[INFO_BODY_MAX];
    ike_wbuf_t w;
    vkr_u8_t protocol = IKE_PROTO_ISAKMP;
    const vkr_u32_t* p_spi = NULL;
    if (p_ph1 == NULL) {
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "发送错误通知: %s %s", ike_ph1_log(p_ph1), notify_string(type));
    /* The child is dropped on this path: the plain form is for ISAKMP and has no SPI, even when
       p_child is given. */
    if (!p_ph1->keymat_ready) {
        return send_notify_plain(p_ike_conn, p_ph1, type);
    }
    /* ESP wins when both bits are set. The SPI is the outbound one, which the peer knows as its
       own inbound SPI. Without a child the NOTIFY stays with ISAKMP and an SPI length of 0. */
    if (p_child != NULL && (p_child->proto_id & CHILD_PROTO_ESP) != 0) {
        protocol = IKE_PROTO_ESP;
        p_spi = &p_child->esp_spi_out;
    } else if (p_child != NULL && (p_child->proto_id & CHILD_PROTO_AH) != 0) {
        protocol = IKE_PROTO_AH;
        p_spi = &p_child->ah_spi_out;
    }
    ike_wbuf_init(&w, body, sizeof(body), p_ph1->p_log);
    if (install_notify_msg_ex(&w, (vkr_u16_t)type, protocol, (const vkr_u8_t*)p_spi, p_spi != NULL ? 4 : 0) < 0) {
        return -1;
    }
    return info_send_body(p_ike_conn, IKE_NP_NOTIFY, &w);
}

vkr_i32_t send_notify(ike_conn_t* p_ike_conn, vkr_u32_t type, vkr_u8_t flag, vkr_u32_t spi, vkr_u32_t msg_id)
{
    (void)flag;
    (void)spi;
    /* The SPI in the message comes from the child found by msg_id, not from the spi argument. */
    return send_notify_ex(p_ike_conn, ike_conn_find_child_conn_by_msg_id(p_ike_conn, msg_id), (notify_type_e)type);
}

vkr_i32_t ph2_install_send_del_msg(child_conn_t* p_ph2, vkr_u32_t spi_in, vkr_u8_t pro)
{
    /* The connection is reached through the child, so the child must still be linked to it when
       its DELETE is sent. */
    ike_conn_t* p_ike_conn = p_ph2 != NULL ? p_ph2->ph1 : NULL;
    vkr_u8_t body[INFO_BODY_MAX];
    ike_wbuf_t w;
    vkr_u8_t protocol;
    (void)pro;
    if (p_ike_conn == NULL || p_ike_conn->p_ph1 == NULL || !info_established(p_ike_conn)) {
        return -1;
    }
    /* Compares the whole value, not single bits: ESP alone gives protocol 3, ESP with AH gives 6,
       and anything else, AH alone included, gives -1 with nothing sent. */
    if (p_ph2->proto_id == CHILD_PROTO_ESP) {
        protocol = IKE_PROTO_ESP;
    } else if (p_ph2->proto_id == (CHILD_PROTO_ESP | CHILD_PROTO_AH)) {
        protocol = IKE_PROTO_ESP_AH;
    } else {
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "BUILD-PH2-DEL-MSG: %s", ike_ph1_log(p_ike_conn->p_ph1));
    ike_wbuf_init(&w, body, sizeof(body), p_ike_conn->p_ph1->p_log);
    if (install_del_ph2(&w, IKE_NP_NONE, protocol, spi_in) < 0 || info_send_body(p_ike_conn, IKE_NP_DELETE, &w) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "install ph2 del msg enc failed");
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ph2 del msg send success.");
    return 0;
}

vkr_i32_t ph1_install_send_del_msg(ike_conn_t* p_ike_conn)
{
    vkr_u8_t body[INFO_BODY_MAX];
    vkr_u8_t cookies[16];
    ike_wbuf_t w;
    if (p_ike_conn == NULL) {
        return -1;
    }
    /* Comes before the p_ph1 test, so a connection that never got established counts as success
       and ike_conn_close does not fail on it. */
    if (!info_established(p_ike_conn)) {
        return 0;
    }
    if (p_ike_conn->p_ph1 == NULL) {
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "BUILD-PH1-DEL-MSG: %s", ike_ph1_log(p_ike_conn->p_ph1));
    /* Initiator cookie first, the same order in which parse_dpd compares them. */
    memcpy(cookies, p_ike_conn->p_ph1->ck_i, 8);
    memcpy(cookies + 8, p_ike_conn->p_ph1->ck_r, 8);
    ike_wbuf_init(&w, body, sizeof(body), p_ike_conn->p_ph1->p_log);
    if (install_del_ph1(&w, IKE_NP_NONE, cookies) < 0 || info_send_body(p_ike_conn, IKE_NP_DELETE, &w) != 0) {
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ph1 del msg send success.");
    return 0;
}

vkr_i32_t install_send_dpd_info(ike_conn_t* p_ike_conn, vkr_u16_t info_type, vkr_u32_t seq)
{
    vkr_u8_t body[INFO_BODY_MAX];
    ike_wbuf_t w;
    if (p_ike_conn == NULL || p_ike_conn->p_ph1 == NULL) {
        return -1;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "start to install dpd msg");
    ike_wbuf_init(&w, body, sizeof(body), p_ike_conn->p_ph1->p_log);
    /* seq is sent as given; dpd_seq_s and dpd_seq_r do not change here. Without phase-1 keys the
       sealing step fails and the result is -1. */
    if (install_dpd_info(&w, IKE_NP_NONE, info_type, p_ike_conn->p_ph1, seq) < 0 ||
        info_send_body(p_ike_conn, IKE_NP_NOTIFY, &w) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "封装dpd时失败");
        return -1;
    }
    return 0;
}

vkr_i32_t ike_conn_close(ike_conn_t* p_ike_conn)
{
    if (p_ike_conn == NULL) {
        return -1;
    }
    /* On a standby node the first test ends the condition, so no DELETE is built and the result is
       0. Nothing here frees the connection or changes its status. */
    if (get_computer_state() != VRRP_STATUS_BACKUP && ph1_install_send_del_msg(p_ike_conn) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ph1 send del msg failed");
        return -1;
    }
    return 0;
}

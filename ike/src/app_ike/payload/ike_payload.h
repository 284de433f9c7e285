/* Builders and parsers of the ISAKMP payloads of main mode, quick mode and
 * the informational exchange. Builders write at the writer's position and
 * refuse a payload that would not fit the message buffer. */
#ifndef IKE_PAYLOAD_H
#define IKE_PAYLOAD_H

#include "app_ike/payload/ike_payload_fmt.h"
#include "app_ike/phase1/ike_ph1.h"
#include "base/host.h"

VKR_BEGIN_DECLS

typedef struct ike_wbuf_st {
    vkr_u8_t* p_buf;
    vkr_u32_t size;
    vkr_u32_t pos;
    const vkr_i8_t* p_log;
} ike_wbuf_t;

/* The quick-mode values the phase-2 parsers fill. */
typedef struct ike_ph2_rx_st {
    const vkr_i8_t* p_log;
    const vkr_u8_t* rx_buf;
    vkr_u32_t rx_len;
    vkr_u8_t direction; /* 0 initiator, 1 responder */
    ph2_id_t idi;
    ph2_id_t idr;
    host_t natoa_src;
    host_t natoa_dst;
    vchar_t vnonce_i;
    vchar_t vnonce_r;
    vkr_u16_t pending_notify;
} ike_ph2_rx_t;

void ike_wbuf_init(ike_wbuf_t* p_w, vkr_u8_t* p_buf, vkr_u32_t size, const vkr_i8_t* p_log);
/* Reserves `len` bytes at the position, or NULL (traced) when they do not fit. */
vkr_u8_t* ike_wbuf_reserve(ike_wbuf_t* p_w, vkr_u32_t len);

/* Each returns the payload length written, or -1. */
vkr_i32_t install_hash(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len);
vkr_i32_t install_sig(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len);
vkr_i32_t install_nonce(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len);
vkr_i32_t install_sk(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len);
vkr_i32_t install_vendor(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len);
vkr_i32_t install_nat_d(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len);
vkr_i32_t install_id_ph1(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len);
vkr_i32_t install_cert(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u8_t code, const vkr_u8_t* p_cert, vkr_u32_t len);
vkr_i32_t install_id_ph2(ike_wbuf_t* p_w, vkr_u8_t np, const ph2_id_t* p_id);
vkr_i32_t install_nat_oa_ph2(ike_wbuf_t* p_w, vkr_u8_t np, const host_t* p_host);
vkr_i32_t install_del_ph1(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t cookies[16]);
vkr_i32_t install_del_ph2(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u8_t protocol, vkr_u32_t spi);
vkr_i32_t install_dpd_info(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u16_t type, const ike_ph1_t* p_ph1, vkr_u32_t seq);
vkr_i32_t install_notify_msg(ike_wbuf_t* p_w, vkr_u32_t type, const vkr_u8_t* p_spi, vkr_u32_t spi_size);
vkr_i32_t install_notify_msg_ex(ike_wbuf_t* p_w, vkr_u16_t type, vkr_u8_t protocol, const vkr_u8_t* p_spi,
                                vkr_i32_t spi_size);

/* Parsers take the payload's generic header; they return its length or -1. */
vkr_i32_t parse_id_ph1(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1);
vkr_i32_t parse_cert(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1, vkr_u8_t expected);
vkr_i32_t parse_hash(const vkr_u8_t* p_pl, const vkr_u8_t* p_expected, vkr_u32_t expected_len);
vkr_i32_t parse_sig(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1);
vkr_i32_t parse_nonce_ph1(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1);
vkr_i32_t parse_sk(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1);
vkr_i32_t parse_id_ph2(const vkr_u8_t* p_pl, ike_ph2_rx_t* p_ph2, vkr_u8_t which);
vkr_i32_t parse_nat_oa_ph2(const vkr_u8_t* p_pl, ike_ph2_rx_t* p_ph2, vkr_bool_t first);
vkr_i32_t parse_nonce_ph2(const vkr_u8_t* p_pl, ike_ph2_rx_t* p_ph2);

/* 0 when the payload's header and body lie inside the message, else -1;
 * `p_len` receives the payload length. */
vkr_i32_t ike_payload_bounds(const vkr_u8_t* p_pl, const vkr_u8_t* p_msg, vkr_u32_t msg_len, vkr_u32_t* p_len);

VKR_END_DECLS

#endif

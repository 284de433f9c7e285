/* Messages protected by the phase-1 keys outside main mode (informational
 * and transaction exchanges): HASH(1) = prf(SKEYID_a, M-ID | payload) ahead of
 * the payload, and CBC under an IV of hash(phase-1 IV | M-ID). The phase-1 IV
 * itself never moves. */
#ifndef IKE_INFO_SEAL_H
#define IKE_INFO_SEAL_H

#include "app_ike/conn/ike_conn.h"
#include "app_ike/phase1/ike_ph1.h"
#include "base/ike_message.h"

VKR_BEGIN_DECLS

/* Builds the message in the phase-1 transmit buffer and sends it. `np` is
 * the type of the body payload. With `keep` the datagram becomes the one
 * re-sent on retransmission; otherwise that one is left alone. 0 or -1. */
vkr_i32_t ike_info_seal_send(ike_conn_t* p_ike_conn, vkr_u8_t exchange, const vkr_u8_t mid[4], vkr_u8_t np,
                             const vkr_u8_t* p_body, vkr_u32_t body_len, vkr_bool_t keep);

/* The ISAKMP header of a message of this connection (cookies, version). */
void ike_info_put_header(const ike_conn_t* p_ike_conn, vkr_u8_t* p_buf, vkr_u8_t np, vkr_u8_t exchange, vkr_u8_t flags,
                         const vkr_u8_t mid[4], vkr_u32_t len);
/* Sends tx_buf/tx_len of the phase-1 record; see `keep` above. 0 or -1. */
vkr_i32_t ike_info_send_tx(ike_ph1_t* p_ph1, vkr_bool_t keep);
/* Four random bytes, never all zero; 0 or -1. */
vkr_i32_t ike_info_new_msg_id(vkr_u8_t mid[4]);

typedef enum ike_info_open_err_en {
    IKE_INFO_OPEN_OK = 0,
    IKE_INFO_OPEN_NO_KEYS = -1,
    IKE_INFO_OPEN_LENGTH = -2,  /* header length out of range */
    IKE_INFO_OPEN_IV = -3,
    IKE_INFO_OPEN_DECRYPT = -4,
    IKE_INFO_OPEN_UNFILL = -5,
    IKE_INFO_OPEN_HASH_LEN = -6,
    IKE_INFO_OPEN_HASH = -7     /* mismatch, or the payload it covers leaves the message */
} ike_info_open_err_e;

typedef struct ike_info_rx_st {
    vkr_u8_t plain[4096]; /* header and decrypted payloads */
    vkr_u32_t plain_len;
    vkr_u8_t hash_np;      /* the payload type after the HASH */
    const vkr_u8_t* p_body; /* that payload, inside `plain` */
    vkr_u32_t body_len;    /* by its own length field */
    vkr_u32_t avail;       /* bytes from p_body to the end of the plaintext */
} ike_info_rx_t;

/* Decrypts and checks a received protected message (header first, no
 * marker); an ike_info_open_err_e. */
vkr_i32_t ike_info_open(ike_conn_t* p_ike_conn, const vkr_u8_t* p_rx, vkr_u32_t len, ike_info_rx_t* p_out);

/* The datagram of a message handed to an exchange machine, without the
 * non-ESP marker; false when it is too short for a header. */
vkr_bool_t ike_info_message_bytes(const ike_conn_t* p_ike_conn, const message_t* p_msg, const vkr_u8_t** pp_rx,
                                  vkr_u32_t* p_len);

VKR_END_DECLS

#endif

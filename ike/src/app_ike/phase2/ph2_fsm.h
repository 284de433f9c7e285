/* The quick-mode machine: state and sub-step tables, the error rule, the
 * phase-2 IV chain, HASH inputs by product version and the conversion
 * between quick-mode IDs and traffic selectors. All of it runs on the
 * worker that holds the child's phase-1 connection checked out. */
#ifndef IKE_PH2_FSM_H
#define IKE_PH2_FSM_H

#include "app_ike/conn/child_conn.h"
#include "app_ike/payload/ike_payload.h"
#include "app_ike/phase1/ike_ph1.h"
#include "trace/ike_log.h"

VKR_BEGIN_DECLS

#define PH2_OK 0
#define PH2_RETRY (-1)
#define PH2_FATAL (-2)

#define PH2_ERR_MAX 3          /* retryable failures absorbed per state */
#define PH2_RETRANSMIT_MAX 6
#define PH2_MSG3_ANSWER_SECS 24
#define PH2_NONCE_LEN 16
#define PH2_EXCHANGE_QUICK 32
#define PH2_FLAG_ENCRYPTED 1

/* NOTIFY types the quick-mode checks send. */
#define PH2_NOTIFY_INVALID_FLAGS 8
#define PH2_NOTIFY_INVALID_MESSAGE_ID 9
#define PH2_NOTIFY_INVALID_SPI 11
#define PH2_NOTIFY_INVALID_ID 18
#define PH2_NOTIFY_INVALID_HASH 23
#define PH2_NOTIFY_AUTH_FAILED 24

/* Working buffers of one call: the image being sent, the received message
 * (decrypted in place), the HASH input and the parsers' view. */
typedef struct ph2_work_st {
    vkr_u8_t tx_buf[IKE_MSG_BUF_SIZE];
    vkr_u32_t tx_len;
    vkr_u8_t rx_buf[IKE_MSG_BUF_SIZE];
    vkr_u32_t rx_len;
    vkr_u8_t alg_buf[IKE_MSG_BUF_SIZE];
    vkr_u32_t alg_buf_len;
    ike_ph2_rx_t prx;
    vkr_u16_t notify; /* NOTIFY the failing check asks for (0: none) */
    /* the received message's HASH was compared: until then it proves
     * nothing, and its failure neither counts nor is answered */
    vkr_bool_t hash_checked;
} ph2_work_t;

typedef vkr_i32_t (*ph2_sub_fsm_t)(child_conn_t* p_child, ph2_work_t* p_work);

/* Runs the step that the child's direction and state await, on the
 * received message when one is given: 0 taken, -1 refused (the child
 * waits), -2 refused and the child unlinked and deleted. */
vkr_result_t ph2_fsm_gm(child_conn_t* p_child, const vkr_u8_t* p_rx, vkr_u32_t rx_len);

/* A NOTIFY of a failed check goes out through this (the informational
 * exchange installs it): connection, type, flag, SPI, message id. */
typedef vkr_i32_t (*ph2_notify_send_t)(struct ike_conn_st* p_ike_conn, vkr_u32_t type, vkr_u8_t flag, vkr_u32_t spi,
                                      vkr_u32_t msg_id);
void ph2_set_notify_sender(ph2_notify_send_t p_send);

/* ---- pieces the steps share ---- */
ike_ph1_t* ph2_ph1(const child_conn_t* p_child);
/* iv := hash(phase-1 iv | M-ID) cut to the IV length; 0 or -1. */
vkr_i32_t ph2_first_iv(child_conn_t* p_child);
/* iv := the last IV-length bytes of a ciphertext. */
void ph2_update_iv(child_conn_t* p_child, const vkr_u8_t* p_cipher, vkr_u32_t len);
/* Takes the phase-1 IV length of bytes as the exchange's IV; nothing
 * without a phase 1 or bytes. */
void child_conn_update_iv(child_conn_t* p_child, const vkr_u8_t* p_iv_data);
/* CBC under SKEYID_e with the child's iv, in place; 0 or -1. */
vkr_i32_t ph2_cbc(child_conn_t* p_child, vkr_bool_t encrypt, vkr_u8_t* p_data, vkr_u32_t len);
/* HMAC under SKEYID_a with the phase-1 prf into p_out; its length or -1. */
vkr_i32_t ph2_prf(child_conn_t* p_child, const vkr_u8_t* p_data, vkr_u32_t len, vkr_u8_t* p_out);
/* The HASH length of the phase-1 prf, 0 when there is none. */
vkr_u32_t ph2_hash_len(child_conn_t* p_child);
/* Starts an image: header with cookies, message id, next payload HASH. */
void ph2_start_image(child_conn_t* p_child, vkr_u8_t* p_buf, ike_wbuf_t* p_w);
/* Pads the payloads after the header, encrypts them, sets the length and
 * moves the IV on; the image length or -1. */
vkr_i32_t ph2_seal_image(child_conn_t* p_child, vkr_u8_t* p_buf, vkr_u32_t end, vkr_u32_t msg);
/* Checks header, alignment and decrypts the work's message `msg` (1 to 3)
 * in place (padding removed, header length set); `advance_iv` for messages
 * 1 and 2. 0, or the failure (-1 / -2) logged under the message's code. */
vkr_i32_t ph2_open_logged(child_conn_t* p_child, ph2_work_t* p_work, vkr_u32_t msg, vkr_bool_t advance_iv);
/* Fills the room left for a HASH payload. */
void ph2_put_hash(vkr_u8_t* p_room, vkr_u8_t np, const vkr_u8_t* p_hash, vkr_u32_t len);
/* The message in tx_buf goes out: the new state, its sequence number, the
 * send and the resend timer; 0. */
vkr_i32_t ph2_sent(child_conn_t* p_child, ph2_work_t* p_work, vkr_u8_t status, vkr_u8_t msg_seq);
/* Whether the product version's HASH(1) and HASH(2) carry whole NONCE
 * payloads (GMv1, GMv2, GMv4) rather than bodies. */
vkr_bool_t ph2_hash_takes_nonce_payload(vkr_i32_t product_ver);
/* HASH(1) (which 1) or HASH(2) (2) over the payloads that follow the HASH
 * payload: SA, NONCE and the rest (IDs, NAT-OA); p_out gets the HASH. */
vkr_i32_t ph2_hash_12(child_conn_t* p_child, vkr_u32_t which, const vkr_u8_t* p_sa, vkr_u32_t sa_len,
                      const vkr_u8_t* p_nonce, vkr_u32_t nonce_len, const vkr_u8_t* p_rest, vkr_u32_t rest_len,
                      vkr_u8_t* p_out);
/* HASH(3) = prf(0 | M-ID | Ni_b | Nr_b). */
vkr_i32_t ph2_hash_3(child_conn_t* p_child, vkr_u8_t* p_out);
/* Sends the image and keeps it for retransmission. */
vkr_result_t ike_send_ph2(child_conn_t* p_child, const vkr_u8_t* p_buf, vkr_u32_t len);
vkr_result_t ike_send_ph2_packet(child_conn_t* p_child);
/* Whether the SA is in a transport mode behind a NAT (NAT-OA travels). */
vkr_bool_t ph2_nat_transport(const child_conn_t* p_child, vkr_u8_t mode);
/* Applies the phase-1 lifetime policy to the child's life_time; -1 when
 * USE_MATCH_LIFETIME finds them different. */
vkr_i32_t ph2_apply_lifetime_policy(child_conn_t* p_child);
/* Older running children of the same configuration and selectors are
 * marked closing. */
void ph2_mark_older_closing(child_conn_t* p_child);
/* Logs a failed check in both languages with its code. */
void ph2_log_fail(ike_ecode_e code, const vkr_i8_t* p_chn, const vkr_i8_t* p_eng, const child_conn_t* p_child);

/* The payloads of a decrypted message 1 or 2 after its HASH payload. */
typedef struct ph2_chain_st {
    const vkr_u8_t* p_hash; /* the HASH payload, header included */
    vkr_u32_t hash_len;
    const vkr_u8_t* p_sa;
    vkr_u32_t sa_len;
    const vkr_u8_t* p_nonce;
    vkr_u32_t nonce_len;
    const vkr_u8_t* p_rest; /* IDci, IDcr and the NAT-OA payloads */
    vkr_u32_t rest_len;
    struct sa_payload_st* p_sa_payload; /* parsed; the caller frees it */
} ph2_chain_t;

/* Walks SA, NONCE, IDci, IDcr [, NAT-OAi, NAT-OAr] of message `msg` (1 or
 * 2), parsing them into the work's parser view; logs a failed check and
 * returns its result (-1 / -2 as the message's table says). */
vkr_i32_t ph2_walk_chain(child_conn_t* p_child, ph2_work_t* p_work, vkr_u32_t msg, ph2_chain_t* p_chain);

/* IDci, IDcr and, for a transport mode behind a NAT, NAT-OAi and NAT-OAr
 * (the initiator's address first); 0 or -1. */
vkr_i32_t ph2_put_ids(child_conn_t* p_child, ike_wbuf_t* p_w);

/* The SA record's fields every quick-mode SA payload takes. */
struct ike_ph2_sa_st;
void ph2_sa_record(const child_conn_t* p_child, struct ike_ph2_sa_st* p_sa);
/* After the SA payload at sa_at: NONCE, the IDs, HASH(which) into the room,
 * padding and encryption of message `which` (1 or 2) in tx_buf; 0 or -1. */
vkr_i32_t ph2_close_12(child_conn_t* p_child, ph2_work_t* p_work, ike_wbuf_t* p_w, vkr_u8_t* p_room, vkr_u32_t sa_at,
                       vkr_u32_t which, const vkr_u8_t* p_nonce);

/* ---- selectors and IDs ---- */
vkr_i32_t tstoid(const traffic_selector_t* p_ts, ph2_id_t* p_id);
/* IDci from the local selector, IDcr from the remote one; -1 when either is
 * a range or their protocols differ. */
vkr_i32_t ts2id(child_conn_t* p_child);
traffic_selector_t* ph2_id_to_ts(const ph2_id_t* p_id);

/* ---- the steps (ph2_initiator.c, ph2_responder.c) ---- */
vkr_i32_t ph2_install_msg1_gm(child_conn_t* p_child, ph2_work_t* p_work);
vkr_i32_t ph2_parse_msg2_install_msg3_gm(child_conn_t* p_child, ph2_work_t* p_work);
vkr_i32_t ph2_parse_msg1_install_msg2_gm(child_conn_t* p_child, ph2_work_t* p_work);
vkr_i32_t ph2_parse_msg3_gm(child_conn_t* p_child, ph2_work_t* p_work);
vkr_i32_t ph2_running(child_conn_t* p_child, ph2_work_t* p_work);
vkr_i32_t ph2_no_status(child_conn_t* p_child, ph2_work_t* p_work);
/* Runs a sub-step table from the child's sub_status on. */
vkr_i32_t ph2_run_subs(child_conn_t* p_child, ph2_work_t* p_work, const ph2_sub_fsm_t* p_table, vkr_u32_t count);
/* Keys, policies, the table and the SAs of a verified child; the NOTIFY on
 * failure in p_work; 0, -1 or -2. */
vkr_i32_t ph2_bring_up(child_conn_t* p_child, ph2_work_t* p_work, vkr_bool_t initiator);

VKR_END_DECLS

#endif

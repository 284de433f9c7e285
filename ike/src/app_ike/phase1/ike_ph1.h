/* What one main-mode negotiation holds besides the connection table's record:
 * the received message, the peer's values, the negotiated objects and keys. */
#ifndef IKE_PH1_H
#define IKE_PH1_H

#include "app_ike/config/ike_cfg.h"
#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/crypto/crypter.h"
#include "app_ike/crypto/hasher.h"
#include "app_ike/crypto/signer.h"
#include "app_ike/payload/ike_payload_fmt.h"
#include "base/host.h"
#include "base/ike_message.h"
#include "base/identification.h"

#include <openssl/x509.h>

VKR_BEGIN_DECLS

#define IKE_PH1_KEY_MAX 32

typedef enum ike_extension_en {
    EXT_UNKNOWN = 0,
    EXT_NATT = 1,
    EXT_DPD = 2,
    EXT_TVN_IKE = 4,
    EXT_PLATFORM = 8
} ike_extension_e;

typedef struct ike_ph1_st {
    const vkr_i8_t* p_log; /* the connection's log string */
    vkr_bool_t is_initiator;
    vkr_u8_t ck_i[8];
    vkr_u8_t ck_r[8];
    vkr_i32_t version;
    vkr_i32_t product_ver;
    const ike_cfg_t* p_ike_cfg;
    vkr_i32_t asym_alg; /* key type of the local certificates: 1 RSA, 2 SM2 */
    /* Accepted by the proposal match: negotiated ids and lifetime. */
    vkr_i32_t sym_alg;
    vkr_i32_t hash_alg;
    vkr_u32_t life_time;

    /* The received message, header first, decrypted when it was encrypted. */
    const vkr_u8_t* rx_buf;
    vkr_u32_t rx_len;
    /* The decrypted body of an SK, NONCE or ID payload, padding removed. */
    vkr_u8_t alg_buf[IKE_MSG_BUF_SIZE];
    vkr_u32_t alg_buf_len;

    identification_t* p_id_rm;
    X509* p_remote_sign_cert;
    X509* p_remote_encr_cert;
    vchar_t enc_crt;
    vchar_t vnonce_i;
    vchar_t vnonce_r;
    vchar_t vsk_i;
    vchar_t vsk_r;
    vchar_t sa_i_b;
    vchar_t sa_r_b;

    vkr_u8_t nat_announced_flag;
    vkr_u8_t dpd_announced_flag;
    vkr_u8_t nat_detected_flag;
    vkr_u32_t extensions;
    vkr_u8_t remote_platform;

    hasher_t* p_hasher;
    signer_t* p_signer;
    crypter_t* p_crypter;
    integrity_algorithm_t prf_alg;
    vkr_u8_t skeyid[IKE_PH1_KEY_MAX];
    vkr_u8_t skeyid_d[IKE_PH1_KEY_MAX];
    vkr_u8_t skeyid_a[IKE_PH1_KEY_MAX];
    vkr_u8_t skeyid_e[IKE_PH1_KEY_MAX];
    vkr_u32_t key_len;
    vkr_bool_t keymat_ready;
    vkr_u8_t iv[IKE_PH1_KEY_MAX];
    vkr_u8_t tmp_iv[IKE_PH1_KEY_MAX];
    vkr_u32_t iv_len;

    /* Notification a parser asks the running step to send (0: none). */
    vkr_u16_t pending_notify;
    /* INITIAL_CONTACT in message 5: announced (initiator) or received
     * (responder). The initiator announces it only when this hook, when
     * given, finds no established phase 1 between the same identities and
     * ends (the first contact after a restart). */
    vkr_bool_t initial_contact;
    vkr_bool_t (*p_has_contact)(const struct ike_ph1_st* p_ph1);

    /* Main mode: own credentials, the two ends, the message being built. */
    const crt_cfg_t* p_creds;
    host_t local;
    host_t remote;
    vkr_u8_t tx_buf[IKE_MSG_BUF_SIZE];
    vkr_u32_t tx_len;
    vkr_i32_t status;
    vkr_u32_t key_size;
    /* The last datagram handed to the network, re-sent on retransmission. */
    packet_t* p_last_packet;
    vkr_u32_t msg_seq;
    vkr_u32_t retran_cnt;
} ike_ph1_t;

/* Frees what the record owns (not the record, not the configuration). */
/* Frees what only the exchange needs (see ike_conn_delete_temp_data). */
void ike_ph1_delete_temp_data(ike_ph1_t* p_ph1);
void ike_ph1_clear(ike_ph1_t* p_ph1);
const vkr_i8_t* ike_ph1_log(const ike_ph1_t* p_ph1);

VKR_END_DECLS

#endif

/*
 * Seals and opens messages under the phase-1 keys outside main mode. Sending lays out header, HASH
 * and body in tx_buf, computes the HASH, derives the IV, pads, encrypts in place and then writes
 * the final length. Opening decrypts a copy, strips the padding and compares the HASH last. Both
 * directions share the signer and tmp_iv of the phase-1 record, so info_iv must run for each
 * message before info_cbc.
 */
#include "app_ike/info/ike_info_seal.h"

#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/keys/ph1_keys.h"
#include "app_ike/payload/ike_payload_fmt.h"
#include "app_ike/phase1/ike_send.h"
#include "trace/ike_debug.h"

#include <string.h>

#define INFO_HASH_MAX IKE_PH1_KEY_MAX

/* The iv_len bound matters to info_iv, which copies that many bytes into a stack buffer sized for
   IKE_PH1_KEY_MAX plus the message id. */
static vkr_bool_t info_keys_ready(const ike_ph1_t* p_ph1)
{
    return p_ph1 != NULL && p_ph1->keymat_ready && p_ph1->p_signer != NULL && p_ph1->p_hasher != NULL &&
           p_ph1->p_crypter != NULL && p_ph1->iv_len != 0 && p_ph1->iv_len <= IKE_PH1_KEY_MAX;
}

/* prf(SKEYID_a, M-ID | payload) */
static vkr_i32_t info_hash(ike_ph1_t* p_ph1, const vkr_u8_t mid[4], const vkr_u8_t* p_pl, vkr_u32_t len,
                           vkr_u8_t* p_out)
{
    vkr_u8_t in[4 + IKE_MSG_BUF_SIZE];
    chunk_t key = {p_ph1->skeyid_a, p_ph1->key_len};
    chunk_t data = {in, 4 + len};
    /* Both limits guard fixed buffers: `in` takes the id and at most IKE_MSG_BUF_SIZE payload
       bytes, and the hash buffer in ike_info_open has INFO_HASH_MAX bytes. */
    if (len > IKE_MSG_BUF_SIZE || signer_get_block_size(p_ph1->p_signer) > INFO_HASH_MAX) {
        return -1;
    }
    memcpy(in, mid, 4);
    memcpy(in + 4, p_pl, len);
    /* The signer belongs to the phase-1 record, so SKEYID_a is set again for each message. */
    return signer_set_key(p_ph1->p_signer, key) && signer_get_signature(p_ph1->p_signer, data, p_out) ? 0 : -1;
}

/* tmp_iv := first iv_len bytes of hash(iv | M-ID) */
static vkr_i32_t info_iv(ike_ph1_t* p_ph1, const vkr_u8_t mid[4])
{
    vkr_u8_t in[IKE_PH1_KEY_MAX + 4];
    vkr_u8_t digest[64];
    chunk_t data = {in, p_ph1->iv_len + 4};
    /* The digest must fit the local buffer and be at least as long as the IV; a 20-byte digest,
       for example, gives a 16-byte IV from its first 16 bytes. */
    if (hasher_get_hash_size(p_ph1->p_hasher) > (vkr_i32_t)sizeof(digest) ||
        hasher_get_hash_size(p_ph1->p_hasher) < (vkr_i32_t)p_ph1->iv_len) {
        return -1;
    }
    memcpy(in, p_ph1->iv, p_ph1->iv_len);
    memcpy(in + p_ph1->iv_len, mid, 4);
    if (!hasher_get_hash(p_ph1->p_hasher, data, digest)) {
        return -1;
    }
    memcpy(p_ph1->tmp_iv, digest, p_ph1->iv_len);
    return 0;
}

static vkr_i32_t info_cbc(ike_ph1_t* p_ph1, vkr_bool_t encrypt, vkr_u8_t* p_data, vkr_u32_t len)
{
    return ph1_cbc(p_ph1, encrypt, p_ph1->skeyid_e, p_ph1->key_size, p_ph1->tmp_iv, p_data, len);
}

/* Needs p_ph1 to be set. The length at bytes 24 to 27 counts the whole message, header included. */
void ike_info_put_header(const ike_conn_t* p_ike_conn, vkr_u8_t* p_buf, vkr_u8_t np, vkr_u8_t exchange, vkr_u8_t flags,
                         const vkr_u8_t mid[4], vkr_u32_t len)
{
    memcpy(p_buf, p_ike_conn->p_ph1->ck_i, 8);
    memcpy(p_buf + 8, p_ike_conn->p_ph1->ck_r, 8);
    p_buf[16] = np;
    p_buf[17] = (vkr_u8_t)p_ike_conn->version;
    p_buf[18] = exchange;
    p_buf[19] = flags;
    memcpy(p_buf + 20, mid, 4);
    ike_put32(p_buf + 24, len);
}

vkr_i32_t ike_info_seal_send(ike_conn_t* p_ike_conn, vkr_u8_t exchange, const vkr_u8_t mid[4], vkr_u8_t np,
                             const vkr_u8_t* p_body, vkr_u32_t body_len, vkr_bool_t keep)
{
    ike_ph1_t* p_ph1 = p_ike_conn != NULL ? p_ike_conn->p_ph1 : NULL;
    vkr_u8_t* p_buf;
    vkr_u32_t hash_len;
    vkr_u32_t payloads;
    if (!info_keys_ready(p_ph1) || p_body == NULL || mid == NULL) {
        return -1;
    }
    hash_len = (vkr_u32_t)signer_get_block_size(p_ph1->p_signer);
    /* The 16 leaves room for padding. With a 20-byte HASH and a 32-byte body, 28 + 4 + 20 + 32 +
       16 = 100 bytes must fit in tx_buf. */
    if (hash_len == 0 || hash_len > INFO_HASH_MAX ||
        IKE_HDR_LEN + IKE_GEN_HDR_LEN + hash_len + body_len + 16 > sizeof(p_ph1->tx_buf)) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "(%s): protected message of %u bytes does not fit", ike_ph1_log(p_ph1),
                  body_len);
        return -1;
    }
    p_buf = p_ph1->tx_buf;
    ike_info_put_header(p_ike_conn, p_buf, IKE_NP_HASH, exchange, 1 /* encrypted */, mid, 0);
    p_buf[IKE_HDR_LEN] = np;
    p_buf[IKE_HDR_LEN + 1] = 0;
    ike_put16(p_buf + IKE_HDR_LEN + 2, (vkr_u16_t)(IKE_GEN_HDR_LEN + hash_len));
    memcpy(p_buf + IKE_HDR_LEN + IKE_GEN_HDR_LEN + hash_len, p_body, body_len);
    /* Has to come before ike_fill: the HASH covers the body without padding, just as ike_info_open
       hashes the payload by its own length field. */
    if (info_hash(p_ph1, mid, p_body, body_len, p_buf + IKE_HDR_LEN + IKE_GEN_HDR_LEN) != 0 ||
        info_iv(p_ph1, mid) != 0) {
        return -1;
    }
    payloads = ike_fill(p_buf + IKE_HDR_LEN, IKE_GEN_HDR_LEN + hash_len + body_len);
    IKE_DUMP(MODULE_ENC, LEVEL_DEBUG, p_buf + IKE_HDR_LEN, payloads, "BUILD-INFO-MSG All Payloads");
    if (info_cbc(p_ph1, VKR_TRUE, p_buf + IKE_HDR_LEN, payloads) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "封装通知消息时，加密失败");
        return -1;
    }
    IKE_DUMP(MODULE_ENC, LEVEL_DEBUG, p_buf + IKE_HDR_LEN, payloads, "BUILD-INFO-MSG Encrypted All Payloads");
    /* The header is neither encrypted nor hashed, so the placeholder 0 can be replaced here, once
       the padded size is known. */
    ike_put32(p_buf + 24, IKE_HDR_LEN + payloads);
    p_ph1->tx_len = IKE_HDR_LEN + payloads;
    return ike_info_send_tx(p_ph1, keep);
}

vkr_i32_t ike_info_send_tx(ike_ph1_t* p_ph1, vkr_bool_t keep)
{
    packet_t* p_kept;
    vkr_result_t rc;
    if (keep) {
        return ike_send_ph1(p_ph1) == 0 ? 0 : -1;
    }
    /* the kept datagram (an unanswered main-mode or mode-config message)
     * stays what a retransmission sends */
    p_kept = p_ph1->p_last_packet;
    /* Clearing the field keeps the saved packet out of reach of ike_send_ph1. Whatever that call
       leaves there is deleted before the old pointer goes back, also when sending failed. */
    p_ph1->p_last_packet = NULL;
    rc = ike_send_ph1(p_ph1);
    packet_delete(p_ph1->p_last_packet);
    p_ph1->p_last_packet = p_kept;
    return rc == 0 ? 0 : -1;
}

vkr_i32_t ike_info_new_msg_id(vkr_u8_t mid[4])
{
    /* message id 0 belongs to main mode */
    for (vkr_u32_t tries = 0; tries < 4; tries++) {
        /* A short read gives up at once, while an all-zero id is drawn again, up to four draws in
           total. */
        if (ike_random_get(mid, 4) != 4) {
            return -1;
        }
        if (ike_get32(mid) != 0) {
            return 0;
        }
    }
    return -1;
}

vkr_i32_t ike_info_open(ike_conn_t* p_ike_conn, const vkr_u8_t* p_rx, vkr_u32_t len, ike_info_rx_t* p_out)
{
    ike_ph1_t* p_ph1 = p_ike_conn != NULL ? p_ike_conn->p_ph1 : NULL;
    vkr_u8_t hash[INFO_HASH_MAX];
    vkr_u32_t hdr_len;
    vkr_u32_t body;
    vkr_u32_t hash_len;
    vkr_u32_t after;
    vkr_i32_t plain;
    if (!info_keys_ready(p_ph1) || p_rx == NULL || p_out == NULL) {
        return IKE_INFO_OPEN_NO_KEYS;
    }
    if (len < IKE_HDR_LEN) {
        return IKE_INFO_OPEN_LENGTH;
    }
    hdr_len = ike_get32(p_rx + 24);
    /* The header's length decides, and datagram bytes past it are ignored. A length of 92 gives 64
       encrypted bytes and passes; 100 gives 72, no multiple of 16, and is refused. */
    if (hdr_len > len || hdr_len > sizeof(p_out->plain) || hdr_len <= IKE_HDR_LEN ||
        (hdr_len - IKE_HDR_LEN) % 16 != 0) {
        return IKE_INFO_OPEN_LENGTH;
    }
    body = hdr_len - IKE_HDR_LEN;
    if (info_iv(p_ph1, p_rx + 20) != 0) {
        return IKE_INFO_OPEN_IV;
    }
    /* Decryption works in place on this copy, so the received bytes stay unchanged. */
    memcpy(p_out->plain, p_rx, hdr_len);
    if (info_cbc(p_ph1, VKR_FALSE, p_out->plain + IKE_HDR_LEN, body) != 0) {
        return IKE_INFO_OPEN_DECRYPT;
    }
    if ((plain = un_ike_fill(p_out->plain + IKE_HDR_LEN, body)) < 0) {
        return IKE_INFO_OPEN_UNFILL;
    }
    p_out->plain_len = IKE_HDR_LEN + (vkr_u32_t)plain;
    /* The stored header now gives the length without padding, in step with plain_len. */
    ike_put32(p_out->plain + 24, p_out->plain_len);
    IKE_DUMP(MODULE_ENC, LEVEL_DEBUG, p_out->plain + IKE_HDR_LEN, (vkr_u32_t)plain, "PARSE-INFO-MSG All Payloads");
    hash_len = (vkr_u32_t)signer_get_block_size(p_ph1->p_signer);
    /* Also keeps avail from wrapping below: 56 plaintext bytes less the 4-byte payload header and
       a 20-byte HASH leave 32. */
    if (hash_len == 0 || hash_len > INFO_HASH_MAX || (vkr_u32_t)plain < IKE_GEN_HDR_LEN + hash_len ||
        ike_get16(p_out->plain + IKE_HDR_LEN + 2) != IKE_GEN_HDR_LEN + hash_len) {
        return IKE_INFO_OPEN_HASH_LEN;
    }
    /* Filled before the HASH is compared, so these fields count only when the result is
       IKE_INFO_OPEN_OK. p_body points into p_out itself, so a copy of the record would still refer
       to the first one. */
    p_out->hash_np = p_out->plain[IKE_HDR_LEN];
    p_out->p_body = p_out->plain + IKE_HDR_LEN + IKE_GEN_HDR_LEN + hash_len;
    p_out->avail = (vkr_u32_t)plain - IKE_GEN_HDR_LEN - hash_len;
    /* the covered payload, by its own length, must lie in the plaintext */
    if (p_out->avail < IKE_GEN_HDR_LEN || (after = ike_get16(p_out->p_body + 2)) < IKE_GEN_HDR_LEN ||
        after > p_out->avail) {
        return IKE_INFO_OPEN_HASH;
    }
    p_out->body_len = after;
    if (info_hash(p_ph1, p_rx + 20, p_out->p_body, after, hash) != 0 ||
        p_out->plain[IKE_HDR_LEN + 1] != 0 || memcmp(hash, p_out->plain + IKE_HDR_LEN + IKE_GEN_HDR_LEN, hash_len) != 0) {
        return IKE_INFO_OPEN_HASH;
    }
    return IKE_INFO_OPEN_OK;
}

/* Copies no packet bytes: the output pointer is the one the message returned. On VKR_FALSE neither
   output is written. */
vkr_bool_t ike_info_message_bytes(const ike_conn_t* p_ike_conn, const message_t* p_msg, const vkr_u8_t** pp_rx,
                                  vkr_u32_t* p_len)
{
    vchar_t data = message_get_packet_data(p_msg);
    const vkr_u8_t* p_rx = data.p_data;
    vkr_u32_t len = data.len;
    (void)p_ike_conn; /* the transport took the non-ESP marker off */
    if (p_rx == NULL || len < IKE_HDR_LEN || len > IKE_MSG_BUF_SIZE) {
        return VKR_FALSE;
    }
    *pp_rx = p_rx;
    *p_len = len;
    return VKR_TRUE;
}

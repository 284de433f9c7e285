/*
 * Runs a quick-mode child one step per call. ph2_fsm_gm copies the datagram into a per-thread work
 * area, picks the step from the child's direction and status, and turns its result into success,
 * further waiting or deletion. A step is a chain of sub-steps driven by ph2_run_subs, and these
 * use the helpers here to open, hash, seal and send messages. The helpers share the child's
 * msg_id, nonces and iv: ph2_first_iv needs msg_id, sealing moves iv on, and a refused message
 * puts it back from tmp_iv. The remaining functions settle the lifetime and convert between
 * traffic selectors and quick-mode IDs.
 */
#include "app_ike/phase2/ph2_fsm.h"

#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/keys/ph1_keys.h"
#include "app_ike/phase2/ph2_match.h"
#include "app_ike/phase2/ph2_timers.h"
#include "app_ike/rekey/ike_rekey.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

/* NULL until ph2_set_notify_sender is called; ph2_fsm_gm then skips the NOTIFY a failed check
   asked for and still applies its error rule. */
static ph2_notify_send_t s_p_notify_send;

/* The sender is shared by all connections: a later call replaces it for every child, and NULL
   turns sending off. */
void ph2_set_notify_sender(ph2_notify_send_t p_send)
{
    s_p_notify_send = p_send;
}

/* Both texts get p_log as their sole argument, so each may contain one %s and no other conversion.
   A check that also prints a number calls ike_log itself. */
void ph2_log_fail(ike_ecode_e code, const vkr_i8_t* p_chn, const vkr_i8_t* p_eng, const child_conn_t* p_child)
{
    const vkr_i8_t* p_log = child_conn_log_string((child_conn_t*)p_child);
    ike_log(VKR_FALSE, 1, code, p_chn, p_log);
    ike_log(VKR_TRUE, 1, code, p_eng, p_log);
}

/* Follows two links, from the child to its connection and from there to the phase-1 state, and
   yields NULL when either is missing, so callers need a single test. */
ike_ph1_t* ph2_ph1(const child_conn_t* p_child)
{
    return p_child != NULL && p_child->ph1 != NULL ? p_child->ph1->p_ph1 : NULL;
}

/* Needs msg_id to be settled, because each message id starts its own IV chain from the phase-1 iv.
   With a 16-byte IV and a 32-byte hash, the input is 20 bytes and the first 16 bytes of the output
   become the child's iv. */
vkr_i32_t ph2_first_iv(child_conn_t* p_child)
{
    ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    vkr_u8_t in[IKE_PH1_KEY_MAX + 4];
    vkr_u8_t out[64];
    /* The bounds protect the two stack buffers: iv_len plus the 4 id bytes must fit in `in`, and
       the whole hash in the 64 bytes of `out`. The hash must also be at least as long as the IV
       cut from it. */
    if (p_ph1 == NULL || p_ph1->p_hasher == NULL || p_ph1->iv_len == 0 || p_ph1->iv_len > IKE_PH1_KEY_MAX ||
        hasher_get_hash_size(p_ph1->p_hasher) > (vkr_i32_t)sizeof(out) ||
        hasher_get_hash_size(p_ph1->p_hasher) < (vkr_i32_t)p_ph1->iv_len) {
        return -1;
    }
    memcpy(in, p_ph1->iv, p_ph1->iv_len);
    /* msg_id is copied as raw bytes here, into the header and into the HASH inputs. Converting its
       byte order in one of these places alone would make the peer compute different values. */
    memcpy(in + p_ph1->iv_len, &p_child->msg_id, 4);
    if (!hasher_get_hash(p_ph1->p_hasher, (chunk_t){in, p_ph1->iv_len + 4}, out)) {
        return -1;
    }
    child_conn_update_iv(p_child, out);
    return 0;
}

/* Copies iv_len bytes, so p_iv_data must hold at least that many. Nothing is reported when phase 1
   is gone or its IV is larger than the child's field: the old iv simply stays. */
void child_conn_update_iv(child_conn_t* p_child, const vkr_u8_t* p_iv_data)
{
    ike_ph1_t* p_ph1 = p_child != NULL ? ph2_ph1(p_child) : NULL;
    if (p_ph1 != NULL && p_iv_data != NULL && p_ph1->iv_len <= sizeof(p_child->iv)) {
        memcpy(p_child->iv, p_iv_data, p_ph1->iv_len);
    }
}

/* CBC chains messages through the last ciphertext block: from 64 bytes and a 16-byte IV, bytes 48
   to 63 are taken. A text shorter than the IV leaves iv alone. */
void ph2_update_iv(child_conn_t* p_child, const vkr_u8_t* p_cipher, vkr_u32_t len)
{
    ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    if (p_ph1 != NULL && len >= p_ph1->iv_len) {
        child_conn_update_iv(p_child, p_cipher + len - p_ph1->iv_len);
    }
}

/* len has to be a whole number of cipher blocks; ph2_open_message checks that and ph2_seal_image
   pads for it. Moving iv on is left to the callers. */
vkr_i32_t ph2_cbc(child_conn_t* p_child, vkr_bool_t encrypt, vkr_u8_t* p_data, vkr_u32_t len)
{
    ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    chunk_t out = {p_data, len};
    /* The crypter belongs to phase 1, not to the child, so the key is set before each use instead
       of being assumed loaded. */
    if (p_ph1 == NULL || p_ph1->p_crypter == NULL ||
        !crypter_set_key(p_ph1->p_crypter, (chunk_t){p_ph1->skeyid_e, p_ph1->key_size})) {
        return -1;
    }
    chunk_t data = {p_data, len};
    chunk_t iv = {p_child->iv, p_ph1->iv_len};
    return (encrypt ? crypter_encrypt(p_ph1->p_crypter, data, iv, &out) : crypter_decrypt(p_ph1->p_crypter, data, iv, &out))
               ? 0
               : -1;
}

/* Hash arrays in the steps are sized IKE_PH1_KEY_MAX, so a longer result is reported as 0, just
   like a missing prf, and ph2_prf refuses to run. */
vkr_u32_t ph2_hash_len(child_conn_t* p_child)
{
    ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    vkr_i32_t n = p_ph1 != NULL ? signer_get_block_size(p_ph1->p_signer) : 0;
    return n > 0 && n <= IKE_PH1_KEY_MAX ? (vkr_u32_t)n : 0;
}

/* p_out must have room for ph2_hash_len bytes. Success is a positive length, so callers test for a
   negative result and not for a nonzero one. */
vkr_i32_t ph2_prf(child_conn_t* p_child, const vkr_u8_t* p_data, vkr_u32_t len, vkr_u8_t* p_out)
{
    ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    vkr_u32_t n = ph2_hash_len(p_child);
    /* n is 0 without a phase 1, so this test has to come first: it keeps p_ph1 from being read
       when it is NULL. */
    if (n == 0 || !signer_set_key(p_ph1->p_signer, (chunk_t){p_ph1->skeyid_a, p_ph1->key_len}) ||
        !signer_get_signature(p_ph1->p_signer, (chunk_t){(vkr_u8_t*)p_data, len}, p_out)) {
        return -1;
    }
    return (vkr_i32_t)n;
}

/* Expects a child with a phase 1 and a buffer of IKE_MSG_BUF_SIZE bytes. The length field at
   offset 24 stays 0 until ph2_seal_image knows the padded size, and the first payload written must
   be the HASH, as byte 16 announces. */
void ph2_start_image(child_conn_t* p_child, vkr_u8_t* p_buf, ike_wbuf_t* p_w)
{
    ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    memset(p_buf, 0, IKE_HDR_LEN);
    memcpy(p_buf, p_ph1->ck_i, 8);
    memcpy(p_buf + 8, p_ph1->ck_r, 8);
    p_buf[16] = IKE_NP_HASH;
    p_buf[17] = (vkr_u8_t)p_child->ph1->version;
    p_buf[18] = PH2_EXCHANGE_QUICK;
    p_buf[19] = PH2_FLAG_ENCRYPTED;
    memcpy(p_buf + 20, &p_child->msg_id, 4);
    ike_wbuf_init(p_w, p_buf, IKE_MSG_BUF_SIZE, child_conn_log_string(p_child));
    /* The header went straight into the buffer, so the writer has to be told to append after it. */
    p_w->pos = IKE_HDR_LEN;
}

/* `end` counts from the start of the image, header included. Afterwards the payloads exist only as
   ciphertext, so a HASH over them or a copy of one must be taken before this call. */
vkr_i32_t ph2_seal_image(child_conn_t* p_child, vkr_u8_t* p_buf, vkr_u32_t end, vkr_u32_t msg)
{
    const ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    vkr_u32_t body = end - IKE_HDR_LEN;
    /* The 16 spare bytes leave room for the padding that ike_fill adds behind the payloads. */
    if (p_ph1 == NULL || end < IKE_HDR_LEN || end + 16 > IKE_MSG_BUF_SIZE) {
        return -1;
    }
    body = ike_fill(p_buf + IKE_HDR_LEN, body);
    /* The header is not encrypted and carries the padded length, for example 28 + 64 = 92 for a
       body padded to 64 bytes. */
    ike_put32(p_buf + 24, IKE_HDR_LEN + body);
    IKE_DUMP(MODULE_ENC, LEVEL_DEBUG, p_buf + IKE_HDR_LEN, body, "BUILD-PH2-MSG%u All Payloads", msg);
    IKE_DUMP(MODULE_ENC, LEVEL_DEBUG, p_child->iv, p_ph1->iv_len, "BUILD-PH2-MSG%u Encrypt All Payloads with IV", msg);
    if (ph2_cbc(p_child, VKR_TRUE, p_buf + IKE_HDR_LEN, body) != 0) {
        return -1;
    }
    IKE_DUMP(MODULE_ENC, LEVEL_DEBUG, p_buf + IKE_HDR_LEN, body, "BUILD-PH2-MSG%u Encrypted All Payloads", msg);
    if (msg == 2) {
        IKE_DUMP(MODULE_ENC, LEVEL_DEBUG, p_buf + IKE_HDR_LEN, body, "install ph2 msg2 pkg sym enc ciphertext");
    }
    /* The next message of the exchange is chained to this ciphertext, and the peer takes the same
       bytes from what it received. */
    ph2_update_iv(p_child, p_buf + IKE_HDR_LEN, body);
    return (vkr_i32_t)(IKE_HDR_LEN + body);
}

/* What ph2_open_message found wrong, and the received value it names. */
typedef enum ph2_open_check_en {
    /* These values index the second dimension of s_open_texts, so an entry added or moved here
       needs the same change there, and PH2_OPEN_COUNT has to stay last. */
    PH2_OPEN_LENGTH,
    PH2_OPEN_NEXT_PAYLOAD,
    PH2_OPEN_FLAGS,
    PH2_OPEN_ALIGNMENT,
    PH2_OPEN_DECRYPTION,
    PH2_OPEN_PADDING,
    PH2_OPEN_COUNT
} ph2_open_check_e;

/* Returns PH2_FATAL for a wrong header and PH2_RETRY for a body that cannot be decrypted or
   unpadded, with p_check naming the test that failed. p_value is written by the three header
   tests, whose texts print it. */
static vkr_i32_t ph2_open_message(child_conn_t* p_child, ph2_work_t* p_work, vkr_u32_t msg, vkr_bool_t advance_iv,
                                  ph2_open_check_e* p_check, vkr_u32_t* p_value)
{
    vkr_u8_t* p = p_work->rx_buf;
    ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    vkr_u32_t body;
    vkr_u8_t last[IKE_PH1_KEY_MAX];
    vkr_i32_t n;
    /* The declared length must equal the received one exactly, so a shortened or extended datagram
       stops here. The size test comes before the read at offset 24. */
    if (p_ph1 == NULL || p_work->rx_len < IKE_HDR_LEN || ike_get32(p + 24) != p_work->rx_len) {
        *p_check = PH2_OPEN_LENGTH;
        *p_value = p_work->rx_len;
        return PH2_FATAL;
    }
    if (p[16] != IKE_NP_HASH) {
        *p_check = PH2_OPEN_NEXT_PAYLOAD;
        *p_value = p[16];
        p_work->notify = INFO_TYPE_INVALID_PAYLOAD_TYPE;
        return PH2_FATAL;
    }
    if (p[19] != PH2_FLAG_ENCRYPTED) {
        *p_check = PH2_OPEN_FLAGS;
        *p_value = p[19];
        p_work->notify = PH2_NOTIFY_INVALID_FLAGS;
        return PH2_FATAL;
    }
    body = p_work->rx_len - IKE_HDR_LEN;
    /* CBC works on whole blocks: a 40-byte body with 16-byte blocks leaves 8 bytes over and is
       refused. The iv_len test also keeps the copy below from reaching back into the header. */
    if (body == 0 || body % (vkr_u32_t)crypter_get_block_size(p_ph1->p_crypter) != 0 || body < p_ph1->iv_len) {
        *p_check = PH2_OPEN_ALIGNMENT;
        return PH2_RETRY;
    }
    /* Decryption overwrites the ciphertext, so its last block is set aside now as the IV of the
       next message. */
    memcpy(last, p + p_work->rx_len - p_ph1->iv_len, p_ph1->iv_len);
    IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p + IKE_HDR_LEN, body, "PARSE-PH2-MSG%u Encrypted All Payloads", msg);
    IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_child->iv, p_ph1->iv_len, "PARSE-PH2-MSG%u Decrypt All Payloads with IV", msg);
    if (ph2_cbc(p_child, VKR_FALSE, p + IKE_HDR_LEN, body) != 0) {
        *p_check = PH2_OPEN_DECRYPTION;
        return PH2_RETRY;
    }
    IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p + IKE_HDR_LEN, body, "PARSE-PH2-MSG%u All Payloads", msg);
    if ((n = un_ike_fill(p + IKE_HDR_LEN, body)) < 0) {
        *p_check = PH2_OPEN_PADDING;
        return PH2_RETRY;
    }
    /* Moved on only after the padding came off, so a failure up to this point leaves iv as it was. */
    if (advance_iv) {
        child_conn_update_iv(p_child, last);
    }
    /* n is the payload length without padding: a 64-byte body with n = 57 gives 28 + 57 = 85. The
       header is rewritten to match, so that the parsers see one consistent length. */
    p_work->rx_len = IKE_HDR_LEN + (vkr_u32_t)n;
    ike_put32(p + 24, p_work->rx_len);
    p_work->prx.rx_buf = p;
    p_work->prx.rx_len = p_work->rx_len;
    return PH2_OK;
}

/* Per message 1 to 3 and check: the Chinese and English texts, with the
 * child's log string and then the received value. The initiator words its
 * message 2 apart from the responder's messages 1 and 3. */
static const vkr_i8_t* const s_open_texts[3][PH2_OPEN_COUNT][2] = {
    {
        {"解析阶段二消息1-(%s): 消息长度[%u]和消息头中的长度值不一致",
         "PARSE-PH2-MSG1 -(%s): message length [%u] does not match the length declared in the header"},
        {"解析阶段二消息1-(%s): 消息头中下一个载荷是[%u],应该是HASH载荷[8]",
         "PARSE-PH2-MSG1 -(%s): next payload in the header is [%u],but expect HASH payload [8]"},
        {"解析阶段二消息1-(%s): 消息头中标志位是[%u],应该是[1]",
         "PARSE-PH2-MSG1 -(%s): flag in the header is [%u],but expect [1]"},
        {"解析阶段二消息1-(%s): 解密报文时密文未对齐", "PARSE-PH2-MSG1 -(%s): encrypted text is not aligned"},
        {"解析阶段二消息1-(%s): 解密消息失败", "PARSE-PH2-MSG1 -(%s): failed to do decryption"},
        {"解析阶段二消息1-(%s): 解密后去掉消息填充字节失败",
         "PARSE-PH2-MSG1 -(%s): failed to remove padding field after decryption"},
    },
    {
        {"解析阶段二消息2-(%s): 消息长度[%u]和消息头中的长度值不一致",
         "PARSE-PH2-MSG2 -(%s): message length [%u] does not match the length declared in the header"},
        {"解析阶段二消息2-(%s): 消息头中下一个载荷是[%u],应该是HASH载荷[8]",
         "PARSE-PH2-MSG2 -(%s): next payload in the header is [%u],but expect HASH payload [8]"},
        {"解析阶段二消息2-(%s): 消息头中标志位是[%u],应该是[1]",
         "PARSE-PH2-MSG2 -(%s): flag in the header is [%u],but expect[1]"},
        {"解析阶段二消息2-(%s): 解密报文时密文未对齐", "PARSE-PH2-MSG2 -(%s): encrypted text is not aligned"},
        {"解析阶段二消息2-(%s): 解密报文失败", "PARSE-PH2-MSG2 -(%s): failed to do decryption"},
        {"解析阶段二消息2-(%s): 解密报文后除去填充数据失败",
         "PARSE-PH2-MSG2 -(%s): failed to remove padding field after decryption"},
    },
    {
        {"解析阶段二消息3-(%s): 消息长度[%u]和消息头中的长度值不一致",
         "PARSE-PH2-MSG3 -(%s): message length [%u] does not match the length declared in the header"},
        {"解析阶段二消息3-(%s): 消息头中下一个载荷是[%u],应该是HASH载荷[8]",
         "PARSE-PH2-MSG3 -(%s): next payload in the header is [%u],but expect HASH payload [8]"},
        {"解析阶段二消息3-(%s): 消息头中标志位是[%u],应该是[1]",
         "PARSE-PH2-MSG3 -(%s): flag in the header is [%u],but expect [1]"},
        {"解析阶段二消息3-(%s): 解密报文时密文未对齐", "PARSE-PH2-MSG3 -(%s): encrypted text is not aligned"},
        {"解析阶段二消息3-(%s): 解密消息失败", "PARSE-PH2-MSG3 -(%s): failed to do decryption"},
        {"解析阶段二消息3-(%s): 解密后去掉消息填充字节失败",
         "PARSE-PH2-MSG3 -(%s): failed to remove padding field after decryption"},
    },
};

/* The row is msg - 1 and selects both the texts and the code; a msg outside 1 to 3 is handled as
   message 1, which keeps the table lookups in range. */
vkr_i32_t ph2_open_logged(child_conn_t* p_child, ph2_work_t* p_work, vkr_u32_t msg, vkr_bool_t advance_iv)
{
    static const ike_ecode_e codes[] = {IKE_E_PARSE_QUICK_MSG1_FAIL, IKE_E_PARSE_QUICK_MSG2_FAIL,
                                        IKE_E_PARSE_QUICK_MSG3_FAIL};
    ph2_open_check_e check = PH2_OPEN_LENGTH;
    vkr_u32_t value = 0;
    vkr_u32_t row = (msg >= 1 && msg <= 3) ? msg - 1 : 0;
    vkr_i32_t rc = ph2_open_message(p_child, p_work, row + 1, advance_iv, &check, &value);
    if (rc != PH2_OK) {
        /* A failed decryption is logged under its own code whichever message it was; the other
           checks use the parse code of their message. */
        ike_ecode_e code = check == PH2_OPEN_DECRYPTION ? IKE_E_SK_DECRYPT_FAIL : codes[row];
        const vkr_i8_t* p_log = child_conn_log_string(p_child);
        ike_log(VKR_FALSE, 1, code, s_open_texts[row][check][0], p_log, value);
        ike_log(VKR_TRUE, 1, code, s_open_texts[row][check][1], p_log, value);
    }
    return rc;
}

/* p_room must be IKE_GEN_HDR_LEN + len bytes, reserved before the later payloads were written. The
   length field counts the header too: 36 for a 32-byte hash. */
void ph2_put_hash(vkr_u8_t* p_room, vkr_u8_t np, const vkr_u8_t* p_hash, vkr_u32_t len)
{
    p_room[0] = np;
    p_room[1] = 0;
    ike_put16(p_room + 2, (vkr_u16_t)(IKE_GEN_HDR_LEN + len));
    memcpy(p_room + IKE_GEN_HDR_LEN, p_hash, len);
}

/* Setting sub_status to 0 is what ends the run in ph2_run_subs. The error and resend counters
   restart because they are kept per state. */
vkr_i32_t ph2_sent(child_conn_t* p_child, ph2_work_t* p_work, vkr_u8_t status, vkr_u8_t msg_seq)
{
    p_child->sub_status = 0;
    p_child->status = status;
    p_child->err_cnt = 0;
    p_child->msg_seq = msg_seq;
    p_child->retran_cnt = 0;
    /* the result of the send does not change the step's: the timer resends */
    (void)ike_send_ph2(p_child, p_work->tx_buf, p_work->tx_len);
    add_recv_ph2(p_child);
    return PH2_OK;
}

/* Both peers must come to the same answer, or their HASH values differ. For a 16-byte nonce, the
   whole payload adds 20 bytes to the input and the body 16. */
vkr_bool_t ph2_hash_takes_nonce_payload(vkr_i32_t product_ver)
{
    return product_ver == PRODUCT_IKEGM_V1 || product_ver == PRODUCT_IKEGM_V2 || product_ver == PRODUCT_IKEGM_V4;
}

/* Appends to the HASH input when it fits. */
static vkr_bool_t ph2_put(ph2_work_t* p_in, const void* p_data, vkr_u32_t len)
{
    if (p_in->alg_buf_len + len > sizeof(p_in->alg_buf)) {
        return VKR_FALSE;
    }
    memcpy(p_in->alg_buf + p_in->alg_buf_len, p_data, len);
    p_in->alg_buf_len += len;
    return VKR_TRUE;
}

/* The input depends on the form. With whole payloads, HASH(1) is M-ID | SA | NONCE | rest, and
   HASH(2) adds Ni_b after M-ID. With bodies, HASH(1) is M-ID | Ni_b | SA | rest, and HASH(2) puts
   Nr_b between SA and rest. p_nonce is the NONCE payload of the message at hand, generic header
   included; vnonce_i must already be stored wherever Ni_b is used. */
vkr_i32_t ph2_hash_12(child_conn_t* p_child, vkr_u32_t which, const vkr_u8_t* p_sa, vkr_u32_t sa_len,
                      const vkr_u8_t* p_nonce, vkr_u32_t nonce_len, const vkr_u8_t* p_rest, vkr_u32_t rest_len,
                      vkr_u8_t* p_out)
{
    static __thread ph2_work_t s_in; /* only its HASH input is used */
    vkr_bool_t whole = ph2_hash_takes_nonce_payload(p_child->ph1->product_ver);
    vkr_bool_t ok;
    /* Guards the subtraction below, which would wrap around for a payload shorter than its own
       header. */
    if (nonce_len < IKE_GEN_HDR_LEN) {
        return -1;
    }
    /* The buffer outlives the call, so the previous input has to be dropped first. */
    s_in.alg_buf_len = 0;
    ok = ph2_put(&s_in, &p_child->msg_id, 4);
    if (which == 2 || !whole) {
        ok = ok && ph2_put(&s_in, p_child->vnonce_i.p_data, p_child->vnonce_i.len);
    }
    ok = ok && ph2_put(&s_in, p_sa, sa_len);
    if (whole) {
        ok = ok && ph2_put(&s_in, p_nonce, nonce_len);
    } else if (which == 2) {
        ok = ok && ph2_put(&s_in, p_nonce + IKE_GEN_HDR_LEN, nonce_len - IKE_GEN_HDR_LEN);
    }
    ok = ok && ph2_put(&s_in, p_rest, rest_len);
    /* Each ph2_put runs only while the earlier ones fitted, so this one test covers them all. */
    if (!ok) {
        return -1;
    }
    return ph2_prf(p_child, s_in.alg_buf, s_in.alg_buf_len, p_out);
}

/* With two 16-byte nonces the input is 37 bytes: a zero byte, the id at offset 1, Ni_b at 5 and
   Nr_b at 21. Both nonces must be stored in the child beforehand. */
vkr_i32_t ph2_hash_3(child_conn_t* p_child, vkr_u8_t* p_out)
{
    vkr_u32_t len = 1 + 4 + p_child->vnonce_i.len + p_child->vnonce_r.len;
    static __thread vkr_u8_t in[1 + 4 + 2 * IKE_MSG_BUF_SIZE];
    if (len > sizeof(in) || p_child->vnonce_i.p_data == NULL || p_child->vnonce_r.p_data == NULL) {
        return -1;
    }
    in[0] = 0;
    memcpy(in + 1, &p_child->msg_id, 4);
    memcpy(in + 5, p_child->vnonce_i.p_data, p_child->vnonce_i.len);
    memcpy(in + 5 + p_child->vnonce_i.len, p_child->vnonce_r.p_data, p_child->vnonce_r.len);
    return ph2_prf(p_child, in, len, p_out);
}

vkr_bool_t ph2_nat_transport(const child_conn_t* p_child, vkr_u8_t mode)
{
    return p_child->nat_detected_flag != 0 && (mode == ENC_MODE_TRNS || mode == ENC_MODE_NAT_TRANS);
}

/* Reads the lifetime of the first proposal set only. Without a configuration or a proposal set,
   life_time stays as it is and the result is 0. */
vkr_i32_t ph2_apply_lifetime_policy(child_conn_t* p_child)
{
    const ike_ph1_t* p_ph1 = ph2_ph1(p_child);
    vkr_u32_t configured;
    if (p_ph1 == NULL || p_ph1->p_ike_cfg == NULL || p_child->p_child_cfg == NULL ||
        p_child->p_child_cfg->child_prop_set_cnt == 0) {
        return 0;
    }
    configured = p_child->p_child_cfg->child_prop_set[0].lifetime;
    /* Take 3600 configured against a life_time of 28800: USE_INITIATOR_LIFETIME sets 3600 on the
       initiator and keeps 28800 on the responder, USE_MIN_LIFETIME sets 3600, and
       USE_MATCH_LIFETIME returns -1 without changing anything. */
    switch (p_ph1->p_ike_cfg->lifetime_policy) {
    case USE_INITIATOR_LIFETIME:
        if (p_child->direction == 0) {
            p_child->life_time = configured;
        }
        return 0;
    case USE_MIN_LIFETIME:
        if (configured < p_child->life_time) {
            p_child->life_time = configured;
        }
        return 0;
    case USE_MATCH_LIFETIME:
        return configured == p_child->life_time ? 0 : -1;
    default:
        return 0;
    }
}

/* The selectors are read as they stand now, so the child's final ones must be in place before this
   is called. */
void ph2_mark_older_closing(child_conn_t* p_child)
{
    ike_conn_mark_child_conn_closing(p_child, p_child->p_child_cfg, p_child->p_local_ts, p_child->p_remote_ts);
}

/* ---- selectors and IDs ---- */

vkr_i32_t tstoid(const traffic_selector_t* p_ts, ph2_id_t* p_id)
{
    vkr_u32_t len;
    vkr_u32_t bits;
    vkr_bool_t v4;
    host_t start;
    if (p_ts == NULL || p_id == NULL) {
        return -1;
    }
    /* An ID holds one address and one mask, so a range has no equivalent and is refused before
       p_id is touched. */
    if (p_ts->type != TS_IPV4_ADDR && p_ts->type != TS_IPV4_ADDR_SUBNET && p_ts->type != TS_IPV6_ADDR &&
        p_ts->type != TS_IPV6_ADDR_SUBNET) {
        return -1;
    }
    v4 = p_ts->type == TS_IPV4_ADDR || p_ts->type == TS_IPV4_ADDR_SUBNET;
    len = v4 ? 4 : 16;
    memset(&start, 0, sizeof(start));
    host_set_address(&start, p_ts->from_ip.from, v4 ? AF_INET : AF_INET6);
    memset(p_id, 0, sizeof(*p_id));
    memcpy(p_id->ip, p_ts->from_ip.from, len);
    /* A selector that is_host accepts becomes an address ID even when its type says subnet, and
       its mask then stays zero. */
    if (is_host(p_ts, &start)) {
        p_id->type = v4 ? TS_IPV4_ADDR : TS_IPV6_ADDR;
    } else {
        p_id->type = v4 ? TS_IPV4_ADDR_SUBNET : TS_IPV6_ADDR_SUBNET;
        /* netbits is capped at the address size. For 20 bits the mask is ff ff f0 00: two full
           bytes, then 0xff shifted left by 4 and cut to one byte. */
        bits = p_ts->netbits > 8 * len ? 8 * len : p_ts->netbits;
        memset(p_id->netmask, 0xff, bits / 8);
        if (bits % 8 != 0) {
            p_id->netmask[bits / 8] = (vkr_u8_t)(0xff << (8 - bits % 8));
        }
    }
    p_id->protocol = p_ts->protocol;
    p_id->port = p_ts->from_port;
    return 0;
}

/* Both IDs are written before the protocols are compared, so a mismatch returns -1 with idi and
   idr already replaced. */
vkr_i32_t ts2id(child_conn_t* p_child)
{
    if (p_child == NULL || p_child->p_local_ts == NULL || p_child->p_remote_ts == NULL ||
        tstoid(p_child->p_local_ts, &p_child->idi) != 0 || tstoid(p_child->p_remote_ts, &p_child->idr) != 0) {
        return -1;
    }
    return p_child->p_local_ts->protocol == p_child->p_remote_ts->protocol ? 0 : -1;
}

/* The inverse of tstoid, for the same four types. The caller owns the new selector and releases it
   with ts_delete. */
traffic_selector_t* ph2_id_to_ts(const ph2_id_t* p_id)
{
    if (p_id == NULL || (p_id->type != TS_IPV4_ADDR && p_id->type != TS_IPV4_ADDR_SUBNET &&
                         p_id->type != TS_IPV6_ADDR && p_id->type != TS_IPV6_ADDR_SUBNET)) {
        return NULL;
    }
    return ts_new_from_id(p_id->type, p_id->protocol, p_id->port, p_id->ip, p_id->netmask);
}

/* ---- the frame ---- */

vkr_i32_t ph2_run_subs(child_conn_t* p_child, ph2_work_t* p_work, const ph2_sub_fsm_t* p_table, vkr_u32_t count)
{
    vkr_i32_t rc = PH2_OK;
    if (p_child->sub_status >= count) {
        return PH2_RETRY;
    }
    /* each sub-step that succeeds moves sub_status on; the last resets it */
    while (rc == PH2_OK && p_child->sub_status < count) {
        /* Three sub-steps started from 0 set sub_status to 1, 2 and 0; after the last, 0 <= 2 ends
           the loop. One that returns without advancing also stops it, so no sub-step is repeated
           within a call. */
        vkr_u8_t sub = p_child->sub_status;
        rc = p_table[sub](p_child, p_work);
        if (p_child->sub_status <= sub) {
            break; /* the last sub-step went back to 0: the state changed */
        }
    }
    return rc;
}

/* Fills the table slots of states that await no step. PH2_RETRY makes ph2_fsm_gm return -1 with
   the child kept and its error count unchanged. */
vkr_i32_t ph2_no_status(child_conn_t* p_child, ph2_work_t* p_work)
{
    (void)p_child;
    (void)p_work;
    IKE_TRACE(MODULE_CTX, LEVEL_WARN, "ph2 fsm error, no status");
    return PH2_RETRY;
}

/* Unlinks and deletes the child. */
static void ph2_delete_child(child_conn_t* p_child)
{
    /* Unlinking comes first, so that the connection does not keep a pointer to a deleted child. */
    if (p_child->ph1 != NULL) {
        ike_conn_del_child_conn(p_child->ph1, p_child);
    }
    child_conn_delete(p_child, VKR_TRUE);
}

typedef vkr_i32_t (*ph2_fsm_t)(child_conn_t* p_child, ph2_work_t* p_work);

/* After -2 the child is gone and the caller must drop its pointer. p_rx may be NULL for a step
   that needs no message, such as building message 1. */
vkr_result_t ph2_fsm_gm(child_conn_t* p_child, const vkr_u8_t* p_rx, vkr_u32_t rx_len)
{
    /* Rows are the direction, with the initiator first, and columns the status. The range checks
       below guard this lookup, so a new state needs a new column as well. */
    static const ph2_fsm_t ph2_ike_fsm[2][4] = {
        {ph2_install_msg1_gm, ph2_parse_msg2_install_msg3_gm, ph2_no_status, ph2_running},
        {ph2_parse_msg1_install_msg2_gm, ph2_no_status, ph2_parse_msg3_gm, ph2_no_status}};
    static __thread ph2_work_t s_work; /* per worker, too large for its stack */
    ph2_work_t* p_work = &s_work;
    ph2_fsm_t step;
    vkr_u8_t status;
    vkr_i32_t rc;
    vkr_bool_t deleted = VKR_FALSE;
    if (p_child == NULL || p_child->ph1 == NULL || ph2_ph1(p_child) == NULL || p_child->direction > 1 ||
        p_child->status > PH2_STATUS_RUNNING || rx_len > IKE_MSG_BUF_SIZE) {
        return -1;
    }
    /* The work area is reused by each call on this thread, so notify, hash_checked and the parser
       view of the previous message must not survive. */
    memset(p_work, 0, sizeof(*p_work));
    if (p_rx != NULL) {
        memcpy(p_work->rx_buf, p_rx, rx_len);
        p_work->rx_len = rx_len;
    }
    p_work->prx.p_log = child_conn_log_string(p_child);
    p_work->prx.direction = p_child->direction;
    /* A step can move status before it fails, so the state at entry is kept for going back to it. */
    status = p_child->status;
    step = ph2_ike_fsm[p_child->direction][status];
    rc = step(p_child, p_work);
    /* nonces a failed parse left behind (a taken one was moved out) */
    vchar_delete(&p_work->prx.vnonce_i);
    vchar_delete(&p_work->prx.vnonce_r);
    if (rc != PH2_OK && !p_work->hash_checked &&
        (step == ph2_parse_msg2_install_msg3_gm || step == ph2_parse_msg3_gm)) {
        /* anyone can send a datagram with the visible header of this
         * exchange: before its HASH is checked it can neither end the
         * exchange nor use up its tries, and it gets no answer */
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "ph2 %s: unproven message dropped", child_conn_log_string(p_child));
        p_child->sub_status = 0;
        p_child->status = status;
        /* A stray datagram whose padding happens to come off has already advanced iv. Without this
           copy back, the genuine message would be decrypted with the wrong IV. */
        memcpy(p_child->iv, p_child->tmp_iv, sizeof(p_child->iv));
        return -1;
    }
    /* Sent before a possible deletion below, because it needs the child's connection and message
       id. Retryable failures can ask for a NOTIFY too. */
    if (p_work->notify != 0 && s_p_notify_send != NULL) {
        (void)s_p_notify_send(p_child->ph1, p_work->notify, 1, 0, p_child->msg_id);
    }
    if (step == ph2_running || step == ph2_no_status) {
        if (rc != PH2_FATAL) {
            return rc == PH2_OK ? 0 : -1;
        }
        deleted = VKR_TRUE;
    } else if (step == ph2_install_msg1_gm) {
        if (rc != PH2_RETRY) {
            return 0;
        }
        /* With PH2_ERR_MAX at 3, the first three failures are counted and return -1, and the
           fourth deletes the child. ph2_sent clears the count once a message goes out. */
        if (p_child->err_cnt < PH2_ERR_MAX) {
            p_child->err_cnt++;
            p_child->sub_status = 0;
            p_child->status = PH2_STATUS_INIT;
            return -1;
        }
        deleted = VKR_TRUE;
    } else if (step == ph2_parse_msg1_install_msg2_gm) {
        if (rc != PH2_RETRY) {
            return 0;
        }
        deleted = VKR_TRUE; /* a responder child lives only by a good message 1 */
    } else {
        if (rc == PH2_OK) {
            return 0;
        }
        /* PH2_FATAL skips the remaining tries. Otherwise sub-step, state and iv return to their
           values at entry, so the next copy of the awaited message is opened from the beginning. */
        if (p_child->err_cnt < PH2_ERR_MAX && rc != PH2_FATAL) {
            p_child->err_cnt++;
            p_child->sub_status = 0;
            p_child->status = status;
            memcpy(p_child->iv, p_child->tmp_iv, sizeof(p_child->iv));
            return -1;
        }
        deleted = VKR_TRUE;
    }
    if (deleted) {
        ph2_delete_child(p_child);
    }
    return -2;
}

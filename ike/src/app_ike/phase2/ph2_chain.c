/* The payload chain that quick-mode messages 1 and 2 share. */
#include "app_ike/phase2/ph2_fsm.h"

#include "app_ike/conn/ike_conn.h"
#include "app_ike/crypto/crypto_ids.h"
#include "app_ike/payload/sa_build.h"
#include "app_ike/payload/sa_payload.h"
#include "app_ike/phase2/ph2_match.h"
#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <stdio.h>

/* These values index s_checks, and PH2_CK_COUNT gives the table its size, so it must stay last. A
   check added without a row would get a zeroed one: no texts, no notification and 0 as its result. */
typedef enum ph2_check_en {
    PH2_CK_HASH,
    PH2_CK_HASH_NP,
    PH2_CK_SA_READ,
    PH2_CK_SA_NP,
    PH2_CK_NONCE_READ,
    PH2_CK_NONCE_NP,
    PH2_CK_ID_READ,
    PH2_CK_ID_NP,
    PH2_CK_NATOA_MISSING,
    PH2_CK_NATOA_READ,
    PH2_CK_NATOA_NP,
    PH2_CK_LAST_NP,
    PH2_CK_COUNT
} ph2_check_e;

/* Per check: NOTIFY, result in message 1 and in message 2, then each
 * message's own texts (the message number is in them) taking the log
 * string and the received value; NULL English with a Chinese text: traced
 * only; both NULL: no words. */
typedef struct ph2_check_row_st {
    /* 0 when the check itself asks for no notification; one named by a parser is still used then. */
    vkr_u16_t notify;
    vkr_i32_t rc_msg1;
    vkr_i32_t rc_msg2;
    const vkr_i8_t* p_text[2][2]; /* [message 1, message 2][Chinese, English] */
} ph2_check_row_t;

/* In message 1 every check ends in PH2_RETRY. In message 2 a wrong HASH, a bad ID or a wrong type
   after HASH, NONCE, the first ID or the last payload is PH2_FATAL, while SA, NONCE-read and
   NAT-OA failures stay PH2_RETRY. Texts are format strings: the log string comes first, then the
   received value, and a text may leave the value out. Any other order of conversions needs its own
   branch in ph2_chain_fail, as the English PH2_CK_LAST_NP text of message 2 has. */
static const ph2_check_row_t s_checks[PH2_CK_COUNT] = {
    [PH2_CK_HASH] = {INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS,
                     PH2_RETRY,
                     PH2_FATAL,
                     {{"解析阶段二消息1-(%s): 解密后杂凑载荷长度错误",
                       "PARSE-PH2-MSG1 -(%s): wrong hash length after decryption"},
                      {"解析阶段二消息2-(%s): 解密后杂凑载荷长度错误",
                       "PARSE-PH2-MSG2 -(%s): wrong hash length after decryption"}}},
    [PH2_CK_HASH_NP] = {INFO_TYPE_INVALID_PAYLOAD_TYPE,
                        PH2_RETRY,
                        PH2_FATAL,
                        {{NULL, NULL},
                         {"解析阶段二消息2-(%s): HASH载荷的下一个载荷[%u]应该是SA[1]",
                          "PARSE-PH2-MSG2 -(%s): next payload of HASH payload is [%u],but expect SA[1]"}}},
    [PH2_CK_SA_READ] = {0,
                        PH2_RETRY,
                        PH2_RETRY,
                        {{"PARSE-PH2-MSG1-(%s): parse_sa_payload failed", NULL},
                         {"PARSE-PH2-MSG2-(%s): parse_sa_payload failed", NULL}}},
    [PH2_CK_SA_NP] = {INFO_TYPE_INVALID_PAYLOAD_TYPE,
                      PH2_RETRY,
                      PH2_RETRY,
                      {{"解析阶段二消息1-(%s): SA下一个载荷是[%u],应该是NONCE[10]",
                        "PARSE-PH2-MSG1 -(%s): next payload of SA payload is [%u],but expect NONCE payload[10]"},
                       {"解析阶段二消息2-(%s): SA载荷下一个载荷是[%u],应该是NONCE载荷[10]",
                        "PARSE-PH2-MSG2 -(%s): next payload of SA payload is[%u],but expect NONCE payload[10]"}}},
    [PH2_CK_NONCE_READ] =
        {0,
         PH2_RETRY,
         PH2_RETRY,
         {{"解析阶段二消息1-(%s): 解析NONCE载荷失败", "PARSE-PH2-MSG1 -(%s): failed to parse NONCE payload"},
          {"解析阶段二消息2-(%s): 解析NONCE载荷失败", "PARSE-PH2-MSG2 -(%s): failed to parse NONCE payload"}}},
    [PH2_CK_NONCE_NP] = {INFO_TYPE_INVALID_PAYLOAD_TYPE,
                         PH2_RETRY,
                         PH2_FATAL,
                         {{"解析阶段二消息1-(%s): NONCE载荷下一个载荷应该是ID载荷",
                           "PARSE-PH2-MSG1 -(%s): next payload of NONCE payload is ID payload"},
                          {"解析阶段二消息2-(%s): NONCE载荷下一个载荷[%u]应该是ID载荷[5]",
                           "PARSE-PH2-MSG2 -(%s): next payload of NONCE payload is [%u], but expect ID payload[5]"}}},
    [PH2_CK_ID_READ] = {PH2_NOTIFY_INVALID_ID,
                        PH2_RETRY,
                        PH2_FATAL,
                        {{"解析阶段二消息1-(%s): 解析标识载荷失败", "PARSE-PH2-MSG1 -(%s): failed to parse ID payload"},
                         {"解析阶段二消息2-(%s): 解析标识载荷失败",
                          "PARSE-PH2-MSG2 -(%s): failed to parse ID payload"}}},
    [PH2_CK_ID_NP] = {INFO_TYPE_INVALID_PAYLOAD_TYPE,
                      PH2_RETRY,
                      PH2_FATAL,
                      {{"解析阶段二消息1-(%s): ID载荷下一个载荷[%u]应该是ID载荷[5]",
                        "PARSE-PH2-MSG1 -(%s): next payload of ID payload is [%u], but expect ID payload[5]"},
                       {"解析阶段二消息2-(%s): ID载荷下一个载荷[%u]应该是ID载荷[5]",
                        "PARSE-PH2-MSG2 -(%s): next payload of ID payload is [%u],but expect ID payload[5]"}}},
    [PH2_CK_NATOA_MISSING] = {0,
                              PH2_RETRY,
                              PH2_RETRY,
                              {{"解析阶段二消息1-(%s): ID载荷下一个载荷应该是NAT-OA",
                                "PARSE-PH2-MSG1 -(%s): next payload of ID payload is NAT-OA payload"},
                               {NULL, NULL}}},
    [PH2_CK_NATOA_READ] =
        {0,
         PH2_RETRY,
         PH2_RETRY,
         {{"解析阶段二消息1-(%s): 解析NAT-OA载荷失败", "PARSE-PH2-MSG1 -(%s): failed to parse NAT-OA payload"},
          {"解析阶段二消息2-(%s): 解析NAT-OA载荷失败", "PARSE-PH2-MSG2 -(%s): failed to parse NAT-OA payload"}}},
    [PH2_CK_NATOA_NP] = {0,
                         PH2_RETRY,
                         PH2_RETRY,
                         {{"解析阶段二消息1-(%s): NAT-OA载荷下一个载荷应该是NAT-OA",
                           "PARSE-PH2-MSG1 -(%s): next payload of NAT-OA payload is NAT-OA payload"},
                          {"解析阶段二消息2-(%s): NAT-OA载荷下一个载荷应该是NAT-OA",
                           "PARSE-PH2-MSG2 -(%s): next payload of NAT-OA payload is NAT-OA payload"}}},
    [PH2_CK_LAST_NP] = {INFO_TYPE_INVALID_PAYLOAD_TYPE,
                        PH2_RETRY,
                        PH2_FATAL,
                        {{"解析阶段二消息1-(%s): 最后一个载荷的下一个载荷应该是空",
                          "PARSE-PH2-MSG1 -(%s): next payload of the final payload is NULL"},
                         {"解析阶段二消息2-(%s): 最后一个载荷的下一个载荷[%u]应该是空",
                          "PARSE-PH2-MSG2: next payload of the final payload is [%u], but expect NULL"}}},
};

/* Versions 1, 2 and 4 word message 2's NONCE check one way, the others
 * another. */
static const vkr_i8_t* ph2_chain_english(const child_conn_t* p_child, vkr_u32_t msg, ph2_check_e check)
{
    /* A child without a phase 1 is treated as product version 0. Both wordings take the log string
       and then the value, so the caller can pass the same arguments for either. */
    vkr_i32_t product = p_child->ph1 != NULL ? p_child->ph1->product_ver : 0;
    if (msg == 2 && check == PH2_CK_NONCE_NP && product != PRODUCT_IKEGM_V1 && product != PRODUCT_IKEGM_V2 &&
        product != PRODUCT_IKEGM_V4) {
        return "PARSE-PH2-MSG2 -(%s): next payload of NONCE payload [%u],but expect ID payload[5]";
    }
    return s_checks[check].p_text[msg == 1 ? 0 : 1][1];
}

/* Reports a failed check and returns the result that ph2_walk_chain passes on. For example, a next
   type of 5 after the SA payload of message 2 logs both texts with [5], sets
   INFO_TYPE_INVALID_PAYLOAD_TYPE unless a parser has named its own notification, and returns
   PH2_RETRY. Any msg other than 1 is handled as message 2. */
static vkr_i32_t ph2_chain_fail(child_conn_t* p_child, ph2_work_t* p_work, vkr_u32_t msg, ph2_check_e check,
                                vkr_u32_t value)
{
    const vkr_i8_t* p_log = child_conn_log_string(p_child);
    const vkr_i8_t* p_chn = s_checks[check].p_text[msg == 1 ? 0 : 1][0];
    const vkr_i8_t* p_eng = ph2_chain_english(p_child, msg, check);
    ike_ecode_e code = msg == 1 ? IKE_E_PARSE_QUICK_MSG1_FAIL : IKE_E_PARSE_QUICK_MSG2_FAIL;
    if (p_chn != NULL && p_eng == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, p_chn, p_log);
    } else if (p_chn != NULL && check == PH2_CK_LAST_NP && msg != 1) {
        /* This English text has no place for the log string, only %u. Passing p_log first would
           print the pointer as the payload type. */
        ike_log(VKR_FALSE, 1, code, p_chn, p_log, value);
        ike_log(VKR_TRUE, 1, code, p_eng, value);
    } else if (p_chn != NULL) {
        ike_log(VKR_FALSE, 1, code, p_chn, p_log, value);
        ike_log(VKR_TRUE, 1, code, p_eng, p_log, value);
    }
    /* a parser's own NOTIFY goes first */
    p_work->notify = p_work->prx.pending_notify != 0 ? p_work->prx.pending_notify : s_checks[check].notify;
    return msg == 1 ? s_checks[check].rc_msg1 : s_checks[check].rc_msg2;
}

/* Payload length when it lies inside the plaintext, else 0. */
static vkr_u32_t ph2_payload_len(const ph2_work_t* p_work, const vkr_u8_t* p_pl)
{
    vkr_u32_t len = 0;
    /* A length of 0 stands for a refused payload, so callers need only compare the length and have
       no separate error to check. */
    return ike_payload_bounds(p_pl, p_work->rx_buf, p_work->rx_len, &len) == 0 ? len : 0;
}

/* Whether NAT-OA payloads follow IDcr: a transport mode behind a NAT, the
 * initiator's by its own offer, the responder's by the first proposal. */
static vkr_bool_t ph2_expect_nat_oa(const child_conn_t* p_child, const sa_payload_t* p_sa)
{
    /* The initiator's case: the mode it offered is already in the child. */
    vkr_u8_t mode = p_child->mode;
    if (p_child->direction == 1) {
        /* As responder the child's own mode is not used; the peer's first proposal decides. A list
           that is missing or empty gives mode 0. */
        vkr_list_t* p_props = proposal_substructures_to_child_proposals(p_sa->p_proposals);
        const child_proposal_t* p_first = p_props != NULL && vkr_list_begin(p_props) != NULL
                                              ? vkr_list_begin(p_props)->p_data
                                              : NULL;
        mode = p_first != NULL ? (vkr_u8_t)p_first->encap_mode : 0;
        /* p_first points into this list, so the mode has to be copied out before the list is
           deleted. */
        vkr_list_delete_ex(p_props, child_proposal_delete);
    }
    return ph2_nat_transport(p_child, mode);
}

/* Walks HASH, SA, NONCE, two ID payloads and, where expected, two NAT-OA payloads in the decrypted
   message. The first byte of a payload names the type of the next, so each step reads a payload,
   checks that byte and only then moves on. Lengths of 36, 60, 20, 12 and 12 put the SA at 36, the
   NONCE at 96 and the IDs at 116 and 128 behind the header, with the end at 140. The pointers
   stored in p_chain refer to rx_buf and hold only while it is unchanged. */
vkr_i32_t ph2_walk_chain(child_conn_t* p_child, ph2_work_t* p_work, vkr_u32_t msg, ph2_chain_t* p_chain)
{
    const vkr_u8_t* p = p_work->rx_buf + IKE_HDR_LEN;
    const vkr_u8_t* p_id;
    vkr_u32_t len;
    vkr_i32_t n;
    /* Zeroed first, so that after an early failure the caller finds null for whatever was not
       reached. */
    memset(p_chain, 0, sizeof(*p_chain));
    /* The comparison also catches the 0 that ph2_payload_len returns for a payload reaching
       outside the plaintext. */
    if ((p_chain->hash_len = ph2_payload_len(p_work, p)) < IKE_GEN_HDR_LEN) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_HASH, 0);
    }
    p_chain->p_hash = p;
    if (p[0] != IKE_NP_SA) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_HASH_NP, p[0]);
    }
    p += p_chain->hash_len;
    /* the SA parser is bounded by what follows the HASH payload */
    len = ph2_payload_len(p_work, p);
    /* From here on p_chain holds the parsed SA. Later failures return without freeing it, so
       releasing it is left to the caller on those paths too. */
    if (len == 0 || (p_chain->p_sa_payload = parse_sa_payload(p, (vkr_i32_t)(p_work->rx_buf + p_work->rx_len - p))) == NULL) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_SA_READ, 0);
    }
    p_chain->p_sa = p;
    p_chain->sa_len = len;
    if (p[0] != IKE_NP_NONCE) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_SA_NP, p[0]);
    }
    p += len;
    if ((n = parse_nonce_ph2(p, &p_work->prx)) < 0) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_NONCE_READ, 0);
    }
    p_chain->p_nonce = p;
    /* n is also the step to the next payload, so this length covers the NONCE payload with its
       header. */
    p_chain->nonce_len = (vkr_u32_t)n;
    if (p[0] != IKE_NP_ID) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_NONCE_NP, p[0]);
    }
    p += n;
    /* Everything from the first ID onward is kept as one block. SA, NONCE and this rest are the
       same three pieces that ph2_close_12 hashes when it builds a message. */
    p_chain->p_rest = p;
    if ((n = parse_id_ph2(p, &p_work->prx, 0)) < 0) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_ID_READ, 0);
    }
    if (p[0] != IKE_NP_ID) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_ID_NP, p[0]);
    }
    p += n;
    /* Keeps the second ID, because p moves past it before its next-payload byte can be judged: the
       right value depends on whether NAT-OA payloads are due. */
    p_id = p;
    if ((n = parse_id_ph2(p, &p_work->prx, 1)) < 0) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_ID_READ, 0);
    }
    p += n;
    /* When none are due, a NAT-OA after the second ID is not skipped but fails the final check
       below, which wants IKE_NP_NONE. */
    if (ph2_expect_nat_oa(p_child, p_chain->p_sa_payload)) {
        if (p_id[0] != IKE_NP_NAT_OA) {
            return ph2_chain_fail(p_child, p_work, msg, PH2_CK_NATOA_MISSING, 0);
        }
        if ((n = parse_nat_oa_ph2(p, &p_work->prx, VKR_TRUE)) < 0) {
            return ph2_chain_fail(p_child, p_work, msg, PH2_CK_NATOA_READ, 0);
        }
        if (p[0] != IKE_NP_NAT_OA) {
            return ph2_chain_fail(p_child, p_work, msg, PH2_CK_NATOA_NP, 0);
        }
        p += n;
        if ((n = parse_nat_oa_ph2(p, &p_work->prx, VKR_FALSE)) < 0) {
            return ph2_chain_fail(p_child, p_work, msg, PH2_CK_NATOA_READ, 0);
        }
        /* The second NAT-OA is now the last payload, so the final check reads its next-payload
           byte instead of the ID's. */
        p_id = p;
        p += n;
    }
    if (p_id[0] != IKE_NP_NONE) {
        return ph2_chain_fail(p_child, p_work, msg, PH2_CK_LAST_NP, p_id[0]);
    }
    /* Measured to the end of the last payload, so bytes behind it, such as padding, are not
       counted. In the example above this is 140 - 116 = 24. */
    p_chain->rest_len = (vkr_u32_t)(p - p_chain->p_rest);
    return PH2_OK;
}

/* Fills the record that SA code takes from a child and its phase 1. p_child->ph1 must be set, as
   it is read without a check. The configuration pointer is borrowed, so the record must not
   outlive it. */
void ph2_sa_record(const child_conn_t* p_child, struct ike_ph2_sa_st* p_sa)
{
    memset(p_sa, 0, sizeof(*p_sa));
    p_sa->p_log = child_conn_log_string((child_conn_t*)p_child);
    p_sa->p_cfg = p_child->p_child_cfg;
    p_sa->version = (vkr_i32_t)p_child->ph1->version;
    p_sa->product_ver = p_child->ph1->product_ver;
    p_sa->nat_detected_flag = p_child->nat_detected_flag;
}

/* Completes message 1 or 2 after the caller has written the SA payload at sa_at and kept p_room in
   front of it for the HASH. It appends the NONCE and the IDs, hashes these pieces, fills in the
   HASH payload and seals the image. p_w has to write into p_work->tx_buf, because its positions
   are used as offsets there. */
vkr_i32_t ph2_close_12(child_conn_t* p_child, ph2_work_t* p_work, ike_wbuf_t* p_w, vkr_u8_t* p_room, vkr_u32_t sa_at,
                       vkr_u32_t which, const vkr_u8_t* p_nonce)
{
    vkr_u8_t hash[IKE_PH1_KEY_MAX];
    /* Taken before install_nonce moves the position, it marks both the end of the SA and the start
       of the NONCE. */
    vkr_u32_t nonce_at = p_w->pos;
    vkr_u32_t rest_at;
    vkr_i32_t n;
    if (install_nonce(p_w, IKE_NP_ID, p_nonce, PH2_NONCE_LEN) < 0) {
        return PH2_RETRY;
    }
    rest_at = p_w->pos;
    /* The left side of || runs first, so p_w->pos in the hash arguments already includes the IDs.
       With sa_at 64, nonce_at 124, rest_at 144 and a final position of 168, the hash covers 60, 20
       and 24 bytes. */
    if (ph2_put_ids(p_child, p_w) != 0 ||
        ph2_hash_12(p_child, which, p_work->tx_buf + sa_at, nonce_at - sa_at, p_work->tx_buf + nonce_at,
                    rest_at - nonce_at, p_work->tx_buf + rest_at, p_w->pos - rest_at, hash) < 0) {
        return PH2_RETRY;
    }
    /* The HASH can be written only now, since it depends on all that follows it, and it must be in
       place before sealing because it travels inside the encrypted part. */
    ph2_put_hash(p_room, IKE_NP_SA, hash, ph2_hash_len(p_child));
    if ((n = ph2_seal_image(p_child, p_work->tx_buf, p_w->pos, which)) < 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "PH2-MSG%u-(%s): install ph2 msg%u pkg sym enc failed", which,
                  child_conn_log_string(p_child), which);
        return PH2_RETRY;
    }
    /* The sealed length replaces the plain one, as encryption may lengthen the message. On the
       failure paths above tx_len keeps its earlier value. */
    p_work->tx_len = (vkr_u32_t)n;
    return PH2_OK;
}

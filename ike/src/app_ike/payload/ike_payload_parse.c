/*
 * Checks received ISAKMP payloads of both phases and copies their contents into the phase-1 or
 * phase-2 state. Apart from parse_hash, the parsers first run ike_payload_bounds, directly or
 * through common_checks, so the declared length is known to fit the message before the body is
 * used. Success returns that declared length, header included, and failure returns -1. For the
 * phase-1 ID, nonce and symmetric key payloads, p_pl supplies only the framing; the content is
 * read from alg_buf, which must be filled before the call.
 */
#include "app_ike/payload/ike_payload.h"

#include "app_ike/crypto/cert/certificate.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

/* Finds the payload's offset in the message and compares its declared length with the bytes left.
   p_len must not be NULL, since it is written first: it stays 0 while no length could be read, but
   keeps the declared value when that value is rejected, so callers can trace it. With msg_len 100,
   a payload at offset 90 declaring 12 fails because 12 > 10, and *p_len is 12. */
vkr_i32_t ike_payload_bounds(const vkr_u8_t* p_pl, const vkr_u8_t* p_msg, vkr_u32_t msg_len, vkr_u32_t* p_len)
{
    vkr_u32_t off;
    vkr_u32_t len;
    *p_len = 0;
    if (p_pl == NULL || p_msg == NULL || p_pl < p_msg) {
        return -1;
    }
    /* The order matters: p_pl >= p_msg was tested above, so the difference is not negative, and
       comparing off with msg_len first keeps msg_len - off from wrapping. */
    off = (vkr_u32_t)(p_pl - p_msg);
    /* The header itself must be inside before its length is read. */
    if (off > msg_len || msg_len - off < IKE_GEN_HDR_LEN) {
        return -1;
    }
    len = ike_get16(p_pl + 2);
    *p_len = len;
    return (len < IKE_GEN_HDR_LEN || len > msg_len - off) ? -1 : 0;
}

/* The common checks; a failed one is traced with `p_end_fmt` or `p_rev_fmt`
 * and dumped under `p_dump` (when given). */
static vkr_i32_t common_checks(const vkr_u8_t* p_pl, const vkr_u8_t* p_msg, vkr_u32_t msg_len, const vkr_i8_t* p_log,
                               const vkr_i8_t* p_end_fmt, const vkr_i8_t* p_rev_fmt, const vkr_i8_t* p_dump,
                               vkr_u32_t* p_len)
{
    vkr_u32_t avail = 0;
    if (ike_payload_bounds(p_pl, p_msg, msg_len, p_len) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, p_end_fmt, p_log, *p_len, msg_len);
        /* The declared length has just been rejected, so the dump runs from the payload start to
           the end of the message instead. The pointer tests are repeated because bounds also fails
           for NULL or misplaced pointers. */
        if (p_dump != NULL && p_pl != NULL && p_msg != NULL && p_pl >= p_msg &&
            (vkr_u32_t)(p_pl - p_msg) <= msg_len) {
            avail = msg_len - (vkr_u32_t)(p_pl - p_msg);
            IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, avail, p_dump, p_log);
        }
        return -1;
    }
    if (p_pl[1] != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, p_rev_fmt, p_log, (vkr_u32_t)p_pl[1]);
        if (p_dump != NULL) {
            IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, *p_len, p_dump, p_log);
        }
        return -1;
    }
    return 0;
}

/* Dereferences and evaluates p_ph1 several times, so callers test it for NULL first and pass an
   expression without side effects. */
#define PH1_CHECKS(p_pl, p_ph1, end_fmt, rev_fmt, dump, p_len)                                              \
    common_checks((p_pl), (p_ph1)->rx_buf, (p_ph1)->rx_len, ike_ph1_log(p_ph1), (end_fmt), (rev_fmt), (dump), \
                  (p_len))

static const vkr_i8_t* ph2_log(const ike_ph2_rx_t* p_ph2)
{
    return p_ph2->p_log != NULL ? p_ph2->p_log : "";
}

/* Validates the framing at p_pl, then the four leading bytes of the ID body in alg_buf: type,
   protocol and a two-byte port. Only a DER distinguished name with protocol 0 and port 0 is
   accepted. The return value is the length from p_pl, not alg_buf_len. */
vkr_i32_t parse_id_ph1(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1)
{
    static const vkr_i8_t* const dump = "解析阶段一 ID载荷-(%s)：载荷内容:";
    vkr_u32_t len;
    vchar_t copy;
    const vkr_u8_t* p_body;
    if (p_ph1 == NULL ||
        PH1_CHECKS(p_pl, p_ph1, "解析阶段一 ID载荷失败-(%s): 载荷长度[%u]有误,消息长度[%u]",
                   "解析阶段一 ID载荷失败-(%s): 保留字段是[%u],应该是[0]", dump, &len) != 0) {
        return -1;
    }
    p_body = p_ph1->alg_buf;
    /* The length test comes first so that the type, protocol and port bytes are present before
       they are read. */
    if (p_ph1->alg_buf_len < 4 || p_body[0] != ID_DER_ASN1_DN) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一 ID载荷失败-(%s): 标识类型是[%u],应该是[9]", ike_ph1_log(p_ph1),
                  p_ph1->alg_buf_len > 0 ? (vkr_u32_t)p_body[0] : 0u);
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, ike_ph1_log(p_ph1));
        return -1;
    }
    if (p_body[1] != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一 ID载荷失败-(%s): 协议ID是[%u],应该是[0]", ike_ph1_log(p_ph1),
                  (vkr_u32_t)p_body[1]);
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, ike_ph1_log(p_ph1));
        return -1;
    }
    if (ike_get16(p_body + 2) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一 ID载荷失败-(%s): ID载荷端口号是[%u],应该是[0]",
                  ike_ph1_log(p_ph1), (vkr_u32_t)ike_get16(p_body + 2));
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, ike_ph1_log(p_ph1));
        return -1;
    }
    /* The pointer is cleared right after the delete, so a failure below leaves no identity rather
       than a dangling one. */
    identification_delete(p_ph1->p_id_rm);
    p_ph1->p_id_rm = NULL;
    copy = vchar_new_data(p_body, p_ph1->alg_buf_len);
    if (copy.p_data == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, " 解析阶段一ID载荷失败-(%s): 解析ID载荷时内存分配失败", ike_ph1_log(p_ph1));
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, ike_ph1_log(p_ph1));
        return -1;
    }
    /* The copy still includes the four type, protocol and port bytes. It is released here only
       when creation fails. */
    p_ph1->p_id_rm = identification_new_from_encoding(ID_DER_ASN1_DN, copy);
    if (p_ph1->p_id_rm == NULL) {
        vchar_delete(&copy);
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一 ID载荷失败-(%s): 解析ID载荷时创建身份标识失败",
                  ike_ph1_log(p_ph1));
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, ike_ph1_log(p_ph1));
        return -1;
    }
    return (vkr_i32_t)len;
}

/* Stores a peer certificate whose encoding byte must equal expected. IKE_CERT_ENC_SIGN selects the
   signing slot; other values select the encryption slot. For IKE_CERT_ENC_ENCR the raw certificate
   bytes are kept in enc_crt as well. */
vkr_i32_t parse_cert(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1, vkr_u8_t expected)
{
    static const vkr_i8_t* const dump = "解析阶段一证书载荷-(%s): 证书载荷内容:";
    vkr_u32_t len;
    X509* p_cert;
    if (p_ph1 == NULL) {
        return -1;
    }
    if (PH1_CHECKS(p_pl, p_ph1, "解析阶段一证书载荷失败-(%s):载荷长度[%u]有误,消息长度[%u]",
                   "解析阶段一证书载荷失败-(%s):保留字段是[%u],应该是[0]", dump, &len) != 0) {
        /* common_checks gives the same -1 for a bad length and a nonzero reserved byte. Running
           the bounds check again tells them apart, since only a bad length sets the notify code. */
        if (p_pl != NULL && ike_payload_bounds(p_pl, p_ph1->rx_buf, p_ph1->rx_len, &len) != 0) {
            p_ph1->pending_notify = INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS;
        }
        return -1;
    }
    /* The encoding byte must be inside the payload. */
    if (len < 6 || p_pl[4] != expected) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一证书载荷失败-(%s):证书编码是[%d],应该是[%d]",
                  ike_ph1_log(p_ph1), len > 4 ? (vkr_i32_t)p_pl[4] : -1, (vkr_i32_t)expected);
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, ike_ph1_log(p_ph1));
        p_ph1->pending_notify = INFO_TYPE_INVALID_CERT_ENCODING;
        return -1;
    }
    if (expected == IKE_CERT_ENC_ENCR) {
        vchar_t copy = vchar_new_data(p_pl + 5, len - 5);
        if (copy.p_data == NULL) {
            return -1;
        }
        vchar_delete(&p_ph1->enc_crt);
        p_ph1->enc_crt = copy;
    }
    /* The new certificate is parsed before the old one is deleted, so a blob that does not parse
       leaves the stored certificate object in place. */
    p_cert = crypto_cert_new_from_blob(p_pl + 5, (vkr_i32_t)(len - 5));
    if (p_cert == NULL) {
        return -1;
    }
    if (expected == IKE_CERT_ENC_SIGN) {
        crypto_cert_delete(p_ph1->p_remote_sign_cert);
        p_ph1->p_remote_sign_cert = p_cert;
    } else {
        crypto_cert_delete(p_ph1->p_remote_encr_cert);
        p_ph1->p_remote_encr_cert = p_cert;
    }
    return (vkr_i32_t)len;
}

/* Compares the payload body with a digest supplied by the caller. No message buffer is passed in,
   so the caller must already have established that the payload lies inside the received data. */
vkr_i32_t parse_hash(const vkr_u8_t* p_pl, const vkr_u8_t* p_expected, vkr_u32_t expected_len)
{
    vkr_u32_t len;
    if (p_pl == NULL || p_expected == NULL || p_pl[1] != 0) {
        return -1;
    }
    len = ike_get16(p_pl + 2);
    /* The header test precedes the subtraction, which would otherwise wrap, and memcmp runs only
       on equal lengths. With expected_len 32 the declared length must be 36. */
    if (len < IKE_GEN_HDR_LEN || len - IKE_GEN_HDR_LEN != expected_len ||
        memcmp(p_pl + IKE_GEN_HDR_LEN, p_expected, expected_len) != 0) {
        return -1;
    }
    return (vkr_i32_t)len;
}

/* Checks framing only. The signature bytes are neither copied nor verified here, so success says
   nothing about the signature itself. */
vkr_i32_t parse_sig(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1)
{
    vkr_u32_t len;
    if (p_ph1 == NULL ||
        PH1_CHECKS(p_pl, p_ph1, "解析阶段一签名载荷失败-(%s):载荷长度[%u]有误,消息长度[%u]",
                   "解析阶段一签名载荷失败-(%s): 留字段是[%u]，应该是[0]", "解析阶段一 签名载荷-(%s): 签名载荷内容:",
                   &len) != 0) {
        return -1;
    }
    return (vkr_i32_t)len;
}

/* A copy of the decrypted body becomes the peer's value of the pair. */
static vkr_i32_t take_peer_value(ike_ph1_t* p_ph1, vchar_t* p_if_initiator, vchar_t* p_if_responder, vkr_u32_t len)
{
    vchar_t* p_dst;
    vchar_t copy;
    /* The first destination is used when this side is the initiator, which is why callers pass the
       responder's field first. A role other than 0 or 1 is rejected. */
    if (p_ph1->is_initiator == 1) {
        p_dst = p_if_initiator;
    } else if (p_ph1->is_initiator == 0) {
        p_dst = p_if_responder;
    } else {
        return -1;
    }
    if (p_ph1->alg_buf_len > sizeof(p_ph1->alg_buf)) {
        return -1;
    }
    /* A NULL copy is an error only if there were bytes to copy, so an empty body is accepted. The
       old value is deleted after the copy succeeds and therefore survives a failed allocation. */
    copy = vchar_new_data(p_ph1->alg_buf, p_ph1->alg_buf_len);
    if (copy.p_data == NULL && p_ph1->alg_buf_len > 0) {
        return -1;
    }
    vchar_delete(p_dst);
    *p_dst = copy;
    return (vkr_i32_t)len;
}

/* Uses p_pl for framing and for the returned length; take_peer_value fetches the nonce from
   alg_buf. */
vkr_i32_t parse_nonce_ph1(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1)
{
    vkr_u32_t len;
    if (p_ph1 == NULL ||
        PH1_CHECKS(p_pl, p_ph1, "解析阶段一 NONCE载荷-(%s): 载荷长度[%u]有误,消息长度[%u]",
                   "解析阶段一 NONCE载荷-(%s): 保留字段是[%u],应该是[0]", "解析阶段一 NONCE载荷-(%s): 载荷内容:",
                   &len) != 0) {
        return -1;
    }
    return take_peer_value(p_ph1, &p_ph1->vnonce_r, &p_ph1->vnonce_i, len);
}

/* Works like parse_nonce_ph1, but fills the vsk pair. */
vkr_i32_t parse_sk(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1)
{
    vkr_u32_t len;
    if (p_ph1 == NULL ||
        PH1_CHECKS(p_pl, p_ph1, "解析阶段一 对称密钥载荷错误-(%s):载荷长度[%u]有误,消息长度[%u]",
                   "解析阶段一 对称密钥载荷错误-(%s):保留字段是[%u],应该是[0]", "解析阶段一 对称密钥载荷-(%s):载荷内容:",
                   &len) != 0) {
        return -1;
    }
    return take_peer_value(p_ph1, &p_ph1->vsk_r, &p_ph1->vsk_i, len);
}

/* Reads the body straight from the message, unlike parse_id_ph1. The ID type fixes the minimum
   length, and bytes beyond it are ignored. which == 1 fills idr, any other value fills idi. */
vkr_i32_t parse_id_ph2(const vkr_u8_t* p_pl, ike_ph2_rx_t* p_ph2, vkr_u8_t which)
{
    vkr_u32_t len;
    vkr_u32_t need;
    vkr_u32_t addr_len = 0;
    ph2_id_t* p_id;
    if (p_ph2 == NULL) {
        return -1;
    }
    if (ike_payload_bounds(p_pl, p_ph2->rx_buf, p_ph2->rx_len, &len) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段二 ID载荷失败-(%s):ID载荷长度[%u]有误,消息长度[%u]", ph2_log(p_ph2),
                  len, p_ph2->rx_len);
        p_ph2->pending_notify = INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS;
        return -1;
    }
    if (p_pl[1] != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段二 ID载荷失败-(%s): ID载荷保留字段是[%u],应该是[0]",
                  ph2_log(p_ph2), (vkr_u32_t)p_pl[1]);
        return -1;
    }
    /* Too short to hold the type and port fields, so the type is not read; need = 8 leads to the
       common length error below. */
    if (len < 8) {
        need = 8;
    } else {
        /* need is 8 bytes of header and ID fields plus the addresses: 8 + 4 = 12 for an IPv4 host,
           8 + 4 + 4 = 16 for an IPv4 subnet, 24 and 40 for the IPv6 forms. */
        switch (p_pl[4]) {
        case 1:
            addr_len = 4, need = 12;
            break;
        case 4:
            addr_len = 4, need = 16;
            break;
        case 5:
            addr_len = 16, need = 24;
            break;
        case 6:
            addr_len = 16, need = 40;
            break;
        default:
            IKE_TRACE(MODULE_CTX, LEVEL_ERROR,
                      "解析阶段二 ID载荷失败-(%s): ID载荷标识类型[%u]不支持,只支持IPV4[1]/IPV4_SUBNET[4]", ph2_log(p_ph2),
                      (vkr_u32_t)p_pl[4]);
            p_ph2->pending_notify = INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED;
            return -1;
        }
    }
    /* A payload shorter than its type needs would be read past its end. */
    if (len < need) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段二 ID载荷失败-(%s): ID载荷长度[%u]小于标识类型所需长度[%u]",
                  ph2_log(p_ph2), len, need);
        p_ph2->pending_notify = INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS;
        return -1;
    }
    p_id = which == 1 ? &p_ph2->idr : &p_ph2->idi;
    p_id->type = p_pl[4];
    p_id->protocol = p_pl[5];
    /* The port is copied byte for byte, so it stays in network order. */
    memcpy(&p_id->port, p_pl + 6, 2);
    memcpy(p_id->ip, p_pl + 8, addr_len);
    /* Only the subnet types have these sizes. Their mask follows the address, at offset 12 for
       IPv4 and 24 for IPv6; for host types netmask keeps its earlier content. */
    if (need == 16 || need == 40) {
        memcpy(p_id->netmask, p_pl + 8 + addr_len, addr_len);
    }
    return (vkr_i32_t)len;
}

/* Stores one original address. With direction 0 the first payload goes to natoa_src and the second
   to natoa_dst; with another direction the two are swapped. */
vkr_i32_t parse_nat_oa_ph2(const vkr_u8_t* p_pl, ike_ph2_rx_t* p_ph2, vkr_bool_t first)
{
    static const vkr_i8_t* const dump = "解析阶段一 NAT-OA载荷-(%s)：载荷内容:";
    vkr_u32_t len;
    vkr_u32_t need;
    host_t* p_dst;
    vkr_u16_t family;
    if (p_ph2 == NULL) {
        return -1;
    }
    if (common_checks(p_pl, p_ph2->rx_buf, p_ph2->rx_len, ph2_log(p_ph2),
                      "解析阶段二 NAT-OA载荷失败-(%s):载荷长度[%u]有误,消息长度[%u]",
                      "解析阶段二 NAT-OA载荷失败-(%s):载荷保留字段是[%u],应该是[0]", dump, &len) != 0) {
        if (p_pl != NULL && ike_payload_bounds(p_pl, p_ph2->rx_buf, p_ph2->rx_len, &len) != 0) {
            p_ph2->pending_notify = INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS;
        }
        return -1;
    }
    if (len >= 5 && p_pl[4] == 1) {
        family = AF_INET, need = 12;
    } else if (len >= 5 && p_pl[4] == 5) {
        family = AF_INET6, need = 24;
    } else {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR,
                  "解析阶段二 NAT-OA载荷失败-(%s):ID类型是[%u],只支持IKE_MSG_ID_IPv4[1]/IKE_MSG_ID_IPv6[5]",
                  ph2_log(p_ph2), len >= 5 ? (vkr_u32_t)p_pl[4] : 0u);
        return -1;
    }
    if (len < need) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段二 NAT-OA载荷失败-(%s):载荷长度[%u]小于地址类型所需长度[%u]",
                  ph2_log(p_ph2), len, need);
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, ph2_log(p_ph2));
        p_ph2->pending_notify = INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS;
        return -1;
    }
    /* natoa_src always describes this side, natoa_dst the peer. */
    p_dst = ((p_ph2->direction == 0) == (first != 0)) ? &p_ph2->natoa_src : &p_ph2->natoa_dst;
    /* Clearing the whole structure removes what an earlier, possibly longer, address left behind. */
    memset(p_dst, 0, sizeof(*p_dst));
    host_set_address(p_dst, p_pl + 8, family);
    return (vkr_i32_t)len;
}

/* Copies the nonce from the message itself, not from alg_buf. Direction 0 stores it as vnonce_r
   and 1 as vnonce_i; other values fail. The old nonce is replaced only after the copy succeeds. */
vkr_i32_t parse_nonce_ph2(const vkr_u8_t* p_pl, ike_ph2_rx_t* p_ph2)
{
    vkr_u32_t len;
    vchar_t* p_dst;
    vchar_t copy;
    if (p_ph2 == NULL ||
        common_checks(p_pl, p_ph2->rx_buf, p_ph2->rx_len, ph2_log(p_ph2),
                      "解析阶段二 NONCE载荷错误-(%s): 载荷长度[%u]有误,消息长度[%u]",
                      "解析阶段二 NONCE载荷错误-(%s): 保留字段是[%u],应该是[0]", "解析阶段二 NONCE载荷-(%s): 载荷内容:",
                      &len) != 0) {
        return -1;
    }
    if (p_ph2->direction == 0) {
        p_dst = &p_ph2->vnonce_r;
    } else if (p_ph2->direction == 1) {
        p_dst = &p_ph2->vnonce_i;
    } else {
        return -1;
    }
    copy = vchar_new_data(p_pl + IKE_GEN_HDR_LEN, len - IKE_GEN_HDR_LEN);
    if (copy.p_data == NULL && len > IKE_GEN_HDR_LEN) {
        return -1;
    }
    vchar_delete(p_dst);
    *p_dst = copy;
    return (vkr_i32_t)len;
}

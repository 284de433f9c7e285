/*
 * Writes the SA payloads of both phases as nested structures: an SA header, one or two proposals,
 * and their transforms. Headers are reserved first with a provisional length, the content is
 * appended, and close_len then fills in the real length. Header pointers are held across later
 * reservations, so the write buffer must not move meanwhile. The phase-2 builders also draw new
 * inbound SPIs, and the offer records its parameters in the phase-2 state. A failure returns -1
 * and can leave a partial payload in the buffer.
 */
#include "app_ike/payload/sa_build.h"

#include "app_ike/config/ike_cfg.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/payload/sa_payload.h"
#include "trace/ike_debug.h"

#include <string.h>

/* Four bytes of generic header, four of DOI and four of situation. */
#define SA_HDR_LEN 12
#define PROP_HDR_LEN 8
#define TRAN_HDR_LEN 8
#define ATTR_BASIC_LEN 4
#define ATTR_VAR32_LEN 8
#define PH1_AUTH_DIGITAL_ENVELOPE 10
#define PH1_ASYM_SM2 2
#define PH1_GROUP_GM 2
#define LIFE_TYPE_SECONDS 1
#define LIFE_TYPE_KILOBYTES 2
#define KEY_IKE 1
#define PROTO_ID_AH 2
#define PROTO_ID_ESP 3

/* Attribute writers over a reserved region; each returns the bytes written. */
static vkr_u32_t put_basic(vkr_u8_t* p, vkr_u16_t type, vkr_u16_t value)
{
    /* The top bit marks an attribute whose value sits in the two bytes after the type, without a
       length field; type 1 is written as 0x8001. */
    ike_put16(p, (vkr_u16_t)(type | 0x8000));
    ike_put16(p + 2, value);
    return ATTR_BASIC_LEN;
}

static vkr_u32_t put_var32(vkr_u8_t* p, vkr_u16_t type, vkr_u32_t value)
{
    /* With the top bit clear, the second field is a length, here 4, and the value follows it. */
    ike_put16(p, type);
    ike_put16(p + 2, 4);
    ike_put32(p + 4, value);
    return ATTR_VAR32_LEN;
}

/* Reserves and starts a header with next payload and length. Zeroing the region sets the reserved
   bytes and all fields the callers do not fill, such as the proposal number. For transforms len is
   already final. */
static vkr_u8_t* sub_hdr(ike_wbuf_t* p_w, vkr_u32_t len, vkr_u8_t np)
{
    vkr_u8_t* p = ike_wbuf_reserve(p_w, len);
    if (p != NULL) {
        memset(p, 0, len);
        p[0] = np;
        ike_put16(p + 2, (vkr_u16_t)len);
    }
    return p;
}

static vkr_u8_t* sa_hdr(ike_wbuf_t* p_w, vkr_u8_t np)
{
    vkr_u8_t* p = sub_hdr(p_w, SA_HDR_LEN, np);
    if (p != NULL) {
        ike_put32(p + 4, IKE_DOI_IPSEC);
        ike_put32(p + 8, IKE_SIT_IDENTITY_ONLY);
    }
    return p;
}

/* Sets a header's length to everything written since it. */
static vkr_i32_t close_len(const ike_wbuf_t* p_w, vkr_u8_t* p_hdr)
{
    /* Measures from the header to the write position, so call it only once all nested content is
       written: a header at 28 with the position at 100 gets 72. The length field has 16 bits,
       hence the limit. */
    vkr_u32_t len = (vkr_u32_t)(p_w->p_buf + p_w->pos - p_hdr);
    if (len > 0xFFFF) {
        return -1;
    }
    ike_put16(p_hdr + 2, (vkr_u16_t)len);
    return (vkr_i32_t)len;
}

/* The SPI size stays 0 from the zeroed header. count must equal the number of transforms the
   caller appends. */
static vkr_u8_t* ph1_prop(ike_wbuf_t* p_w, vkr_u8_t count)
{
    vkr_u8_t* p = sub_hdr(p_w, PROP_HDR_LEN, IKE_NP_NONE);
    if (p != NULL) {
        p[5] = IKE_PROTO_ISAKMP;
        p[7] = count;
    }
    return p;
}

/* One phase-1 transform; the group goes before the life type in an offer
 * and between life type and duration in an echo (GMv1 and GMv4 only). */
static vkr_i32_t ph1_tran(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u8_t number, vkr_i32_t product_ver, vkr_i32_t encr,
                          vkr_i32_t asym, vkr_i32_t hash, vkr_u32_t life, vkr_bool_t echo)
{
    vkr_bool_t group = product_ver == PRODUCT_IKEGM_V1 || product_ver == PRODUCT_IKEGM_V4;
    /* The five basic attributes are cipher, asymmetric method, hash, authentication and life type.
       That makes 8 + 20 + 8 = 36 bytes, or 40 with the group, and the writes below must fill
       exactly this size. */
    vkr_u32_t len = TRAN_HDR_LEN + 5 * ATTR_BASIC_LEN + ATTR_VAR32_LEN + (group ? ATTR_BASIC_LEN : 0);
    vkr_u8_t* p = sub_hdr(p_w, len, np);
    vkr_u32_t at = TRAN_HDR_LEN;
    if (p == NULL) {
        return -1;
    }
    p[4] = number;
    p[5] = KEY_IKE;
    at += put_basic(p + at, TATTR_PH1_ENCR_ALG, (vkr_u16_t)encr);
    at += put_basic(p + at, TATTR_PH1_ASYM_METHOD, (vkr_u16_t)asym);
    at += put_basic(p + at, TATTR_PH1_HASH_ALG, (vkr_u16_t)hash);
    at += put_basic(p + at, TATTR_PH1_AUTH_METHOD, PH1_AUTH_DIGITAL_ENVELOPE);
    if (group && !echo) {
        at += put_basic(p + at, TATTR_PH1_GROUP, PH1_GROUP_GM);
    }
    at += put_basic(p + at, TATTR_PH1_LIFE_TYPE, LIFE_TYPE_SECONDS);
    if (group && echo) {
        at += put_basic(p + at, TATTR_PH1_GROUP, PH1_GROUP_GM);
    }
    put_var32(p + at, TATTR_PH1_LIFE_DURATION, life);
    return (vkr_i32_t)len;
}

/* Offers each configured proposal set as one transform inside a single proposal. Two sets without
   the group attribute give 12 + 8 + 2 * 36 = 92 bytes. */
vkr_i32_t install_sa_msg1_ph1(ike_wbuf_t* p_w, vkr_u8_t np, const ike_ph1_t* p_ph1)
{
    const ike_cfg_t* p_cfg = p_ph1 != NULL ? p_ph1->p_ike_cfg : NULL;
    vkr_u8_t* p_sa;
    vkr_u8_t* p_prop;
    vkr_u32_t cnt;
    /* The upper limit keeps the loop inside ike_prop_set; a proposal without transforms is
       refused. */
    if (p_cfg == NULL || (cnt = p_cfg->ike_prop_set_cnt) == 0 || cnt > IKE_CFG_PROP_MAX) {
        return -1;
    }
    if ((p_sa = sa_hdr(p_w, np)) == NULL || (p_prop = ph1_prop(p_w, (vkr_u8_t)cnt)) == NULL) {
        return -1;
    }
    for (vkr_u32_t i = 0; i < cnt; i++) {
        const ike_prop_set_t* p_set = &p_cfg->ike_prop_set[i];
        /* Transforms are chained through their next field and the last one carries IKE_NP_NONE.
           Three sets are numbered 0, 1 and 2. */
        if (ph1_tran(p_w, i + 1 < cnt ? IKE_NP_TRANSFORM : IKE_NP_NONE, (vkr_u8_t)i, p_ph1->product_ver,
                     ike_cfg_get_propset_enc(p_set, p_ph1->version, p_ph1->product_ver), p_ph1->asym_alg,
                     ike_cfg_get_propset_auth(p_set, p_ph1->version, p_ph1->product_ver), p_set->lifetime,
                     VKR_FALSE) < 0) {
            return -1;
        }
    }
    if (close_len(p_w, p_prop) < 0) {
        return -1;
    }
    return close_len(p_w, p_sa);
}

/* Answers with a single transform built from the algorithms and lifetime in the phase-1 state, so
   these must be settled before the call. The header names IKE_NP_CERT as next, so a certificate
   payload has to follow. */
vkr_i32_t install_sa_msg2_ph1(ike_wbuf_t* p_w, const ike_ph1_t* p_ph1)
{
    vkr_u8_t* p_sa;
    vkr_u8_t* p_prop;
    if (p_ph1 == NULL || (p_sa = sa_hdr(p_w, IKE_NP_CERT)) == NULL || (p_prop = ph1_prop(p_w, 1)) == NULL) {
        return -1;
    }
    if (ph1_tran(p_w, IKE_NP_NONE, 0, p_ph1->product_ver, p_ph1->sym_alg, PH1_ASYM_SM2, p_ph1->hash_alg,
                 p_ph1->life_time, VKR_TRUE) < 0 ||
        close_len(p_w, p_prop) < 0) {
        return -1;
    }
    return close_len(p_w, p_sa);
}

/* Behind a NAT the mode becomes its NAT counterpart; a configured mode other than tunnel then maps
   to ENC_MODE_NAT_TRANS. */
static vkr_u8_t ph2_mode(const ike_ph2_sa_t* p_ph2)
{
    if (p_ph2->nat_detected_flag) {
        return p_ph2->p_cfg->mode == ENC_MODE_TUNNEL ? ENC_MODE_NAT_TUNNEL : ENC_MODE_NAT_TRANS;
    }
    return (vkr_u8_t)p_ph2->p_cfg->mode;
}

/* One phase-2 transform. The kilobyte lifetime travels in kilobytes. */
static vkr_i32_t ph2_tran(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u8_t number, vkr_u8_t tran_id, vkr_u32_t life,
                          vkr_u32_t life_kb, vkr_u8_t mode, vkr_bool_t esp, vkr_i32_t auth)
{
    /* The base size is 8 + 4 + 8 + 4 = 24 bytes. A kilobyte lifetime adds 12 and ESP adds 4,
       giving 40 with both. The conditions must mirror those of the writes below. */
    vkr_u32_t len = TRAN_HDR_LEN + ATTR_BASIC_LEN + ATTR_VAR32_LEN + ATTR_BASIC_LEN;
    vkr_u32_t at = TRAN_HDR_LEN;
    vkr_u8_t* p;
    if (life_kb != 0) {
        len += ATTR_BASIC_LEN + ATTR_VAR32_LEN;
    }
    if (esp) {
        len += ATTR_BASIC_LEN;
    }
    if ((p = sub_hdr(p_w, len, np)) == NULL) {
        return -1;
    }
    p[4] = number;
    p[5] = tran_id;
    /* Each life type gives the unit of the duration that follows it, so the pairs must stay
       together and in this order. */
    at += put_basic(p + at, TATTR_PH2_SA_LIFE_TYPE, LIFE_TYPE_SECONDS);
    at += put_var32(p + at, TATTR_PH2_SA_LIFE_DURATION, life);
    if (life_kb != 0) {
        at += put_basic(p + at, TATTR_PH2_SA_LIFE_TYPE, LIFE_TYPE_KILOBYTES);
        at += put_var32(p + at, TATTR_PH2_SA_LIFE_DURATION, life_kb);
    }
    at += put_basic(p + at, TATTR_PH2_ENCAP_MODE, mode);
    if (esp) {
        put_basic(p + at, TATTR_PH2_AUTH_ALG, (vkr_u16_t)auth);
    }
    return (vkr_i32_t)len;
}

/* The four SPI bytes follow the eight-byte proposal header. A new random SPI is stored through
   p_spi and copied unchanged into the proposal, so state and message hold the same bytes. */
static vkr_u8_t* ph2_prop(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u8_t protocol, vkr_u8_t count, vkr_u32_t* p_spi)
{
    vkr_u8_t* p = sub_hdr(p_w, PROP_HDR_LEN + 4, np);
    if (p == NULL) {
        return NULL;
    }
    p[5] = protocol;
    p[6] = 4;
    p[7] = count;
    if (ike_random_get_unique(p_spi, 4) != 4) {
        return NULL;
    }
    memcpy(p + 8, p_spi, 4);
    return p;
}

/* Writes one ESP or AH proposal with a transform for each configured set, and sets the protocol's
   bit in proto_id. */
static vkr_i32_t install_prop_ph2(ike_wbuf_t* p_w, vkr_u8_t np, ike_ph2_sa_t* p_ph2, vkr_bool_t esp)
{
    const child_cfg_t* p_cfg = p_ph2->p_cfg;
    vkr_u32_t cnt = p_cfg->child_prop_set_cnt;
    vkr_u8_t* p_prop;
    if (cnt == 0 || cnt > CHILD_CFG_PROP_MAX) {
        return -1;
    }
    p_prop = ph2_prop(p_w, np, esp ? PROTO_ID_ESP : PROTO_ID_AH, (vkr_u8_t)cnt,
                      esp ? &p_ph2->esp_spi_in : &p_ph2->ah_spi_in);
    if (p_prop == NULL) {
        return -1;
    }
    p_ph2->proto_id |= esp ? PH2_PROTO_BIT_ESP : PH2_PROTO_BIT_AH;
    for (vkr_u32_t i = 0; i < cnt; i++) {
        const child_prop_set_t* p_set = &p_cfg->child_prop_set[i];
        vkr_i32_t ver = p_ph2->version;
        vkr_i32_t prod = p_ph2->product_ver;
        vkr_i32_t id = esp ? child_cfg_get_propset_esp_enc(p_set, ver, prod)
                           : child_cfg_get_propset_ah_auth(p_set, ver, prod);
        vkr_i32_t auth = child_cfg_get_propset_esp_auth(p_set, ver, prod);
        /* A limit of 1073741824 bytes is sent as 1048576. Anything below 1024 bytes becomes 0, and
           ph2_tran then leaves the kilobyte pair out. */
        vkr_u32_t life_kb = (vkr_u32_t)(p_set->lifebytes / 1024);
        vkr_u8_t mode = ph2_mode(p_ph2);
        if (ph2_tran(p_w, i + 1 < cnt ? IKE_NP_TRANSFORM : IKE_NP_NONE, (vkr_u8_t)i, (vkr_u8_t)id, p_set->lifetime,
                     life_kb, mode, esp, auth) < 0) {
            return -1;
        }
        /* These fields are overwritten on each pass, so after the loop they describe the last set.
           life_flow changes only for a set with a nonzero kilobyte limit. */
        if (esp) {
            p_ph2->sym_alg = id;
            p_ph2->hash_alg = auth;
        } else {
            p_ph2->hash_alg = id;
        }
        p_ph2->life_time = p_set->lifetime;
        if (life_kb != 0) {
            p_ph2->life_flow = life_kb;
        }
        p_ph2->mode = mode;
    }
    return close_len(p_w, p_prop);
}

/* Offers ESP alone or ESP followed by AH. Both proposals keep number 0 from the zeroed header, and
   in ISAKMP proposals with equal numbers are meant to be applied together. */
vkr_i32_t install_sa_msg1_ph2(ike_wbuf_t* p_w, vkr_u8_t np, ike_ph2_sa_t* p_ph2)
{
    vkr_u8_t* p_sa;
    ipsec_protocol_x_e proto;
    if (p_ph2 == NULL || p_ph2->p_cfg == NULL) {
        return -1;
    }
    proto = p_ph2->p_cfg->proto;
    if (proto != PROTO_X_ESP && proto != PROTO_X_AHESP) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "封装ph2 msg1 SA-(%s): 暂时不支持此协议ID[%u]",
                  p_ph2->p_log != NULL ? p_ph2->p_log : "", (vkr_u32_t)proto);
        return -1;
    }
    /* ESP names a further proposal as next only when AH follows, otherwise it ends the chain. */
    if ((p_sa = sa_hdr(p_w, np)) == NULL ||
        install_prop_ph2(p_w, proto == PROTO_X_AHESP ? IKE_NP_PROPOSAL : IKE_NP_NONE, p_ph2, VKR_TRUE) < 0) {
        return -1;
    }
    if (proto == PROTO_X_AHESP && install_prop_ph2(p_w, IKE_NP_NONE, p_ph2, VKR_FALSE) < 0) {
        return -1;
    }
    return close_len(p_w, p_sa);
}

/* Answers with one ESP transform taken from the phase-2 state, so algorithms, lifetimes and mode
   must be set beforehand. A nonce payload has to follow. */
vkr_i32_t install_sa_msg2_ph2(ike_wbuf_t* p_w, ike_ph2_sa_t* p_ph2)
{
    vkr_u8_t* p_sa;
    vkr_u8_t* p_prop;
    if (p_ph2 == NULL) {
        return -1;
    }
    /* proto_id is a set of bits, so the equality test also refuses ESP combined with AH. */
    if (p_ph2->proto_id != PH2_PROTO_BIT_ESP) {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "封装ph2 msg1 SA-(%s): 暂时不支持此协议ID[%u]",
                  p_ph2->p_log != NULL ? p_ph2->p_log : "", (vkr_u32_t)p_ph2->proto_id);
        return -1;
    }
    if ((p_sa = sa_hdr(p_w, IKE_NP_NONCE)) == NULL ||
        (p_prop = ph2_prop(p_w, IKE_NP_NONE, PROTO_ID_ESP, 1, &p_ph2->esp_spi_in)) == NULL) {
        return -1;
    }
    if (ph2_tran(p_w, IKE_NP_NONE, 0, (vkr_u8_t)p_ph2->sym_alg, p_ph2->life_time, p_ph2->life_flow, p_ph2->mode,
                 VKR_TRUE, p_ph2->hash_alg) < 0 ||
        close_len(p_w, p_prop) < 0) {
        return -1;
    }
    return close_len(p_w, p_sa);
}

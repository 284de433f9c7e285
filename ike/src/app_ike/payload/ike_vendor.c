/*
 * Announces this side's capabilities as vendor ID payloads, recognises those of the peer and
 * evaluates NAT-D hashes. The sending and receiving paths share the flag words in the phase-1
 * state: in nat_announced_flag and dpd_announced_flag bit 1 stands for this side and bit 2 for the
 * peer, so 3 means both. In nat_detected_flag the same bits say on which side a NAT was found.
 * parse_nat_d reads nat_announced_flag, so the vendor IDs have to be handled before it.
 */
#include "app_ike/payload/ike_vendor.h"

#include "trace/ike_debug.h"
#include "trace/ike_log.h"

#include <string.h>

static const vkr_u8_t s_vid_natt[16] = {0x4a, 0x13, 0x1c, 0x81, 0x07, 0x03, 0x58, 0x45,
                                        0x5c, 0x57, 0x28, 0xf2, 0x0e, 0x95, 0x45, 0x2f};
static const vkr_u8_t s_vid_dpd[16] = {0xaf, 0xca, 0xd7, 0x13, 0x68, 0xa1, 0xf1, 0xc9,
                                       0x6b, 0x86, 0x96, 0xfc, 0x77, 0x57, 0x01, 0x00};
/* Differs from s_vid_dpd only in the second last byte, 0x02 instead of 0x01. */
static const vkr_u8_t s_vid_dpd_v2[16] = {0xaf, 0xca, 0xd7, 0x13, 0x68, 0xa1, 0xf1, 0xc9,
                                          0x6b, 0x86, 0x96, 0xfc, 0x77, 0x57, 0x02, 0x00};
/* Leading bytes of the SM3 digests of "QuillGate GM IKE" and of
 * "QuillGate access platform": fixed, so every build knows its peers. */
static const vkr_u8_t s_vid_own[18] = {0x0a, 0x56, 0x6f, 0xf0, 0xef, 0x92, 0xaa, 0xd6, 0xff,
                                       0x82, 0xf1, 0xfb, 0x5d, 0x76, 0x19, 0x9f, 0xc1, 0xcb};
static const vkr_u8_t s_vid_platform[16] = {0xae, 0x5d, 0x38, 0x6f, 0xaa, 0x14, 0x77, 0x41,
                                            0x22, 0x1a, 0x69, 0x0a, 0xc0, 0xe4, 0xca, 0xd9};

/* vendor_get_known_id uses vendor_index_e as the row number, so the rows must keep the order of
   that enum. Rows 1 and 2 deliver the same bytes. */
static const vendor_t vendor_ids[VID_IDX_MAX] = {
    {"NAT-T (RFC 3947)", EXT_NATT, 16, s_vid_natt},  {"DPD", EXT_DPD, 16, s_vid_dpd},
    {"DPD", EXT_DPD, 16, s_vid_dpd},                 {"DPD", EXT_DPD, 16, s_vid_dpd_v2},
    {"QuillGate GM IKE", EXT_TVN_IKE, 18, s_vid_own}, {"Access platform", EXT_PLATFORM, 16, s_vid_platform},
};

/* Returns a view into the constant table, not a copy, so the caller must neither free nor modify
   it. An index out of range gives a NULL view of length 0. */
vchar_t vendor_get_known_id(vendor_index_e index)
{
    vchar_t view = {NULL, 0};
    /* The unsigned cast turns a negative index into a large one, so a single comparison covers
       both ends. */
    if ((vkr_u32_t)index < VID_IDX_MAX) {
        view.p_data = (vkr_void_t*)vendor_ids[index].id;
        view.len = (vkr_u32_t)vendor_ids[index].len;
    }
    return view;
}

/* Walks the table and returns the extension of the first matching row. NULL, a negative length and
   an unlisted ID all give EXT_UNKNOWN. */
ike_extension_e vendor_match_known_id(const vkr_u8_t* p_body, vkr_i32_t len)
{
    if (p_body == NULL || len < 0) {
        return EXT_UNKNOWN;
    }
    for (vkr_i32_t i = 0; i < VID_IDX_MAX; i++) {
        const vendor_t* p_row = &vendor_ids[i];
        vkr_bool_t by_prefix = p_row->extension == EXT_TVN_IKE || p_row->extension == EXT_PLATFORM;
        /* These two IDs may carry extra bytes, so 16 equal leading bytes are enough: a 17-byte
           platform ID with a trailing platform number still matches. The length test keeps memcmp
           inside the body. */
        if (by_prefix && len >= 16 && memcmp(p_body, p_row->id, 16) == 0) {
            return p_row->extension;
        }
        /* Other IDs must match in full; a 20-byte body that merely starts with the DPD bytes is
           unknown. */
        if (len == p_row->len && memcmp(p_body, p_row->id, (size_t)len) == 0) {
            return p_row->extension;
        }
    }
    return EXT_UNKNOWN;
}

/* Writes the vendor payloads in a fixed order and returns the sum of their lengths. After a
   failure the buffer may hold some of them and the local announcement bits may already be set, so
   the message must be dropped. */
vkr_i32_t install_vendors(ike_wbuf_t* p_w, ike_ph1_t* p_ph1)
{
    const ike_cfg_t* p_cfg = p_ph1 != NULL ? p_ph1->p_ike_cfg : NULL;
    vkr_u8_t platform[17];
    vkr_u32_t platform_len = 16;
    vkr_i32_t total = 0;
    vkr_i32_t n;
    if (p_cfg == NULL) {
        return -1;
    }
    if (p_cfg->nat_detected_flag) {
        if ((n = install_vendor(p_w, IKE_NP_VID, s_vid_natt, 16)) < 0) {
            return -1;
        }
        total += n;
        p_ph1->nat_announced_flag |= 1;
    }
    /* The setting decides only the local bit; the DPD ID is written below either way. */
    if (p_cfg->dpd_flag) {
        p_ph1->dpd_announced_flag |= 1;
    }
    memcpy(platform, s_vid_platform, 16);
    /* A known local platform is appended as a 17th byte, which parse_vendor on the other side
       reads at index 16. */
    if (p_cfg->local_platform != PLATFORM_UNKNOWN) {
        platform[16] = (vkr_u8_t)p_cfg->local_platform;
        platform_len = 17;
    }
    if ((n = install_vendor(p_w, IKE_NP_VID, s_vid_dpd, 16)) < 0) {
        return -1;
    }
    total += n;
    if ((n = install_vendor(p_w, IKE_NP_VID, s_vid_own, 18)) < 0) {
        return -1;
    }
    total += n;
    /* IKE_NP_NONE ends the payload chain, so this one has to stay last and nothing may be appended
       after it. */
    if ((n = install_vendor(p_w, IKE_NP_NONE, platform, platform_len)) < 0) {
        return -1;
    }
    return total + n;
}

/* Records what the peer announces. An unknown vendor ID is not an error: it is traced and its
   length returned as usual. */
vkr_i32_t parse_vendor(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1)
{
    vkr_u32_t len;
    if (p_ph1 == NULL) {
        return -1;
    }
    if (ike_payload_bounds(p_pl, p_ph1->rx_buf, p_ph1->rx_len, &len) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一厂商ID载荷错误-(%s): 载荷长度[%u]有误,消息长度[%u]",
                  ike_ph1_log(p_ph1), len, p_ph1->rx_len);
        p_ph1->pending_notify = INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS;
        return -1;
    }
    if (p_pl[1] != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一厂商ID载荷错误-(%s): 保留字段是[%d]，应该是[0]",
                  ike_ph1_log(p_ph1), (vkr_i32_t)p_pl[1]);
        return -1;
    }
    const vkr_u8_t* p_body = p_pl + IKE_GEN_HDR_LEN;
    vkr_i32_t body_len = (vkr_i32_t)len - IKE_GEN_HDR_LEN;
    switch (vendor_match_known_id(p_body, body_len)) {
    case EXT_NATT:
        p_ph1->nat_announced_flag |= 2;
        break;
    case EXT_DPD:
        p_ph1->dpd_announced_flag |= 2;
        break;
    case EXT_TVN_IKE:
        p_ph1->extensions |= EXT_TVN_IKE;
        break;
    case EXT_PLATFORM:
        /* The platform byte is optional. If it is absent or out of range, remote_platform keeps
           its previous value. */
        if (body_len > 16 && p_body[16] >= PLATFORM_DEVICE && p_body[16] <= PLATFORM_IOS) {
            p_ph1->remote_platform = p_body[16];
        }
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "EXT_PLATFORM: %u", (vkr_u32_t)p_ph1->remote_platform);
        break;
    default:
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "parse_vendor EXT_UNKNOWN");
        break;
    }
    return (vkr_i32_t)len;
}

/* Compares a received hash with the one the caller expects. A difference is a finding, not a
   failure: it sets bit 1 when which is 1 (this side) or bit 2 otherwise, and the payload length is
   still returned. Bits are only added here, so results of several payloads accumulate. */
vkr_i32_t parse_nat_d(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1, vkr_u8_t which, const vkr_u8_t* p_expected,
                      vkr_u32_t expected_len)
{
    static const vkr_i8_t* const dump = "解析阶段一 NAT-D载荷-(%s):载荷内容:";
    const vkr_i8_t* p_log = ike_ph1_log(p_ph1);
    vkr_u32_t len;
    if (p_ph1 == NULL || p_expected == NULL) {
        return -1;
    }
    if (ike_payload_bounds(p_pl, p_ph1->rx_buf, p_ph1->rx_len, &len) != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一 NAT-D载荷错误-(%s): 载荷长度[%u]有误,消息长度[%u]", p_log, len,
                  p_ph1->rx_len);
        return -1;
    }
    if (p_pl[1] != 0) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一 NAT-D载荷错误-(%s): NAT-D载荷保留字段是[%u]，应该是0", p_log,
                  (vkr_u32_t)p_pl[1]);
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, p_log);
        return -1;
    }
    /* The bounds check guarantees at least four bytes, so the subtraction cannot wrap. With 32
       expected bytes the payload must declare 36. */
    if (len - IKE_GEN_HDR_LEN != expected_len) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "解析阶段一 NAT-D载荷错误-(%s): 载荷实际长度[%u]和载荷头中的长度值[%u]不一致",
                  p_log, expected_len + IKE_GEN_HDR_LEN, len);
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_pl, len, dump, p_log);
        return -1;
    }
    if (memcmp(p_pl + IKE_GEN_HDR_LEN, p_expected, expected_len) != 0) {
        if (which == 1) {
            p_ph1->nat_detected_flag |= 1;
            IKE_TRACE(MODULE_LOG, LEVEL_INFO, "检测到本端有NAT: %s", p_log);
            ike_log(VKR_FALSE, 3, IKE_E_COMMON_INFO, "检测到本端有NAT: %s", p_log);
            ike_log(VKR_TRUE, 3, IKE_E_COMMON_INFO, "NAT is found locally: %s", p_log);
        } else {
            p_ph1->nat_detected_flag |= 2;
            IKE_TRACE(MODULE_LOG, LEVEL_INFO, "检测到远端有NAT: %s", p_log);
            ike_log(VKR_FALSE, 3, IKE_E_COMMON_INFO, "检测到远端有NAT: %s", p_log);
            ike_log(VKR_TRUE, 3, IKE_E_COMMON_INFO, "NAT is found remotely: %s", p_log);
        }
    } else if (which == 1) {
        /* The hashes agree, but force_encap reports a local NAT anyway, provided at least one side
           has announced NAT traversal. */
        if (p_ph1->p_ike_cfg != NULL && p_ph1->p_ike_cfg->force_encap && p_ph1->nat_announced_flag != 0) {
            p_ph1->nat_detected_flag |= 1;
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "本端设置伪装NAT: %s", p_log);
        } else {
            IKE_TRACE(MODULE_CTX, LEVEL_INFO, "检测到本端无NAT: %s", p_log);
        }
    } else {
        IKE_TRACE(MODULE_CTX, LEVEL_INFO, "检测到远端无NAT: %s", p_log);
    }
    return (vkr_i32_t)len;
}

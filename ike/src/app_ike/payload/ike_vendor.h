/* Vendor IDs sent and recognised in main mode, and the NAT-D check. */
#ifndef IKE_VENDOR_H
#define IKE_VENDOR_H

#include "app_ike/payload/ike_payload.h"

VKR_BEGIN_DECLS

typedef enum vendor_index_en {
    VID_IDX_NAT_RFC_3947 = 0,
    VID_IDX_DPD_GM = 1,
    VID_IDX_DPD_V1 = 2,
    VID_IDX_DPD_V2 = 3,
    VID_IDX_TVN_IKE = 4,
    VID_IDX_PLATFORM = 5,
    VID_IDX_MAX = 6
} vendor_index_e;

typedef struct vendor_st {
    const vkr_i8_t* desc;
    ike_extension_e extension;
    vkr_i32_t len;
    const vkr_u8_t* id;
} vendor_t;

vchar_t vendor_get_known_id(vendor_index_e index);
ike_extension_e vendor_match_known_id(const vkr_u8_t* p_body, vkr_i32_t len);
/* Writes the VIDs of message 1 or 2 and sets this side's announcement bits. */
vkr_i32_t install_vendors(ike_wbuf_t* p_w, ike_ph1_t* p_ph1);
vkr_i32_t parse_vendor(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1);
vkr_i32_t parse_nat_d(const vkr_u8_t* p_pl, ike_ph1_t* p_ph1, vkr_u8_t which, const vkr_u8_t* p_expected,
                      vkr_u32_t expected_len);

VKR_END_DECLS

#endif

/* SA payloads as this side offers them (initiator) and echoes the accepted
 * transform (responder), for main mode and quick mode. */
#ifndef IKE_SA_BUILD_H
#define IKE_SA_BUILD_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/payload/ike_payload.h"

VKR_BEGIN_DECLS

/* Protocol bits of a child negotiation. */
#define PH2_PROTO_BIT_ESP 1
#define PH2_PROTO_BIT_AH 2

/* The values a quick-mode SA payload reads and records. */
typedef struct ike_ph2_sa_st {
    const vkr_i8_t* p_log;
    const child_cfg_t* p_cfg;
    vkr_i32_t version;
    vkr_i32_t product_ver;
    vkr_u8_t nat_detected_flag;
    vkr_u32_t esp_spi_in; /* wire order */
    vkr_u32_t ah_spi_in;
    vkr_u8_t proto_id;
    vkr_i32_t sym_alg;
    vkr_i32_t hash_alg;
    vkr_u32_t life_time;
    vkr_u32_t life_flow; /* kilobytes */
    vkr_u8_t mode;
} ike_ph2_sa_t;

vkr_i32_t install_sa_msg1_ph1(ike_wbuf_t* p_w, vkr_u8_t np, const ike_ph1_t* p_ph1);
vkr_i32_t install_sa_msg2_ph1(ike_wbuf_t* p_w, const ike_ph1_t* p_ph1);
vkr_i32_t install_sa_msg1_ph2(ike_wbuf_t* p_w, vkr_u8_t np, ike_ph2_sa_t* p_ph2);
vkr_i32_t install_sa_msg2_ph2(ike_wbuf_t* p_w, ike_ph2_sa_t* p_ph2);

VKR_END_DECLS

#endif

/* IPsec vocabulary shared by configurations, policies and the host bridge. */
#ifndef IKE_IPSEC_TYPES_H
#define IKE_IPSEC_TYPES_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

typedef enum policy_active_en {
    POLICY_DROP = 0,
    POLICY_NONE = 1,
    POLICY_IPSEC = 2,
    POLICY_ENTRUST = 3,
    POLICY_BYPASS = 4
} policy_active_e;

typedef enum enc_mode_en {
    ENC_MODE_NONE = 0,
    ENC_MODE_TUNNEL = 1,
    ENC_MODE_TRNS = 2,
    ENC_MODE_NAT_TUNNEL = 3,
    ENC_MODE_NAT_TRANS = 4
} enc_mode_e;

/* Mode as a policy carries it: not the numbering of enc_mode_e. */
typedef enum ipsec_mode_en { MODE_NONE = 0, MODE_TRANSPORT = 1, MODE_TUNNEL = 2 } ipsec_mode_e;

typedef enum ipsec_protocol_en { PROTO_NONE = 0, PROTO_AH = 2, PROTO_ESP = 3 } ipsec_protocol_e;

typedef enum ipsec_protocol_x_en {
    PROTO_X_NONE = 0,
    PROTO_X_AH = 2,
    PROTO_X_ESP = 3,
    PROTO_X_AHESP = 6
} ipsec_protocol_x_e;

typedef enum ipsec_level_en {
    IPSEC_LEVEL_DEFAULT = 0,
    IPSEC_LEVEL_USE = 1,
    IPSEC_LEVEL_REQUIRE = 2,
    IPSEC_LEVEL_UNIQUE = 3
} ipsec_level_e;

VKR_END_DECLS

#endif

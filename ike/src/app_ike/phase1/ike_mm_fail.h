/* How a main-mode step reports a check that failed: a trace line, and the
 * Chinese and English messages with their status code for the host's log. */
#ifndef IKE_MM_FAIL_H
#define IKE_MM_FAIL_H

#include "app_ike/phase1/ike_ph1.h"

VKR_BEGIN_DECLS

typedef enum ike_mm_check_en {
    MM_CK_LENGTH,
    MM_CK_HDR_NP,
    MM_CK_HDR_FLAG,
    MM_CK_HDR_MSG_ID,
    MM_CK_COOKIES,
    MM_CK_SA_READ,
    MM_CK_NO_PROPOSAL,
    MM_CK_LIFETIME,
    MM_CK_SIGN_CERT_READ,
    MM_CK_ENCR_CERT_READ,
    MM_CK_CERT_SUBJECTS,
    MM_CK_BUILD,
    MM_CK_NAT_D_UNEXPECTED,
    MM_CK_SK_SEAL,
    MM_CK_SK_OPEN,
    MM_CK_NONCE_OPEN,
    MM_CK_ID_READ,
    MM_CK_ID_NOT_CERT,
    MM_CK_SIGNATURE,
    MM_CK_KEYS,
    MM_CK_HASH_SEAL,
    MM_CK_BODY_DECRYPT,
    MM_CK_BODY_PADDING,
    MM_CK_HASH,
    MM_CK_NOTIFY_TYPE,
    MM_CK_HASH_NP,
    MM_CK_VENDOR_READ,
    MM_CK_PAYLOAD_READ,
    MM_CK_NEXT_PAYLOAD,
    MM_CK_LAST_NP,
    MM_CK_NO_CIPHER,
    MM_CK_NONCE_PADDING,
    MM_CK_ID_OPEN,
    MM_CK_ID_PADDING,
    MM_CK_NOTIFY_READ,
    MM_CK_NONCE_SEAL,
    MM_CK_ID_SEAL,
    MM_CK_SIGN,
    MM_CK_COUNT
} ike_mm_check_e;

/* Reports `check` for the message the negotiation's state awaits (or the
 * one it builds) with the values the check's text names, asks for the
 * check's notification unless a parser already named one, and returns rc. */
vkr_i32_t ike_mm_fail(ike_ph1_t* p_ph1, vkr_i32_t rc, ike_mm_check_e check, ...);
/* A peer certificate that failed verification: the code is the
 * verification's result (55 to 58). */
vkr_i32_t ike_mm_fail_cert(ike_ph1_t* p_ph1, vkr_i32_t rc, vkr_bool_t signing, vkr_i32_t result);

VKR_END_DECLS

#endif

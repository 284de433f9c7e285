/* Status codes and the messages handed to the host program. */
#ifndef IKE_LOG_H
#define IKE_LOG_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

typedef enum ike_ecode_en {
    /* The numbers are row indexes into the text table of ike_log.c and are also passed to the
       host's callback, so they must stay dense and start at 0. */
    IKE_E_COMMON_INFO = 0,
    IKE_E_COMMON_WARN = 1,
    IKE_E_COMMON_ERROR = 2,
    IKE_E_IKE_CREATED = 3,
    IKE_E_IKE_REUSED = 4,
    IKE_E_IKE_ESTABLISHED = 5,
    IKE_E_IKE_REKEYING = 6,
    IKE_E_IKE_EXPIRED = 7,
    IKE_E_IKE_DELETED = 8,
    IKE_E_CHILD_CREATED = 9,
    IKE_E_CHILD_ESTABLISHED = 10,
    IKE_E_CHILD_REKEYING = 11,
    IKE_E_CHILD_EXPIRED = 12,
    IKE_E_CHILD_DELETED = 13,
    IKE_E_DYNAMIC_POLICY_ROUTED = 14,
    IKE_E_DYNAMIC_POLICY_UNROUTED = 15,
    IKE_E_IKE_MIGRATION_CHILDREN = 16,
    IKE_E_IKE_CHECK_UNIQUENESS = 17,
    IKE_E_NO_CFG_FOUND = 18,
    IKE_E_IKE_CFG_NOT_MATCH = 19,
    IKE_E_CHILD_CFG_NOT_MATCH = 20,
    IKE_E_PARSE_MAIN_MSG_FAIL = 21,
    IKE_E_PARSE_QUICK_MSG_FAIL = 22,
    IKE_E_PARSE_INFO_MSG_FAIL = 23,
    IKE_E_PARSE_MAIN_MSG1_FAIL = 24,
    IKE_E_PARSE_MAIN_MSG2_FAIL = 25,
    IKE_E_PARSE_MAIN_MSG3_FAIL = 26,
    IKE_E_PARSE_MAIN_MSG4_FAIL = 27,
    IKE_E_PARSE_MAIN_MSG5_FAIL = 28,
    IKE_E_PARSE_MAIN_MSG6_FAIL = 29,
    IKE_E_PARSE_QUICK_MSG1_FAIL = 30,
    IKE_E_PARSE_QUICK_MSG2_FAIL = 31,
    IKE_E_PARSE_QUICK_MSG3_FAIL = 32,
    IKE_E_VERIFY_ENC_CERT_FAIL = 33,
    IKE_E_VERIFY_SIG_CERT_FAIL = 34,
    IKE_E_PK_ENCRYPT_FAIL = 35,
    IKE_E_PK_DECRYPT_FAIL = 36,
    IKE_E_PK_SIGN_FAIL = 37,
    IKE_E_PK_VERIFY_FAIL = 38,
    IKE_E_SK_ENCRYPT_FAIL = 39,
    IKE_E_SK_DECRYPT_FAIL = 40,
    IKE_E_HASH_VERIFY_FAIL = 41,
    IKE_E_NOTIFY_IKE_DELETE = 42,
    IKE_E_NOTIFY_CHILD_DELETE = 43,
    IKE_E_NOTIFY_INITIAL_CONTACT = 44,
    IKE_E_NOTIFY_ERROR = 45,
    IKE_E_CHILD_SPI_DUPLICATED = 46,
    IKE_E_IKE_RETRANSMIT = 47,
    IKE_E_CHILD_RETRANSMIT = 48,
    IKE_E_DPD_REQUEST = 49,
    IKE_E_AUTO_RECONNECT = 50,
    IKE_E_CONFIG_INIT_FAIL = 51,
    IKE_E_NETWORK_INIT_FAIL = 52,
    IKE_E_READ_CERT_FAIL = 53,
    IKE_E_PARSE_MODE_CONFIG_FAIL = 54,
    IKE_E_UNABLE_TO_GET_ISSUER_CERT = 55,
    IKE_E_CERT_NOT_YET_VALID = 56,
    IKE_E_CERT_HAS_EXPIRED = 57,
    IKE_E_CERT_SIGNATURE_FAILURE = 58,
    IKE_E_IKE_LIFETIME_POLICY_FAIL = 59,
    IKE_E_IKE_ADD_SA_FAIL = 60
} ike_ecode_e;

/* The highest valid code, not a count: the text table has IKE_E_MAX + 1 = 61 rows. A code added at
   the end has to move this macro and bring its own row. */
#define IKE_E_MAX IKE_E_IKE_ADD_SA_FAIL
/* Includes the terminator, so the longest message delivered has 8191 characters. */
#define IKE_LOG_BUF_SIZE 8192

typedef enum log_language_en { LOG_LANG_CHN = 0, LOG_LANG_ENG = 1 } log_language_e;

/* text is valid only during the call, as ike_log frees it on return. The callback runs on the
   thread that called ike_log. */
typedef void (*custom_log_callback)(int priority, int code, char* text);

/* The attribute lets the compiler check the arguments from the 5th on against the format in the
   4th. */
void ike_log(vkr_bool_t english, vkr_i32_t priority, ike_ecode_e ecode, const vkr_i8_t* p_fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ike_log_set_callback(custom_log_callback p_log_callback);
void ike_log_set_language(vkr_i32_t language);
/* Both lookups return pointers to static text, which the caller must not free; codes above
   IKE_E_MAX get a fallback text. */
const vkr_i8_t* ike_strerror(vkr_u32_t ecode);
const vkr_i8_t* ike_strerror_en(vkr_u32_t ecode);
/* Holds no resources and returns 0; the language and callback defaults are static initialisers and
   do not depend on it. */
vkr_i32_t ike_log_init(void);
void ike_log_final(void);

VKR_END_DECLS

#endif

/* Wire layout of the ISAKMP payloads this library sends and receives. */
#ifndef IKE_PAYLOAD_FMT_H
#define IKE_PAYLOAD_FMT_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

/* Room of every message image; builders refuse what would not fit. */
#define IKE_MSG_BUF_SIZE 4096
#define IKE_GEN_HDR_LEN 4

typedef enum ike_payload_type_en {
    /* Zero in a next-payload field ends the chain. */
    IKE_NP_NONE = 0,
    IKE_NP_SA = 1,
    IKE_NP_PROPOSAL = 2,
    IKE_NP_TRANSFORM = 3,
    IKE_NP_KE = 4,
    IKE_NP_ID = 5,
    IKE_NP_CERT = 6,
    IKE_NP_CERT_REQ = 7,
    IKE_NP_HASH = 8,
    IKE_NP_SIG = 9,
    IKE_NP_NONCE = 10,
    IKE_NP_NOTIFY = 11,
    IKE_NP_DELETE = 12,
    IKE_NP_VID = 13,
    IKE_NP_ATTR = 14,
    IKE_NP_NAT_D = 20,
    IKE_NP_NAT_OA = 21,
    /* Lies in the range ISAKMP leaves for private use, 128 to 255, so a peer must share this
       meaning. */
    IKE_NP_SK = 128
} ike_payload_type_e;

/* Values are sent as the 16-bit type field of a notify payload. Those up to 30 report errors; the
   large ones carry status, such as the two DPD messages built by install_dpd_info. */
typedef enum notify_type_en {
    INFO_TYPE_INVALID_PAYLOAD_TYPE = 1,
    INFO_TYPE_DOI_NOT_SUPPORTED = 2,
    INFO_TYPE_SITUATION_NOT_SUPPORTED = 3,
    INFO_TYPE_INVALID_COOKIE = 4,
    INFO_TYPE_INVALID_MAJOR_VERSION = 5,
    INFO_TYPE_INVALID_MINOR_VERSION = 6,
    INFO_TYPE_INVALID_EXCHANGE_TYPE = 7,
    INFO_TYPE_INVALID_FLAGS = 8,
    INFO_TYPE_INVALID_MESSAGE_ID = 9,
    INFO_TYPE_INVALID_PROTOCOL_ID = 10,
    INFO_TYPE_INVALID_SPI = 11,
    INFO_TYPE_INVALID_TRANSFORM_ID = 12,
    INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED = 13,
    INFO_TYPE_NO_PROPOSAL_CHOSEN = 14,
    INFO_TYPE_BAD_PROPOSAL_SYNTAX = 15,
    INFO_TYPE_PAYLOAD_MALFORMED = 16,
    INFO_TYPE_INVALID_KEY_INFORMATION = 17,
    INFO_TYPE_INVALID_ID_INFORMATION = 18,
    INFO_TYPE_INVALID_CERT_ENCODING = 19,
    INFO_TYPE_INVALID_CERTIFICATE = 20,
    INFO_TYPE_CERT_TYPE_UNSUPPORTED = 21,
    INFO_TYPE_INVALID_CERT_AUTHORITY = 22,
    INFO_TYPE_INVALID_HASH_INFORMATION = 23,
    INFO_TYPE_AUTHENTICATION_FALIED = 24,
    INFO_TYPE_INVALID_SIGNATURE = 25,
    INFO_TYPE_ADDRESS_NOTIFICATION = 26,
    INFO_TYPE_NOTIFY_SA_LIFETIME = 27,
    INFO_TYPE_CERTFICATE_UNAVAILABLE = 28,
    INFO_TYPE_UNSUPPORTED_EXCHANGE_TYPE = 29,
    INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS = 30,
    INFO_TYPE_INITIAL_CONTACT = 24578,
    INFO_TYPE_DPD_R_U_THERE = 36136,
    INFO_TYPE_DPD_R_U_THERE_ACK = 36137
} notify_type_e;

/* The encoding byte written ahead of a certificate, telling a signature certificate from an
   encryption one. */
#define IKE_CERT_ENC_SIGN 4
#define IKE_CERT_ENC_ENCR 5
#define IKE_DOI_IPSEC 1
#define IKE_SIT_IDENTITY_ONLY 1
#define IKE_PROTO_ISAKMP 1

/* The four bytes that start each payload. The length counts these four bytes as well and is
   big-endian on the wire, so use ike_get16 and ike_put16 on the raw bytes. */
typedef struct ike_gen_hdr_st {
    vkr_u8_t np;
    vkr_u8_t rev;
    vkr_u16_t len;
} ike_gen_hdr_t;

/* Quick-mode identity; IPv4 uses the first 4 bytes of ip and netmask. The
 * port is kept as the selector holds it and travels byte for byte. */
typedef struct ph2_id_st {
    /* Decides how much of the arrays is sent: types 1 and 5 use the address alone, types 4 and 6
       add the netmask. */
    vkr_u8_t type;
    vkr_u8_t protocol;
    vkr_u16_t port;
    vkr_u8_t ip[16];
    vkr_u8_t netmask[16];
} ph2_id_t;

/* Big-endian field access that never assumes alignment. */
static inline vkr_u16_t ike_get16(const vkr_u8_t* p)
{
    /* Bytes 01 2C give 0x012C, which is 300. */
    return (vkr_u16_t)((p[0] << 8) | p[1]);
}

static inline vkr_u32_t ike_get32(const vkr_u8_t* p)
{
    /* Each byte is widened before its shift; otherwise a first byte of 0x80 or more would shift
       into the sign bit of an int. */
    return ((vkr_u32_t)p[0] << 24) | ((vkr_u32_t)p[1] << 16) | ((vkr_u32_t)p[2] << 8) | p[3];
}

/* Writes exactly two bytes, high one first, so the caller must have reserved them: 300 becomes 01
   2C. */
static inline void ike_put16(vkr_u8_t* p, vkr_u16_t v)
{
    p[0] = (vkr_u8_t)(v >> 8);
    p[1] = (vkr_u8_t)v;
}

/* Writes four bytes, high one first; IKE_DOI_IPSEC becomes 00 00 00 01. Values already held in
   wire order, such as phase-2 SPIs, are copied with memcpy instead, since this would swap them on
   a little-endian host. */
static inline void ike_put32(vkr_u8_t* p, vkr_u32_t v)
{
    p[0] = (vkr_u8_t)(v >> 24);
    p[1] = (vkr_u8_t)(v >> 16);
    p[2] = (vkr_u8_t)(v >> 8);
    p[3] = (vkr_u8_t)v;
}

VKR_END_DECLS

#endif

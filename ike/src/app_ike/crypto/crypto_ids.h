/* Internal algorithm ids, crypto object types and the product profiles. */
#ifndef IKE_CRYPTO_IDS_H
#define IKE_CRYPTO_IDS_H

#include "pal/vkr_types.h"

/* Defines the shared numbering for IKE versions, product profiles, crypto object kinds and
   algorithms that the name tables, listings, hashers and crypters pass to one another. An
   algorithm number has meaning only together with its kind, because the enumerations overlap: 20
   is HASH_SM3, AUTH_HMAC_SM3 and ENCR_AES_GCM_ICV16 alike. */
typedef enum ike_version_en { IKEV1 = 16, IKEGM = 17, IKEV2 = 32 } ike_version_e;

/* Each profile occupies its own bit, so the values stay distinguishable when combined in a mask. */
typedef enum ike_product_version_en {
    PRODUCT_IKEGM_V1 = 1,
    PRODUCT_IKEGM_V2 = 2,
    PRODUCT_IKEGM_V3 = 4,
    PRODUCT_IKEGM_V4 = 8
} ike_product_version_e;

/* The values index s_type_headings in crypto_print.c, and CRYPTO_RNG serves there as the upper
   bound, so a new kind needs a heading too. */
typedef enum crypto_type_en { CRYPTO_CRYPTER = 0, CRYPTO_HASHER = 1, CRYPTO_SIGNER = 2, CRYPTO_RNG = 3 } crypto_type_e;

/* Selects whether an internal id is translated by the IKE or the child negotiation mapping. */
typedef enum alg_transform_type_en { ALG_TRANS_IKE = 0, ALG_TRANS_CHILD = 1 } alg_transform_type_e;

typedef enum encryption_algorithm_st {
    ENCR_DES_IV64 = 1,
    ENCR_DES = 2,
    ENCR_3DES = 3,
    ENCR_RC5 = 4,
    ENCR_IDEA = 5,
    ENCR_CAST = 6,
    ENCR_BLOWFISH = 7,
    ENCR_3IDEA = 8,
    ENCR_DES_IV32 = 9,
    ENCR_NULL = 11,
    ENCR_AES_CBC = 12,
    ENCR_AES_CTR = 13,
    ENCR_AES_CCM_ICV8 = 14,
    ENCR_AES_CCM_ICV12 = 15,
    ENCR_AES_CCM_ICV16 = 16,
    ENCR_AES_GCM_ICV8 = 18,
    ENCR_AES_GCM_ICV12 = 19,
    ENCR_AES_GCM_ICV16 = 20,
    ENCR_NULL_AUTH_AES_GMAC = 21,
    ENCR_CAMELLIA_CBC = 23,
    ENCR_CAMELLIA_CTR = 24,
    ENCR_CAMELLIA_CCM_ICV8 = 25,
    ENCR_CAMELLIA_CCM_ICV12 = 26,
    ENCR_CAMELLIA_CCM_ICV16 = 27,
    ENCR_CHACHA20_POLY1305 = 28,
    ENCR_SM1 = 128,
    ENCR_SM4 = 129,
    ENCR_QX_USR1 = 201,
    ENCR_UNDEFINED = 1024,
    ENCR_DES_ECB = 1025,
    ENCR_SERPENT_CBC = 1026,
    ENCR_TWOFISH_CBC = 1027,
    ENCR_RC2_CBC = 1028
} encryption_algorithm_t;

/* Separate from the integrity ids: SHA1 is 1 here, while 1 in the other enumeration is
   AUTH_HMAC_MD5_96. */
typedef enum hash_algorithm_st {
    HASH_SHA1 = 1,
    HASH_SHA256 = 2,
    HASH_SHA384 = 3,
    HASH_SHA512 = 4,
    HASH_IDENTITY = 5,
    HASH_SM3 = 20,
    HASH_UNKNOWN = 1024,
    HASH_MD2 = 1025,
    HASH_MD4 = 1026,
    HASH_MD5 = 1027,
    HASH_SHA224 = 1028,
    HASH_SHA3_224 = 1029,
    HASH_SHA3_256 = 1030,
    HASH_SHA3_384 = 1031,
    HASH_SHA3_512 = 1032
} hash_algorithm_t;

/* The last number in an HMAC name is the tag length in bits: AUTH_HMAC_SHA2_256_128 keeps 128
   bits, or 16 bytes. */
typedef enum integrity_algorithm_st {
    AUTH_HMAC_MD5_96 = 1,
    AUTH_HMAC_SHA1_96 = 2,
    AUTH_DES_MAC = 3,
    AUTH_KPDK_MD5 = 4,
    AUTH_AES_XCBC_96 = 5,
    AUTH_HMAC_MD5_128 = 6,
    AUTH_HMAC_SHA1_160 = 7,
    AUTH_AES_CMAC_96 = 8,
    AUTH_AES_128_GMAC = 9,
    AUTH_AES_192_GMAC = 10,
    AUTH_AES_256_GMAC = 11,
    AUTH_HMAC_SHA2_256_128 = 12,
    AUTH_HMAC_SHA2_384_192 = 13,
    AUTH_HMAC_SHA2_512_256 = 14,
    AUTH_HMAC_SM3 = 20,
    AUTH_UNDEFINED = 1024,
    AUTH_HMAC_SHA1_128 = 1025,
    AUTH_HMAC_SHA2_256_96 = 1026,
    AUTH_HMAC_SHA2_256_256 = 1027,
    AUTH_HMAC_SHA2_384_384 = 1028,
    AUTH_HMAC_SHA2_512_512 = 1029,
    AUTH_CAMELLIA_XCBC_96 = 1030
} integrity_algorithm_t;

#endif

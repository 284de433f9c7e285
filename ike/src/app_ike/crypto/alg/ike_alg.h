/* Negotiated and internal algorithm ids by IKE version and GM product
 * profile, key-length checks and configuration-word checks. */
#ifndef IKE_ALG_H
#define IKE_ALG_H

#include "app_ike/crypto/crypto_ids.h"

VKR_BEGIN_DECLS

typedef struct alg_map_st {
    /* The number used in negotiation. Several may share one internal id, so a search by internal
       id can meet more than one row. */
    vkr_u16_t external;
    vkr_u16_t internal;
} alg_map_t;

/* One accepted key length for one negotiated number. A number accepted with several lengths has a
   row for each, as 128 has with 0 and 16. Lengths are in bytes: the 128-bit key of SM4 is listed
   as 16. */
typedef struct alg_key_size_map_st {
    crypto_type_e type;
    vkr_u16_t nego;
    vkr_i32_t key_size;
} alg_key_size_map_t;

/* Phase one numbers. SM4 has two of them, 127 and 129. The maps in ike_alg_gm.c write these
   numbers out as literals, so a change here has to be made there as well. */
typedef enum ike_alg_gm_encr_en {
    IKE_ALG_GM_ENCR_DES = 2,
    IKE_ALG_GM_ENCR_AES = 12,
    IKE_ALG_GM_ENCR_SM4_OLD = 127,
    IKE_ALG_GM_ENCR_SM1 = 128,
    IKE_ALG_GM_ENCR_SM4 = 129,
    IKE_ALG_GM_ENCR_QX_USR1 = 201
} ike_alg_gm_encr_e;

/* The same two numbers serve the hash map and the HMAC map; the crypto type passed along tells
   which is meant. */
typedef enum ike_alg_gm_hash_en { IKE_ALG_GM_HASH_SHA1 = 2, IKE_ALG_GM_HASH_SM3 = 20 } ike_alg_gm_hash_e;

/* Child numbers. They match the phase one numbers except that SM4 has only 127 here. */
typedef enum child_alg_gm_encr_en {
    CHILD_ALG_GM_ENCR_DES = 2,
    CHILD_ALG_GM_ENCR_AES = 12,
    CHILD_ALG_GM_ENCR_SM4 = 127,
    CHILD_ALG_GM_ENCR_SM1 = 128,
    CHILD_ALG_GM_ENCR_QX_USR1 = 201
} child_alg_gm_encr_e;

typedef enum child_alg_gm_hash_en { CHILD_ALG_GM_HASH_SHA1 = 2, CHILD_ALG_GM_HASH_SM3 = 20 } child_alg_gm_hash_e;

/* For this and the other single lookups prod_ver names exactly one profile. The result is 0 when
   the version, profile, type or algorithm has no mapping. */
vkr_i32_t ike_alg_internal_to_nego(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                   vkr_i32_t internal_alg);
vkr_i32_t child_alg_internal_to_nego(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                     vkr_i32_t internal_alg);
vkr_i32_t ike_alg_nego_to_internal(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                   vkr_i32_t nego_alg);
vkr_i32_t child_alg_nego_to_internal(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                     vkr_i32_t nego_alg);
/* The one lookup here whose prod_ver may combine several profiles. */
vkr_i32_t ike_alg_nego_to_internal_multi_prod_ver(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                                  vkr_i32_t nego_alg);
vkr_bool_t ike_alg_is_valid_string(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                   const vkr_i8_t* p_alg_name);
vkr_bool_t child_alg_is_valid_string(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                     const vkr_i8_t* p_alg_name);
vkr_bool_t ike_alg_is_valid_nego_key_size(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                          vkr_i32_t alg, vkr_i32_t key_size);
vkr_bool_t child_alg_is_valid_nego_key_size(ike_version_e ver, vkr_i32_t prod_ver, crypto_type_e crypto_type,
                                            vkr_i32_t alg, vkr_i32_t key_size);

/* The GM half of the functions above, reached once the version has been checked; they take no
   version and assume GM. */
vkr_i32_t ike_alg_gm_internal_to_nego(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg);
vkr_i32_t ike_alg_gm_nego_to_internal(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg);
vkr_i32_t child_alg_gm_internal_to_nego(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg);
vkr_i32_t child_alg_gm_nego_to_internal(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg);
vkr_bool_t ike_alg_gm_is_valid_nego_key_size(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg,
                                             vkr_i32_t key_size);
vkr_bool_t child_alg_gm_is_valid_nego_key_size(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg,
                                               vkr_i32_t key_size);

/* Searches over one id map. The size is a number of rows, not of bytes, and callers read a result
   of 0 as not found. */
vkr_i32_t map_internal_to_external(const alg_map_t* p_map, vkr_i32_t size, vkr_i32_t alg);
vkr_i32_t map_external_to_internal(const alg_map_t* p_map, vkr_i32_t size, vkr_i32_t alg);
/* The _ex forms get the profile's key table next to the id map, since the id map is shared by all
   profiles and does not show which numbers belong to one of them. */
vkr_i32_t map_internal_to_external_ex(const alg_map_t* p_map, vkr_i32_t alg_map_size,
                                      const alg_key_size_map_t* p_key_map, vkr_i32_t key_map_size,
                                      crypto_type_e type, vkr_i32_t alg);
vkr_i32_t map_external_to_internal_ex(const alg_map_t* p_map, vkr_i32_t alg_map_size,
                                      const alg_key_size_map_t* p_key_map, vkr_i32_t key_map_size,
                                      crypto_type_e type, vkr_i32_t alg);
vkr_i32_t map_nego_alg_to_key_size(const alg_key_size_map_t* p_map, vkr_i32_t map_size, crypto_type_e type,
                                   vkr_i32_t alg);
/* The alg argument is the negotiated number, as in the nego column of the key table. */
vkr_bool_t nego_alg_key_size_is_valid(const alg_key_size_map_t* p_map, vkr_i32_t map_size, crypto_type_e type,
                                      vkr_i32_t alg, vkr_i32_t key_size);

VKR_END_DECLS

#endif

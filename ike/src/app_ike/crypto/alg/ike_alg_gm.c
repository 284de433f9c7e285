/* The maps of the GM product profiles: negotiated ids per phase and the ids
 * and key lengths each profile allows. */
#include "app_ike/crypto/alg/ike_alg.h"

#include <stddef.h>

/* Works on real arrays only; on a pointer it would divide the pointer's own size. The cast matches
   the signed row counts the map functions take. */
#define COUNT_OF(a) ((vkr_i32_t)(sizeof(a) / sizeof((a)[0])))

/* ENCR_SM4 appears under 127 and 129. Which one belongs to a profile shows in its key table: 127
   for V1 and V2, 129 for V3. */
static const alg_map_t s_ike_alg_gm_encr_map[] = {
    {128, ENCR_SM1}, {127, ENCR_SM4}, {129, ENCR_SM4}, {201, ENCR_QX_USR1}, {2, ENCR_DES}, {12, ENCR_AES_CBC},
};
static const alg_map_t s_ike_alg_gm_hash_map[] = {{2, HASH_SHA1}, {20, HASH_SM3}};
static const alg_map_t s_ike_alg_gm_hmac_map[] = {{2, AUTH_HMAC_SHA1_160}, {20, AUTH_HMAC_SM3}};
/* Has no 129: child SAs use 127 for SM4 in the profiles that list it. */
static const alg_map_t s_child_alg_gm_encr_map[] = {
    {128, ENCR_SM1}, {127, ENCR_SM4}, {201, ENCR_QX_USR1}, {2, ENCR_DES}, {12, ENCR_AES_CBC},
};
static const alg_map_t s_child_alg_gm_hash_map[] = {{2, HASH_SHA1}, {20, HASH_SM3}};
/* Number 2 means the HMAC cut to 96 bits here but the full 160 bits in the phase one map, so the
   two maps cannot be merged. */
static const alg_map_t s_child_alg_gm_hmac_map[] = {{2, AUTH_HMAC_SHA1_96}, {20, AUTH_HMAC_SM3}};

/* The key tables also show what a profile offers. None of them has a row for 2 or 12, although the
   id maps know both numbers. */
static const alg_key_size_map_t s_ike_alg_gm_key_size_map_prod_v1_v2[] = {
    {CRYPTO_CRYPTER, 128, 0}, {CRYPTO_CRYPTER, 128, 16}, {CRYPTO_CRYPTER, 127, 0},
    {CRYPTO_CRYPTER, 127, 16}, {CRYPTO_HASHER, 20, 0},   {CRYPTO_SIGNER, 20, 0},
};
static const alg_key_size_map_t s_child_alg_gm_key_size_map_prod_v1_v2[] = {
    {CRYPTO_CRYPTER, 128, 0}, {CRYPTO_CRYPTER, 128, 16}, {CRYPTO_CRYPTER, 127, 0},
    {CRYPTO_CRYPTER, 127, 16}, {CRYPTO_HASHER, 20, 0},   {CRYPTO_SIGNER, 20, 0},
};
/* V3 moves SM4 to 129 in phase one only; its child table below stays with 127. */
static const alg_key_size_map_t s_ike_alg_gm_key_size_map_prod_v3[] = {
    {CRYPTO_CRYPTER, 128, 0}, {CRYPTO_CRYPTER, 128, 16}, {CRYPTO_CRYPTER, 129, 0},
    {CRYPTO_CRYPTER, 129, 16}, {CRYPTO_HASHER, 20, 0},   {CRYPTO_SIGNER, 20, 0},
};
static const alg_key_size_map_t s_child_alg_gm_key_size_map_prod_v3[] = {
    {CRYPTO_CRYPTER, 128, 0}, {CRYPTO_CRYPTER, 128, 16}, {CRYPTO_CRYPTER, 127, 0},
    {CRYPTO_CRYPTER, 127, 16}, {CRYPTO_HASHER, 20, 0},   {CRYPTO_SIGNER, 20, 0},
};
/* V4 offers a single cipher, 201, with 32-byte keys where the other profiles list 16. */
static const alg_key_size_map_t s_ike_alg_gm_key_size_map_prod_v4[] = {
    {CRYPTO_CRYPTER, 201, 0}, {CRYPTO_CRYPTER, 201, 32}, {CRYPTO_HASHER, 20, 0}, {CRYPTO_SIGNER, 20, 0},
};
static const alg_key_size_map_t s_child_alg_gm_key_size_map_prod_v4[] = {
    {CRYPTO_CRYPTER, 201, 0}, {CRYPTO_CRYPTER, 201, 32}, {CRYPTO_HASHER, 20, 0}, {CRYPTO_SIGNER, 20, 0},
};

static vkr_result_t alg_gm_get_alg_map(alg_transform_type_e trans, crypto_type_e type, const alg_map_t** pp_map,
                                       vkr_i32_t* p_size)
{
    /* Indexed by type and then by phase, so the rows must follow the enum order cipher, hash,
       signer and the columns the order IKE, child. */
    static const struct {
        const alg_map_t* p_map;
        vkr_i32_t size;
    } maps[3][2] = {
        {{s_ike_alg_gm_encr_map, COUNT_OF(s_ike_alg_gm_encr_map)},
         {s_child_alg_gm_encr_map, COUNT_OF(s_child_alg_gm_encr_map)}},
        {{s_ike_alg_gm_hash_map, COUNT_OF(s_ike_alg_gm_hash_map)},
         {s_child_alg_gm_hash_map, COUNT_OF(s_child_alg_gm_hash_map)}},
        {{s_ike_alg_gm_hmac_map, COUNT_OF(s_ike_alg_gm_hmac_map)},
         {s_child_alg_gm_hmac_map, COUNT_OF(s_child_alg_gm_hmac_map)}},
    };
    /* Guards the array index. The casts make a negative value fail the lower bound even where the
       enum type is unsigned. On failure the outputs are left untouched. */
    if ((vkr_i32_t)type < CRYPTO_CRYPTER || type > CRYPTO_SIGNER || (vkr_i32_t)trans < ALG_TRANS_IKE ||
        trans > ALG_TRANS_CHILD) {
        return -1;
    }
    *pp_map = maps[type][trans].p_map;
    *p_size = maps[type][trans].size;
    return 0;
}

/* The row count is taken from the phase one table for both phases, so the two tables of a profile
   must keep the same length: 6 and 6 for V1, V2 and V3, 4 and 4 for V4. A row added to one needs a
   partner in the other. */
static vkr_result_t alg_gm_get_key_size_map(alg_transform_type_e trans, vkr_i32_t prod_ver,
                                            const alg_key_size_map_t** pp_map, vkr_i32_t* p_size)
{
    vkr_bool_t ike = trans == ALG_TRANS_IKE;
    if (!ike && trans != ALG_TRANS_CHILD) {
        return -1;
    }
    switch (prod_ver) {
    case PRODUCT_IKEGM_V1:
    case PRODUCT_IKEGM_V2:
        *pp_map = ike ? s_ike_alg_gm_key_size_map_prod_v1_v2 : s_child_alg_gm_key_size_map_prod_v1_v2;
        *p_size = COUNT_OF(s_ike_alg_gm_key_size_map_prod_v1_v2);
        return 0;
    case PRODUCT_IKEGM_V3:
        *pp_map = ike ? s_ike_alg_gm_key_size_map_prod_v3 : s_child_alg_gm_key_size_map_prod_v3;
        *p_size = COUNT_OF(s_ike_alg_gm_key_size_map_prod_v3);
        return 0;
    case PRODUCT_IKEGM_V4:
        *pp_map = ike ? s_ike_alg_gm_key_size_map_prod_v4 : s_child_alg_gm_key_size_map_prod_v4;
        *p_size = COUNT_OF(s_ike_alg_gm_key_size_map_prod_v4);
        return 0;
    /* A mask of several profiles ends here too, which is why
       ike_alg_nego_to_internal_multi_prod_ver passes them one at a time. */
    default:
        return -1;
    }
}

/* The two tables one lookup needs. Both sizes are row counts; key_size is the length of p_key, not
   the length of a key. */
typedef struct alg_gm_maps_st {
    const alg_map_t* p_alg;
    vkr_i32_t alg_size;
    const alg_key_size_map_t* p_key;
    vkr_i32_t key_size;
} alg_gm_maps_t;

/* On failure the struct may be half filled, with the id map set and the key table not, so callers
   use it only after a true result. */
static vkr_bool_t alg_gm_get_maps(alg_transform_type_e trans, vkr_i32_t prod_ver, crypto_type_e type,
                                  alg_gm_maps_t* p_maps)
{
    return alg_gm_get_alg_map(trans, type, &p_maps->p_alg, &p_maps->alg_size) == 0 &&
                   alg_gm_get_key_size_map(trans, prod_ver, &p_maps->p_key, &p_maps->key_size) == 0
               ? VKR_TRUE
               : VKR_FALSE;
}

/* Takes ENCR_SM4 in phase one of V3 as follows: the id map offers 127 and 129, and of these only
   129 has a cipher row in the V3 key table passed along. */
static vkr_i32_t alg_gm_internal_to_nego(alg_transform_type_e trans, vkr_i32_t prod_ver, crypto_type_e type,
                                         vkr_i32_t alg)
{
    alg_gm_maps_t m;
    if (!alg_gm_get_maps(trans, prod_ver, type, &m)) {
        return 0;
    }
    return map_internal_to_external_ex(m.p_alg, m.alg_size, m.p_key, m.key_size, type, alg);
}

static vkr_i32_t alg_gm_nego_to_internal(alg_transform_type_e trans, vkr_i32_t prod_ver, crypto_type_e type,
                                         vkr_i32_t alg)
{
    alg_gm_maps_t m;
    if (!alg_gm_get_maps(trans, prod_ver, type, &m)) {
        return 0;
    }
    return map_external_to_internal_ex(m.p_alg, m.alg_size, m.p_key, m.key_size, type, alg);
}

static vkr_bool_t alg_gm_is_valid_nego_key_size(alg_transform_type_e trans, vkr_i32_t prod_ver, crypto_type_e type,
                                                vkr_i32_t alg, vkr_i32_t key_size)
{
    alg_gm_maps_t m;
    /* The number must first be known to the phase's id map. For V1 in phase one, 128 is found
       there and the key table has its row with length 16; 129 is found too, but V1 has no key row
       for it. */
    if (!alg_gm_get_maps(trans, prod_ver, type, &m) || map_external_to_internal(m.p_alg, m.alg_size, alg) == 0) {
        return VKR_FALSE;
    }
    return nego_alg_key_size_is_valid(m.p_key, m.key_size, type, alg, key_size);
}

/* The public functions from here on only fix the phase, so a change to the lookup belongs in the
   shared helpers above. */
vkr_i32_t ike_alg_gm_internal_to_nego(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg)
{
    return alg_gm_internal_to_nego(ALG_TRANS_IKE, prod_ver, crypto_type, alg);
}

vkr_i32_t child_alg_gm_internal_to_nego(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg)
{
    return alg_gm_internal_to_nego(ALG_TRANS_CHILD, prod_ver, crypto_type, alg);
}

vkr_i32_t ike_alg_gm_nego_to_internal(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg)
{
    return alg_gm_nego_to_internal(ALG_TRANS_IKE, prod_ver, crypto_type, alg);
}

vkr_i32_t child_alg_gm_nego_to_internal(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg)
{
    return alg_gm_nego_to_internal(ALG_TRANS_CHILD, prod_ver, crypto_type, alg);
}

vkr_bool_t ike_alg_gm_is_valid_nego_key_size(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg,
                                             vkr_i32_t key_size)
{
    return alg_gm_is_valid_nego_key_size(ALG_TRANS_IKE, prod_ver, crypto_type, alg, key_size);
}

vkr_bool_t child_alg_gm_is_valid_nego_key_size(vkr_i32_t prod_ver, crypto_type_e crypto_type, vkr_i32_t alg,
                                               vkr_i32_t key_size)
{
    return alg_gm_is_valid_nego_key_size(ALG_TRANS_CHILD, prod_ver, crypto_type, alg, key_size);
}

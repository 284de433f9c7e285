/* Configuration words of the algorithms and their internal ids. */
#include "app_ike/crypto/crypto.h"

#include "trace/ike_debug.h"

#include <stdio.h>
#include <strings.h>

/* Translates between configuration words, display names and numeric algorithm ids, using one
   static table per object kind. crypto_algorithm_find_map picks the table, and the word lookup,
   the reverse lookups and the configurable listing in crypto_print.c go through it, so a row added
   here reaches them all. A separate table answers the phase 1 and phase 2 id queries, which also
   match on the IKE version. crypto_proposal_entry builds on the reverse lookup to append readable
   proposals to a caller's buffer. */
static crypto_alg_map_t s_crypter_map[] = {
    {ENCR_SM1, "SM1-CBC", "SM1"},       {ENCR_SM4, "SM4-CBC", "SM4"}, {ENCR_DES, "DES-CBC", "DES"},
    {ENCR_AES_CBC, "AES-CBC", "AES"},   {ENCR_QX_USR1, "QX-USR1", "QX-USR1"},
};

static crypto_alg_map_t s_hasher_map[] = {
    {HASH_SHA1, "SHA1", "SHA1"},
    {HASH_SM3, "SM3", "SM3"},
};

/* The aliases equal those of the hasher table, so the kind decides the result: "SHA1" gives 1 as a
   hasher and 2 as a signer. */
static crypto_alg_map_t s_signer_map[] = {
    {AUTH_HMAC_SHA1_96, "HMAC-SHA1-96", "SHA1"},
    {AUTH_HMAC_SM3, "HMAC-SM3", "SM3"},
};

/* These ids are independent of the tables above: SHA1 is 7 here but 1 in s_hasher_map, so the two
   sets must not be mixed. */
typedef struct crypto_gmalg_st {
    vkr_u32_t id;
    const vkr_i8_t* p_algo_name;
    vkr_i8_t ike_version;
} crypto_gmalg_t;

static const crypto_gmalg_t s_crypto_gmalg[] = {
    {129, "SM4", IKEGM}, {128, "SM1", IKEGM}, {20, "SM3", IKEGM},
    {3, "SM2", IKEGM},   {7, "SHA1", IKEGM},  {20, "SM3", IKEGM},
};

#define COUNT_OF(a) ((vkr_i32_t)(sizeof(a) / sizeof((a)[0])))

/* Hands out a pointer to the shared table itself, not a copy. The outputs are written only on
   success; CRYPTO_RNG has no table and gives -1. */
vkr_result_t crypto_algorithm_find_map(crypto_type_e type, crypto_alg_map_t** pp_map, vkr_i32_t* p_size)
{
    if (pp_map == NULL || p_size == NULL) {
        return -1;
    }
    switch (type) {
    case CRYPTO_CRYPTER:
        *pp_map = s_crypter_map;
        *p_size = COUNT_OF(s_crypter_map);
        return 0;
    case CRYPTO_HASHER:
        *pp_map = s_hasher_map;
        *p_size = COUNT_OF(s_hasher_map);
        return 0;
    case CRYPTO_SIGNER:
        *pp_map = s_signer_map;
        *p_size = COUNT_OF(s_signer_map);
        return 0;
    default:
        return -1;
    }
}

/* Returns 0 for a null or unknown word, which is unambiguous because no table row has id 0. A new
   row must keep it that way. */
vkr_i32_t crypto_algorithm_string_to_id(crypto_type_e type, const vkr_i8_t* p_string)
{
    crypto_alg_map_t* p_map = NULL;
    vkr_i32_t size = 0;
    if (p_string == NULL || crypto_algorithm_find_map(type, &p_map, &size) != 0) {
        return 0;
    }
    for (vkr_i32_t i = 0; i < size; i++) {
        /* Alias and full name are both accepted in any letter case, so "aes" and "AES-CBC" both
           give 12. */
        if (strcasecmp(p_map[i].p_alg_alias, p_string) == 0 || strcasecmp(p_map[i].p_alg_name, p_string) == 0) {
            return p_map[i].alg;
        }
    }
    return 0;
}

static const crypto_alg_map_t* crypto_algorithm_find_row(crypto_type_e type, vkr_i32_t alg)
{
    crypto_alg_map_t* p_map = NULL;
    vkr_i32_t size = 0;
    if (crypto_algorithm_find_map(type, &p_map, &size) != 0) {
        return NULL;
    }
    for (vkr_i32_t i = 0; i < size; i++) {
        if (p_map[i].alg == alg) {
            return &p_map[i];
        }
    }
    return NULL;
}

const vkr_i8_t* crypto_algorithm_id_to_name(crypto_type_e type, vkr_i32_t alg)
{
    const crypto_alg_map_t* p_row = crypto_algorithm_find_row(type, alg);
    return p_row != NULL ? p_row->p_alg_name : "unknown";
}

/* Appends one proposal at *p_at and moves the cursor, so calls can be chained on one buffer.
   VKR_FALSE means the text was cut or could not be written. */
vkr_bool_t crypto_proposal_entry(vkr_i8_t* p_buf, vkr_u32_t size, vkr_u32_t* p_at, vkr_i32_t number, vkr_i32_t encr,
                                 crypto_type_e hash_type, vkr_i32_t hash)
{
    vkr_i32_t n;
    if (p_buf == NULL || p_at == NULL || *p_at >= size) {
        return VKR_FALSE;
    }
    /* snprintf returns the length the full text needs, even when it cut it. With size 100, *p_at
       60 and n 70 the cursor becomes 130, so this call and each later one with that cursor return
       VKR_FALSE. */
    n = snprintf(p_buf + *p_at, size - *p_at, "%s建议%d-[ 加密算法: %s(%d) 哈希算法: %s(%d) ]", number == 1 ? "" : "  ",
                 number, crypto_algorithm_id_to_name(CRYPTO_CRYPTER, encr), encr,
                 crypto_algorithm_id_to_name(hash_type, hash), hash);
    if (n < 0) {
        return VKR_FALSE;
    }
    *p_at += (vkr_u32_t)n;
    return *p_at < size;
}

const vkr_i8_t* crypto_algorithm_id_to_alias(crypto_type_e type, vkr_i32_t alg)
{
    const crypto_alg_map_t* p_row = crypto_algorithm_find_row(type, alg);
    return p_row != NULL ? p_row->p_alg_alias : "unknown";
}

static vkr_result_t crypto_get_gmalg_id(const vkr_i8_t* p_algname, vkr_i8_t ike_version, vkr_u32_t* p_algid)
{
    for (vkr_i32_t i = 0; i < COUNT_OF(s_crypto_gmalg); i++) {
        if (strcasecmp(s_crypto_gmalg[i].p_algo_name, p_algname) == 0 && s_crypto_gmalg[i].ike_version == ike_version) {
            /* A null p_algid turns the query into a plain test of whether the algorithm is known. */
            if (p_algid != NULL) {
                *p_algid = s_crypto_gmalg[i].id;
            }
            return 0;
        }
    }
    return -1;
}

vkr_result_t crypto_get_ph1_algid(const vkr_i8_t* p_algname, vkr_i8_t ike_version, vkr_u32_t* p_algid)
{
    if (p_algname == NULL) {
        IKE_TRACE(MODULE_ENC, LEVEL_ERROR, "crypto_get_ph1_algid input is null.");
        return -1;
    }
    return crypto_get_gmalg_id(p_algname, ike_version, p_algid);
}

vkr_result_t crypto_get_ph2_algid(const vkr_i8_t* p_algname, vkr_i8_t ike_version, vkr_u32_t* p_algid)
{
    if (p_algname == NULL) {
        IKE_TRACE(MODULE_ENC, LEVEL_ERROR, "crypto_get_ph2_algid input is null.");
        return -1;
    }
    return crypto_get_gmalg_id(p_algname, ike_version, p_algid);
}

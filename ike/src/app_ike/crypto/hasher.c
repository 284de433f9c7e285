/* Generic front ends of hasher objects, and the digest behind each HMAC. */
#include "app_ike/crypto/hasher.h"

#include "app_ike/crypto/crypto_trace.h"

/* Wraps hasher objects in checked calls and maps algorithm ids to digests. Each front end rejects
   a null object, forwards to the function table behind p_interface and traces a failure, so
   callers need not trace it again. The two lookups at the end are independent of any object: one
   finds the digest and tag length of an integrity algorithm, the other the digest name that a hash
   id stands for. */
vkr_bool_t hasher_get_hash(hasher_t* p_hasher, chunk_t data, vkr_u8_t* p_hash)
{
    if (p_hasher == NULL) {
        CRYPTO_ERR("hasher_get_hash hasher_t is null.");
        return VKR_FALSE;
    }
    /* Only the object pointer is checked here; p_interface must be set, and data and p_hash go to
       the implementation as they are. */
    if (!p_hasher->p_interface->p_get_hash(p_hasher, data, p_hash)) {
        CRYPTO_ERR("hasher_get_hash failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* Differs from hasher_get_hash in its output, a chunk filled by the implementation instead of a
   buffer the caller has sized. */
vkr_bool_t hasher_allocate_hash(hasher_t* p_hasher, chunk_t data, chunk_t* p_hash)
{
    if (p_hasher == NULL) {
        CRYPTO_ERR("hasher_allocate_hash hasher_t is null.");
        return VKR_FALSE;
    }
    if (!p_hasher->p_interface->p_allocate_hash(p_hasher, data, p_hash)) {
        CRYPTO_ERR("hasher_allocate_hash failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

vkr_i32_t hasher_get_hash_size(hasher_t* p_hasher)
{
    if (p_hasher == NULL) {
        CRYPTO_ERR("hasher_get_hash_size input is null.");
        return 0;
    }
    vkr_i32_t size = p_hasher->p_interface->p_get_hash_size(p_hasher);
    /* A size below 1 is traced but still returned, so a caller must test for it before sizing a
       buffer. */
    if (size < 1) {
        CRYPTO_ERR("hasher_get_hash_size failed.");
    }
    return size;
}

vkr_bool_t hasher_reset(hasher_t* p_hasher)
{
    if (p_hasher == NULL) {
        CRYPTO_ERR("hasher_reset input data is null.");
        return VKR_FALSE;
    }
    if (!p_hasher->p_interface->p_reset(p_hasher)) {
        CRYPTO_ERR("hasher_reset failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* Lengths are in bytes: AUTH_HMAC_SHA2_384_192 gives HASH_SHA384 and 24. *p_length stays untouched
   for AUTH_KPDK_MD5 and for an unlisted algorithm, so the caller should set it beforehand.
   p_length may be null. */
hash_algorithm_t hasher_algorithm_from_integrity(integrity_algorithm_t alg, vkr_i32_t* p_length)
{
    static const struct {
        integrity_algorithm_t integrity;
        hash_algorithm_t hash;
        vkr_i32_t length; /* 0: not written */
    } rows[] = {
        {AUTH_HMAC_MD5_96, HASH_MD5, 12},           {AUTH_HMAC_SHA1_96, HASH_SHA1, 12},
        {AUTH_KPDK_MD5, HASH_MD5, 0},               {AUTH_HMAC_MD5_128, HASH_MD5, 16},
        {AUTH_HMAC_SHA1_160, HASH_SHA1, 20},        {AUTH_HMAC_SHA2_256_128, HASH_SHA256, 16},
        {AUTH_HMAC_SHA2_384_192, HASH_SHA384, 24},  {AUTH_HMAC_SHA2_512_256, HASH_SHA512, 32},
        {AUTH_HMAC_SM3, HASH_SM3, 32},              {AUTH_HMAC_SHA1_128, HASH_SHA1, 16},
        {AUTH_HMAC_SHA2_256_96, HASH_SHA256, 12},   {AUTH_HMAC_SHA2_256_256, HASH_SHA256, 32},
        {AUTH_HMAC_SHA2_384_384, HASH_SHA384, 48},  {AUTH_HMAC_SHA2_512_512, HASH_SHA512, 64},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        if (rows[i].integrity == alg) {
            if (p_length != NULL && rows[i].length != 0) {
                *p_length = rows[i].length;
            }
            return rows[i].hash;
        }
    }
    /* Reached for algorithms with no digest row, such as AUTH_AES_CMAC_96. */
    return HASH_UNKNOWN;
}

/* The table covers every hash_algorithm_t enumerator, so NULL comes back only for a number outside
   it. HASH_UNKNOWN yields the text "unknown", not NULL. */
const vkr_i8_t* lookup_algorithm(hash_algorithm_t algo)
{
    static const struct {
        hash_algorithm_t id;
        const vkr_i8_t* p_name;
    } rows[] = {
        {HASH_SHA1, "sha1"},         {HASH_SHA256, "sha256"},     {HASH_SHA384, "sha384"},
        {HASH_SHA512, "sha512"},     {HASH_IDENTITY, "identity"}, {HASH_UNKNOWN, "unknown"},
        {HASH_MD2, "md2"},           {HASH_MD4, "md4"},           {HASH_MD5, "md5"},
        {HASH_SHA224, "sha224"},     {HASH_SHA3_224, "sha3_224"}, {HASH_SHA3_256, "sha3_256"},
        {HASH_SHA3_384, "sha3_384"}, {HASH_SHA3_512, "sha3_512"}, {HASH_SM3, "SM3"},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        if (rows[i].id == algo) {
            return rows[i].p_name;
        }
    }
    return NULL;
}

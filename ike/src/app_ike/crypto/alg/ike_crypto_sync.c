/* One-shot crypto helpers: each call creates its object, uses it once and
 * deletes it, so any thread may call them. */
#include "app_ike/crypto/alg/ike_crypto_sync.h"

#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/crypto_trace.h"

#include <string.h>

/* Shared body of both directions: create the crypter, set the key, run one operation, delete the
   crypter. The result is 0 or -1, and the trace tells which step failed. */
static vkr_i32_t ike_cipher_sync(vkr_bool_t encrypt, vkr_i32_t algos, const vkr_u8_t* p_in, vkr_u8_t* p_out,
                                 vkr_i32_t inlen, const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_iv)
{
    crypter_t* p_crypter = crypto_crypter_new((encryption_algorithm_t)algos, keylen);
    if (p_crypter == NULL) {
        CRYPTO_ERR("new crypter false.");
        return -1;
    }
    vkr_i32_t result = 0;
    /* The chunks only point at the caller's buffers, so these must stay valid for the whole call.
       The casts drop const merely to fit chunk_t. */
    chunk_t key = {(vkr_void_t*)p_key, (vkr_u32_t)keylen};
    chunk_t data = {(vkr_void_t*)p_in, (vkr_u32_t)inlen};
    chunk_t iv = {p_iv, (vkr_u32_t)keylen};
    /* The output is described with the input's length, so p_out needs room for inlen bytes. Since
       the chunk is local, the caller gets no output length back. */
    chunk_t out = {p_out, (vkr_u32_t)inlen};
    /* The chain stops at the first failure, and the direction flag lets just one of the two cipher
       calls run. No branch returns early, so every path reaches the delete below. */
    if (!crypter_set_key(p_crypter, key)) {
        CRYPTO_ERR("set key false.");
        result = -1;
    } else if (encrypt && !crypter_encrypt(p_crypter, data, iv, &out)) {
        CRYPTO_ERR("cipher_encrypt false.");
        result = -1;
    } else if (!encrypt && !crypter_decrypt(p_crypter, data, iv, &out)) {
        CRYPTO_ERR("cipher_decrypt false.");
        result = -1;
    }
    crypto_crypter_delete(p_crypter);
    return result;
}

vkr_i32_t ike_cipher_encrypt_sync(vkr_i32_t algos, const vkr_u8_t* p_in, vkr_u8_t* p_out, vkr_i32_t inlen,
                                  const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_iv)
{
    return ike_cipher_sync(VKR_TRUE, algos, p_in, p_out, inlen, p_key, keylen, p_iv);
}

vkr_i32_t ike_cipher_decrypt_sync(vkr_i32_t algos, const vkr_u8_t* p_in, vkr_u8_t* p_out, vkr_i32_t inlen,
                                  const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_iv)
{
    return ike_cipher_sync(VKR_FALSE, algos, p_in, p_out, inlen, p_key, keylen, p_iv);
}

/* Computes one MAC with a signer made for this call. p_mac must have room for the whole MAC of the
   chosen algorithm, because no buffer size is passed in. */
vkr_result_t ike_hmac_get_mac(vkr_i32_t algos, vkr_u8_t* p_key, vkr_i32_t keylen, const vkr_u8_t* p_data,
                              vkr_i32_t len, vkr_u8_t* p_mac, vkr_i32_t* p_mac_len)
{
    if (p_key == NULL || p_data == NULL || p_mac_len == NULL) {
        CRYPTO_ERR("input is null.");
        return -1;
    }
    signer_t* p_signer = crypto_signer_new((integrity_algorithm_t)algos);
    if (p_signer == NULL) {
        CRYPTO_ERR("new signer fail.");
        return -1;
    }
    vkr_result_t result = 0;
    chunk_t key = {p_key, (vkr_u32_t)keylen};
    chunk_t data = {(vkr_void_t*)p_data, (vkr_u32_t)len};
    /* The key has to be set before the signature is taken. If either step fails, *p_mac_len keeps
       its old value, so callers should read it only after a 0 result. */
    if (!signer_set_key(p_signer, key)) {
        CRYPTO_ERR("set key fail.");
        result = -1;
    } else if (!signer_get_signature(p_signer, data, p_mac)) {
        CRYPTO_ERR("get signature fail.");
        result = -1;
    } else {
        *p_mac_len = signer_get_block_size(p_signer);
    }
    crypto_signer_delete(p_signer);
    return result;
}

/* Hashes one buffer in a single step. p_digest must hold the full digest of the chosen algorithm,
   as its capacity is not a parameter. */
vkr_result_t ike_hash_get_hash(vkr_i32_t algos, const vkr_u8_t* p_data, vkr_i32_t len, vkr_u8_t* p_digest,
                               vkr_i32_t* p_digest_len)
{
    hasher_t* p_hasher = crypto_hasher_new((hash_algorithm_t)algos);
    if (p_hasher == NULL) {
        CRYPTO_ERR("new hasher fail.");
        return -1;
    }
    chunk_t data = {(vkr_void_t*)p_data, (vkr_u32_t)len};
    if (!hasher_get_hash(p_hasher, data, p_digest)) {
        CRYPTO_ERR("get hash fail.");
        crypto_hasher_delete(p_hasher);
        return -1;
    }
    /* The length is optional: a caller that knows the digest size may pass NULL. */
    if (p_digest_len != NULL) {
        *p_digest_len = hasher_get_hash_size(p_hasher);
    }
    crypto_hasher_delete(p_hasher);
    return 0;
}

/* Success is reported as the byte count, not as 0 like the cipher, HMAC and hash helpers above, so
   callers compare the result with the size they asked for. */
vkr_i32_t ike_random_get(vkr_void_t* p_buf, vkr_i32_t size)
{
    if (p_buf == NULL) {
        CRYPTO_ERR("ike_random_get input is null.");
        return 0;
    }
    rng_t* p_rng = crypto_rng_new();
    if (p_rng == NULL) {
        CRYPTO_ERR("crypto_rng_new fail.");
        return 0;
    }
    if (!rng_get_bytes(p_rng, size, p_buf)) {
        CRYPTO_ERR("rng_get_bytes fail.");
        crypto_rng_delete(p_rng);
        return 0;
    }
    crypto_rng_delete(p_rng);
    return size;
}

/* Being weak, this definition gives way to an ordinary one with the same name at link time.
   Without one, 0 accepts the first draw. */
__attribute__((weak)) vkr_i32_t ike_conn_mgr_check_add_rand(vkr_u64_t value)
{
    (void)value;
    return 0;
}

#define IKE_UNIQUE_DRAW_TRIES 32

/* A failed draw is a failure: reusing the buffer's old bytes would repeat
 * cookies and SPIs. */
vkr_i32_t ike_random_get_unique(vkr_void_t* p_buf, vkr_i32_t size)
{
    /* The uniqueness check takes one 64-bit number, so a draw has to fit into 8 bytes. */
    if (p_buf == NULL || size <= 0 || size > (vkr_i32_t)sizeof(vkr_u64_t)) {
        CRYPTO_ERR("ike_random_get_unique input is invalid.");
        return 0;
    }
    /* A check that keeps refusing (a full table) must not spin its worker:
     * with random draws, a value in use twice in a row is already rare. */
    for (int tries = 0; tries < IKE_UNIQUE_DRAW_TRIES; tries++) {
        /* Cleared in every round so that the bytes a short draw does not fill are zero and equal
           draws compare equal. On a little-endian machine a 4-byte draw 01 02 03 04 becomes
           0x04030201. */
        vkr_u64_t value = 0;
        /* A failed generator ends the call at once; the retries are meant for values that were
           refused. */
        if (ike_random_get(p_buf, size) != size) {
            return 0;
        }
        memcpy(&value, p_buf, (size_t)size);
        /* Zero means accepted, and p_buf already holds the value. Anything else leads to a new
           draw that overwrites it. */
        if (ike_conn_mgr_check_add_rand(value) == 0) {
            IKE_TRACE(MODULE_ENC, LEVEL_DEBUG, "check random ok: %llX", (unsigned long long)value);
            return size;
        }
        CRYPTO_ERR("check random fail: %llX", (unsigned long long)value);
    }
    /* After 32 refusals p_buf still contains the last refused value, so the 0 result is the
       caller's only sign not to use it. */
    CRYPTO_ERR("no unused random value after %d draws", IKE_UNIQUE_DRAW_TRIES);
    return 0;
}

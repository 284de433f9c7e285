/* Private keys and the public-key operations of the national main mode. */
/* ENGINE_load_private_key is deprecated in OpenSSL 3; the host's engine is
 * still how hardware keys arrive. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "app_ike/crypto/cert/key.h"

#include "app_ike/crypto/crypto_trace.h"
#include "app_ike/crypto/hasher.h"
#include "app_ike/crypto/misc/scb2_asn.h"
#include "app_ike/crypto/misc/sm2_cipher_form.h"

#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>

/* Loads private keys from files, memory blobs or the host's engine, and encrypts, decrypts, signs
   and verifies with the resulting EVP_PKEY. The asn1 variants wrap the plain encrypt and decrypt
   calls, converting between the raw SM2 layout and either DER or a form prefixed with 0x04.
   Signing and verifying share one digest step, so both sides must pass the same hash and identity
   flag. The statics hold the host's engine and loaders; crypto_pubkey_set_callback has to fill
   them before an external key can be loaded, and no lock guards them. For the encrypt, decrypt and
   sign outputs, len is the buffer's capacity on entry and the bytes written on success. */
static vkr_void_t* s_p_engine = NULL;
static custom_load_public_key s_p_load_public_key = NULL;
static custom_load_private_key s_p_load_private_key = NULL;
static vkr_void_t* s_p_arg = NULL;

/* Tries PEM first and falls back to DER, so the file's name or extension plays no part. A NULL
   path, an unopenable file and an unparsable key all give NULL. The caller owns the returned key
   and frees it with EVP_PKEY_free. */
EVP_PKEY* crypto_load_private_key_from_file(const vkr_i8_t* p_path)
{
    FILE* fp = p_path != NULL ? fopen(p_path, "rb") : NULL;
    if (fp == NULL) {
        return NULL;
    }
    EVP_PKEY* p_key = PEM_read_PrivateKey(fp, NULL, NULL, NULL);
    if (p_key == NULL) {
        /* The PEM reader has consumed the file while looking for its BEGIN line; without going
           back to the start the DER parser would see only what is left. */
        rewind(fp);
        p_key = d2i_PrivateKey_fp(fp, NULL);
    }
    fclose(fp);
    return p_key;
}

EVP_PKEY* crypto_load_private_key_from_blob(const vkr_u8_t* p_blob, vkr_i32_t len)
{
    if (p_blob == NULL || len <= 0) {
        return NULL;
    }
    /* 0x30 is the ASN.1 SEQUENCE tag that opens a DER private key, while PEM is text and its BEGIN
       line starts with a dash (0x2D). One byte is therefore enough to choose the parser. */
    if (p_blob[0] == 0x30) {
        /* The d2i functions advance the pointer they are given, so they get a copy. */
        const unsigned char* p = p_blob;
        return d2i_AutoPrivateKey(NULL, &p, len);
    }
    /* The BIO reads the caller's memory in place, without copying it, so the blob must stay valid
       until BIO_free. */
    BIO* bio = BIO_new_mem_buf(p_blob, len);
    if (bio == NULL) {
        return NULL;
    }
    EVP_PKEY* p_key = PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL);
    BIO_free(bio);
    return p_key;
}

/* Replaces all four values at once without checking them. The pointers are kept as they are, so
   the engine and the argument must stay valid as long as external keys may be loaded; a NULL
   engine switches external loading off. */
vkr_result_t crypto_pubkey_set_callback(vkr_void_t* p_engine, custom_load_public_key p_load_public_key,
                                        custom_load_private_key p_load_private_key, vkr_void_t* p_arg)
{
    s_p_engine = p_engine;
    s_p_load_public_key = p_load_public_key;
    s_p_load_private_key = p_load_private_key;
    s_p_arg = p_arg;
    return 0;
}

/* The host's own loader takes precedence and receives the usage unchanged. Without one, the engine
   is asked directly by key id. No engine means NULL, even if a loader is set. */
EVP_PKEY* crypto_load_private_key_from_external(vkr_i32_t pkey_usage)
{
    if (s_p_engine != NULL && s_p_load_private_key != NULL) {
        return s_p_load_private_key(s_p_engine, pkey_usage, s_p_arg);
    }
    if (s_p_engine == NULL) {
        return NULL;
    }
    /* Only private-key usages map to an id: PKEY_DECRYPT (2) gives "2" and PKEY_SIGN (3) gives
       "1". PKEY_ENCRYPT and PKEY_VERIFY yield NULL without the engine being called. */
    const vkr_i8_t* p_key_id = pkey_usage == PKEY_DECRYPT ? "2" : pkey_usage == PKEY_SIGN ? "1" : NULL;
    return p_key_id != NULL ? ENGINE_load_private_key((ENGINE*)s_p_engine, p_key_id, NULL, NULL) : NULL;
}

/* OpenSSL's own SM2 operations speak SM2Cipher DER; an engine's key method
 * the raw layout. Which one runs is known once the context is initialised. */
static vkr_bool_t crypto_pkey_ctx_speaks_der(EVP_PKEY_CTX* ctx, EVP_PKEY* p_evp_key)
{
    /* A context served by an engine's method has no provider, so the first test is false for it.
       The SM2 test keeps RSA keys handled by a provider off the DER path, as their ciphertext has
       no SM2Cipher form. */
    return EVP_PKEY_CTX_get0_provider(ctx) != NULL && EVP_PKEY_is_a(p_evp_key, "SM2") ? VKR_TRUE : VKR_FALSE;
}

/* The result is in the raw layout whichever implementation ran: an engine writes straight into the
   caller's buffer, while OpenSSL's DER goes to a temporary buffer and is converted. On failure
   p_encrypted->len keeps the caller's capacity. */
vkr_result_t crypto_pubkey_encrypt(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_encrypted)
{
    if (p_evp_key == NULL || p_encrypted == NULL || p_encrypted->p_data == NULL) {
        return -1;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p_evp_key, NULL);
    if (ctx == NULL) {
        CRYPTO_ERR("EVP_PKEY_CTX_new NULL");
        return -1;
    }
    vkr_result_t result = -1;
    uint8_t* p_der = NULL;
    if (EVP_PKEY_encrypt_init(ctx) > 0) {
        vkr_bool_t der = crypto_pkey_ctx_speaks_der(ctx, p_evp_key);
        /* The 128 spare bytes cover the DER wrapping: two integers of up to 35 bytes, a 34-byte
           hash and the headers. A 16-byte plaintext gets 144 bytes and needs at most 124. */
        size_t der_cap = (size_t)data.len + 128;
        p_der = der ? OPENSSL_malloc(der_cap) : NULL;
        uint8_t* p_out = der ? p_der : p_encrypted->p_data;
        size_t out_len = der ? der_cap : p_encrypted->len;
        /* The NULL test matters after a failed allocation: EVP_PKEY_encrypt with a NULL output
           only reports the size needed and succeeds, which would pass for a finished encryption. */
        if (p_out != NULL && EVP_PKEY_encrypt(ctx, p_out, &out_len, data.p_data, data.len) > 0) {
            size_t raw_len = out_len;
            if (!der ||
                sm2_cipher_der_to_raw(p_der, out_len, p_encrypted->p_data, p_encrypted->len, &raw_len) == 0) {
                p_encrypted->len = (vkr_u32_t)raw_len;
                result = 0;
            }
        }
    }
    if (result != 0) {
        CRYPTO_ERR("EVP_PKEY_encrypt fail.");
    }
    OPENSSL_free(p_der);
    EVP_PKEY_CTX_free(ctx);
    return result;
}

/* Mirror of crypto_pubkey_encrypt: the input is always the raw layout, and it is turned into DER
   only when OpenSSL's own SM2 will read it. */
vkr_result_t crypto_prikey_decrypt(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_decrypted)
{
    if (p_evp_key == NULL || p_decrypted == NULL || p_decrypted->p_data == NULL) {
        return -1;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p_evp_key, NULL);
    if (ctx == NULL) {
        CRYPTO_ERR("EVP_PKEY_CTX_new NULL");
        return -1;
    }
    vkr_result_t result = -1;
    const uint8_t* p_in = data.p_data;
    size_t in_len = data.len;
    uint8_t* p_der = NULL;
    vkr_bool_t ready = EVP_PKEY_decrypt_init(ctx) > 0 ? VKR_TRUE : VKR_FALSE;
    if (ready && crypto_pkey_ctx_speaks_der(ctx, p_evp_key)) {
        /* A raw ciphertext already carries 100 bytes beyond its plaintext, so a small margin is
           enough. For a 16-byte plaintext, 116 raw bytes give a capacity of 132, and the DER takes
           at most 124. */
        size_t der_cap = (size_t)data.len + 16;
        p_der = OPENSSL_malloc(der_cap);
        /* A failed allocation or conversion clears ready, so the decryption below is skipped and
           both cases end in the common error path. */
        ready = p_der != NULL && sm2_cipher_raw_to_der(data.p_data, data.len, p_der, der_cap, &in_len) == 0
                    ? VKR_TRUE
                    : VKR_FALSE;
        p_in = p_der;
    }
    size_t out_len = p_decrypted->len;
    if (ready && EVP_PKEY_decrypt(ctx, p_decrypted->p_data, &out_len, p_in, in_len) > 0) {
        p_decrypted->len = (vkr_u32_t)out_len;
        result = 0;
    } else {
        CRYPTO_ERR("EVP_PKEY_decrypt fail.");
    }
    /* p_der is still NULL when no conversion was needed; OPENSSL_free accepts that, so one exit
       serves both paths. */
    OPENSSL_free(p_der);
    EVP_PKEY_CTX_free(ctx);
    return result;
}

/* Converts a raw SM2 ciphertext to DER. *p_asn1_len is only written, not read as a capacity, so
   the caller must supply a buffer that holds the whole encoding. */
vkr_result_t crypto_pubkey_asn1_encode(const vkr_u8_t* p_cipher, vkr_i32_t cipher_len, vkr_u8_t* p_asn1,
                                       vkr_i32_t* p_asn1_len)
{
    if (p_cipher == NULL || p_asn1 == NULL || p_asn1_len == NULL || cipher_len <= CRYPTO_SM2_RAW_OVERHEAD ||
        cipher_len > 1010) {
        return -1;
    }
    vkr_u8_t work[CRYPTO_PK_WORK_SIZE];
    uint32_t len = 0;
    /* The converter wants the plaintext's length, not the ciphertext's: 116 raw bytes give 116 -
       100 = 16. The range check above keeps this subtraction positive. */
    if (!cipher_to_asn(p_cipher, work, &len, (uint32_t)(cipher_len - CRYPTO_SM2_RAW_OVERHEAD))) {
        return -1;
    }
    memcpy(p_asn1, work, len);
    *p_asn1_len = (vkr_i32_t)len;
    return 0;
}

/* Reverse of crypto_pubkey_asn1_encode, but here *p_cipher_len must hold the capacity of p_cipher
   on entry; it becomes the raw length on success. */
vkr_result_t crypto_pubkey_asn1_decode(const vkr_u8_t* p_asn1, vkr_i32_t asn1_len, vkr_u8_t* p_cipher,
                                       vkr_i32_t* p_cipher_len)
{
    if (p_asn1 == NULL || p_cipher == NULL || p_cipher_len == NULL || asn1_len <= CRYPTO_SM2_RAW_OVERHEAD ||
        asn1_len > 1037) {
        return -1;
    }
    vkr_u8_t work[CRYPTO_PK_WORK_SIZE] = {0};
    uint8_t raw_len = 0;
    /* The order counts: raw_len has its value only once the conversion has succeeded, and only
       then can it be compared with the capacity. */
    if (!asn_to_cipher(p_asn1, (uint32_t)asn1_len, work, &raw_len) || *p_cipher_len < raw_len) {
        return -1;
    }
    memcpy(p_cipher, work, raw_len);
    *p_cipher_len = raw_len;
    return 0;
}

vkr_result_t crypto_pubkey_encrypt_asn1(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_encrypted,
                                        vkr_bool_t asn1_encode)
{
    if (p_encrypted == NULL || p_encrypted->p_data == NULL) {
        return -1;
    }
    vkr_u8_t work[CRYPTO_PK_WORK_SIZE];
    /* Encrypting into a local buffer leaves the caller's data untouched on failure and lets the
       final size be checked before anything is copied out. */
    vchar_t raw = {work, sizeof(work)};
    if (crypto_pubkey_encrypt(p_evp_key, data, &raw) != 0) {
        return -1;
    }
    ike_debug_dump(MODULE_ENC, LEVEL_DEBUG, __FILE__, __LINE__, __func__, work, raw.len, "pk_encrypt: %d",
                   (int)raw.len);
    if (asn1_encode) {
        vkr_u8_t der[CRYPTO_PK_WORK_SIZE];
        vkr_i32_t der_len = 0;
        if (crypto_pubkey_asn1_encode(work, (vkr_i32_t)raw.len, der, &der_len) != 0 ||
            (vkr_u32_t)der_len > p_encrypted->len) {
            return -1;
        }
        memcpy(p_encrypted->p_data, der, (size_t)der_len);
        p_encrypted->len = (vkr_u32_t)der_len;
        return 0;
    }
    /* the caller's capacity, not the work buffer's, bounds the prefixed form */
    if (raw.len + 1 > p_encrypted->len) {
        return -1;
    }
    ((vkr_u8_t*)p_encrypted->p_data)[0] = 0x04;
    /* The raw bytes start one place later to leave room for the prefix, so 116 raw bytes become
       117. */
    memcpy((vkr_u8_t*)p_encrypted->p_data + 1, work, raw.len);
    p_encrypted->len = raw.len + 1;
    return 0;
}

vkr_result_t crypto_prikey_decrypt_asn1(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_decrypted,
                                        vkr_bool_t asn1_decode)
{
    vkr_u8_t work[CRYPTO_PK_WORK_SIZE] = {0};
    vchar_t raw = vchar_empty;
    if (asn1_decode) {
        /* Passed in as the capacity of work, which crypto_pubkey_asn1_decode reads before
           replacing it with the real length. */
        vkr_i32_t raw_len = sizeof(work);
        if (data.p_data == NULL ||
            crypto_pubkey_asn1_decode(data.p_data, (vkr_i32_t)data.len, work, &raw_len) != 0) {
            return -1;
        }
        raw.p_data = work;
        raw.len = (vkr_u32_t)raw_len;
    } else {
        if (data.p_data == NULL || data.len == 0) {
            return -1;
        }
        /* Skips the one-byte prefix that crypto_pubkey_encrypt_asn1 writes in this form: 117 input
           bytes leave 116. The test above for an empty input keeps the length from wrapping below
           zero. */
        raw.p_data = (vkr_u8_t*)data.p_data + 1;
        raw.len = data.len - 1;
    }
    ike_debug_dump(MODULE_ENC, LEVEL_DEBUG, __FILE__, __LINE__, __func__, raw.p_data, raw.len, "pk_decrypt: %d",
                   (int)raw.len);
    return crypto_prikey_decrypt(p_evp_key, raw, p_decrypted);
}

/* The digest a signature covers: H(data), or with the identity H(Z || data). */
static vkr_result_t crypto_sign_digest(EVP_PKEY* p_evp_key, vchar_t data, hash_algorithm_t hash,
                                       vkr_bool_t with_id_pubkey, vkr_u8_t* p_digest, size_t* p_len,
                                       const EVP_MD** pp_md)
{
    const vkr_i8_t* p_name = lookup_algorithm(hash);
    if (p_name == NULL) {
        CRYPTO_ERR("HASH algorithm not support");
        return -1;
    }
    const EVP_MD* md = EVP_get_digestbyname(p_name);
    if (md == NULL) {
        CRYPTO_ERR("EVP_get_digestbyname NULL");
        return -1;
    }
    *pp_md = md;
    vkr_u8_t z[32];
    /* Z is computed only on request, so keys without an SM2 point can still sign and verify when
       the flag is false. */
    if (with_id_pubkey && crypto_sm2_compute_z(p_evp_key, z) != 0) {
        return -1;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    /* The chain stops at the first failing step. Z has to go in before the data, as hashing them
       in the other order gives a different digest and signatures that do not match the peer's. */
    int ok = ctx != NULL && EVP_DigestInit_ex(ctx, md, NULL) == 1 &&
             (!with_id_pubkey || EVP_DigestUpdate(ctx, z, sizeof(z)) == 1) &&
             EVP_DigestUpdate(ctx, data.p_data, data.len) == 1 && EVP_DigestFinal_ex(ctx, p_digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    *p_len = len;
    return ok ? 0 : -1;
}

/* RSA keys sign a DigestInfo; SM2 keys the bare digest. */
static int crypto_pkey_ctx_for_digest(EVP_PKEY_CTX* ctx, EVP_PKEY* p_evp_key, const EVP_MD* md)
{
    /* Setting the digest type works only on a context already initialised for signing or
       verifying, so callers run this after the init call. Other key types need no setting and
       count as success. */
    return !EVP_PKEY_is_a(p_evp_key, "RSA") || EVP_PKEY_CTX_set_signature_md(ctx, md) > 0;
}

/* Hashes the data first and then signs the digest, so the key's method never sees the data itself.
   p_signature->len changes only on success. */
vkr_result_t crypto_prikey_sign(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_signature, hash_algorithm_t hash,
                                vkr_bool_t with_id_pubkey)
{
    if (p_evp_key == NULL || p_signature == NULL || p_signature->p_data == NULL) {
        return -1;
    }
    vkr_u8_t digest[EVP_MAX_MD_SIZE];
    size_t digest_len = 0;
    const EVP_MD* md = NULL;
    if (crypto_sign_digest(p_evp_key, data, hash, with_id_pubkey, digest, &digest_len, &md) != 0) {
        CRYPTO_ERR("pk sign fail");
        return -1;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p_evp_key, NULL);
    if (ctx == NULL) {
        CRYPTO_ERR("EVP_PKEY_CTX_new NULL");
        return -1;
    }
    vkr_result_t result = -1;
    /* Capacity on the way in, since EVP_PKEY_sign refuses a buffer that is too small; the actual
       signature length on the way out. */
    size_t sig_len = p_signature->len;
    if (EVP_PKEY_sign_init(ctx) <= 0) {
        CRYPTO_ERR("EVP_PKEY_sign_init fail");
    } else if (crypto_pkey_ctx_for_digest(ctx, p_evp_key, md) &&
               EVP_PKEY_sign(ctx, p_signature->p_data, &sig_len, digest, digest_len) > 0) {
        p_signature->len = (vkr_u32_t)sig_len;
        result = 0;
    } else {
        CRYPTO_ERR("pk sign fail");
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

vkr_result_t crypto_pubkey_verify(EVP_PKEY* p_evp_key, vchar_t data, vchar_t signature, hash_algorithm_t hash,
                                  vkr_bool_t with_id_pubkey)
{
    if (p_evp_key == NULL || signature.p_data == NULL) {
        return -1;
    }
    vkr_u8_t digest[EVP_MAX_MD_SIZE];
    size_t digest_len = 0;
    const EVP_MD* md = NULL;
    if (crypto_sign_digest(p_evp_key, data, hash, with_id_pubkey, digest, &digest_len, &md) != 0) {
        CRYPTO_ERR("pk verify fail");
        return -1;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p_evp_key, NULL);
    if (ctx == NULL) {
        CRYPTO_ERR("EVP_PKEY_CTX_new NULL");
        return -1;
    }
    vkr_result_t result = -1;
    if (EVP_PKEY_verify_init(ctx) > 0 && crypto_pkey_ctx_for_digest(ctx, p_evp_key, md) &&
        EVP_PKEY_verify(ctx, signature.p_data, signature.len, digest, digest_len) == 1) {
        result = 0;
    } else {
        CRYPTO_ERR("pk verify fail");
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

/* The built-in provider "openssl": its rows in registration order. */
#include "app_ike/crypto/crypto.h"

/* Lists the algorithms of the built-in provider and hands the list out as one static descriptor.
   Each row ties a kind and an algorithm id to a name, an implementation label and a constructor,
   and the row macros set the constructor member that belongs to their kind. Callers of the
   accessor share the same rows. */
#define CRYPTER_ROW(id, name) {CRYPTO_CRYPTER, id, name, "openssl_crypter", {.p_crypter_new = openssl_crypter_new}}
#define HASHER_ROW(id, name) {CRYPTO_HASHER, id, name, "openssl_hasher", {.p_hasher_new = openssl_hasher_new}}
#define SIGNER_ROW(id, name) {CRYPTO_SIGNER, id, name, "openssl_signer", {.p_signer_new = openssl_signer_new}}

/* The random generator row has id 0 and a NULL name, so code that walks the table has to allow for
   a missing name. */
static crypto_entry_t openssl_plugin_st[] = {
    CRYPTER_ROW(ENCR_DES, "DES-CBC"),
    CRYPTER_ROW(ENCR_3DES, "DES-EDE3-CBC"),
    CRYPTER_ROW(ENCR_RC5, "RC5-CBC"),
    CRYPTER_ROW(ENCR_IDEA, "IDEA-CBC"),
    CRYPTER_ROW(ENCR_CAST, "CAST5-CBC"),
    CRYPTER_ROW(ENCR_BLOWFISH, "BF-CBC"),
    CRYPTER_ROW(ENCR_AES_CBC, "AES-CBC"),
    CRYPTER_ROW(ENCR_CAMELLIA_CBC, "CAMELLIA-CBC"),
    CRYPTER_ROW(ENCR_SM1, "SM1-CBC"),
    CRYPTER_ROW(ENCR_SM4, "SM4-CBC"),
    CRYPTER_ROW(ENCR_QX_USR1, "QX-USR1-CBC"),
    HASHER_ROW(HASH_SHA1, "SHA1"),
    HASHER_ROW(HASH_SHA224, "SHA224"),
    HASHER_ROW(HASH_SHA256, "SHA256"),
    HASHER_ROW(HASH_SHA384, "SHA384"),
    HASHER_ROW(HASH_SHA512, "SHA512"),
    HASHER_ROW(HASH_MD5, "MD5"),
    HASHER_ROW(HASH_SM3, "SM3"),
    {CRYPTO_RNG, 0, NULL, "openssl_rng", {.p_rng_new = openssl_rng_new}},
    SIGNER_ROW(AUTH_HMAC_SHA1_96, "HMAC_SHA1_96"),
    SIGNER_ROW(AUTH_HMAC_SHA1_128, "HMAC_SHA1_128"),
    SIGNER_ROW(AUTH_HMAC_SHA1_160, "HMAC_SHA1_160"),
    SIGNER_ROW(AUTH_HMAC_MD5_128, "HMAC_MD5_128"),
    SIGNER_ROW(AUTH_HMAC_SHA2_256_96, "HMAC_SHA2_256_96"),
    SIGNER_ROW(AUTH_HMAC_SHA2_256_128, "HMAC_SHA2_256_128"),
    SIGNER_ROW(AUTH_HMAC_SHA2_256_256, "HMAC_SHA2_256_256"),
    SIGNER_ROW(AUTH_HMAC_SHA2_384_192, "HMAC_SHA2_384_192"),
    SIGNER_ROW(AUTH_HMAC_SHA2_384_384, "HMAC_SHA2_384_384"),
    SIGNER_ROW(AUTH_HMAC_SHA2_512_256, "HMAC_SHA2_512_256"),
    SIGNER_ROW(AUTH_HMAC_SHA2_512_512, "HMAC_SHA2_512_512"),
    SIGNER_ROW(AUTH_HMAC_SM3, "HMAC_SM3"),
};

/* The count follows the array, so a new row needs no change here; the present rows give 31: 11
   ciphers, 7 hashes, 1 generator and 12 signers. */
static crypto_plugin_t crypto_plugin = {"openssl", openssl_plugin_st,
                                        (vkr_i32_t)(sizeof(openssl_plugin_st) / sizeof(openssl_plugin_st[0]))};

/* The result points to static storage and is not the caller's to free. */
crypto_plugin_t* crypto_get_openssl_plugin(void)
{
    return &crypto_plugin;
}

/* Built-in known-answer checks and speed measurements of the crypto
 * provider. Inputs, keys and IVs are digit strings; the expected results
 * were taken from the openssl tool. */
#include "app_ike/crypto/selftest/test_crypto.h"

#include "app_ike/crypto/cert/credentials.h"
#include "app_ike/crypto/crypto_ids.h"
#include "app_ike/crypto/cert/key.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "trace/ike_debug.h"

#include <string.h>
#include <sys/time.h>

/* Checks the crypto provider against stored results and measures its speed. Each check runs one
   operation on input taken from a fixed digit string, compares length and bytes with the expected
   table, and reports the outcome to the trace; the runners ignore the returned flags. The
   measurements share one loop that calls an operation through a function pointer, stops at the
   first failure and derives a rate from the operations completed. The SM2 measurements use the
   keys in the global credentials, so those have to be loaded first. */
#define TC_INFO(...) IKE_TRACE(MODULE_ENC, LEVEL_INFO, __VA_ARGS__)
#define TC_ERR(...) IKE_TRACE(MODULE_ENC, LEVEL_ERROR, __VA_ARGS__)
/* Being a macro, it records the file, line and function of the place that asks for the dump. */
#define TC_DUMP(p, n, ...) ike_debug_dump(MODULE_ENC, LEVEL_DEBUG, __FILE__, __LINE__, __func__, (p), (n), __VA_ARGS__)

/* Serves as input, key and IV alike. It holds 32 digits and a terminating zero, so a case may use
   at most 32 bytes; changing it invalidates the expected tables below. */
static const vkr_u8_t s_digits[] = "12345678901234567890123456789012";

/* The s_enc tables hold the digits encrypted under a key and IV taken from the same digits. Each
   array is as long as its input, so the comparison leaves no room for a padding block. */
static const vkr_u8_t s_enc_sm4_cbc[16] = {0xd2, 0xd6, 0x8e, 0xd9, 0xfe, 0x06, 0xcb, 0x40, 0xc9, 0xa1, 0x50, 0xaa, 0x59, 0x17, 0xf1, 0x5f};
static const vkr_u8_t s_enc_des_cbc[8] = {0x3d, 0x75, 0x95, 0xa9, 0x8b, 0xff, 0x80, 0x9d};
static const vkr_u8_t s_enc_des_ede3_cbc[24] = {0x90, 0x7e, 0x13, 0x0a, 0x61, 0xca, 0xea, 0x40, 0xda, 0x76, 0xff, 0xab, 0x64, 0x0f, 0xd7, 0xab, 0x19, 0xd3, 0xc6, 0x5b, 0x21, 0x2c, 0x8b, 0x78};
static const vkr_u8_t s_enc_aes_128_cbc[16] = {0xd8, 0xb5, 0x98, 0x48, 0xc7, 0x67, 0x0c, 0x94, 0xb2, 0x9b, 0x54, 0xd2, 0x37, 0x9e, 0x2e, 0x7a};
static const vkr_u8_t s_enc_aes_256_cbc[32] = {0x7b, 0x94, 0x67, 0x9e, 0x52, 0x64, 0xbf, 0x84, 0x06, 0x9c, 0x68, 0x64, 0x33, 0x07, 0xef, 0x80, 0xc1, 0xeb, 0xf3, 0x43, 0x56, 0x51, 0x58, 0x5b, 0xbe, 0xf7, 0xc2, 0x74, 0xf4, 0x39, 0x57, 0x62};
/* The s_dec tables come from decrypting the digits themselves as if they were ciphertext. They are
   not the reverse of the s_enc tables, so encryption and decryption are checked independently. */
static const vkr_u8_t s_dec_sm4_cbc[16] = {0x53, 0xca, 0xbb, 0x23, 0x9f, 0x73, 0x7e, 0xf2, 0x1c, 0x7a, 0x7d, 0x68, 0x20, 0x28, 0xe0, 0x39};
static const vkr_u8_t s_dec_des_cbc[8] = {0xc4, 0xda, 0xda, 0xdf, 0xb4, 0xc4, 0xbc, 0x4b};
static const vkr_u8_t s_dec_des_ede3_cbc[24] = {0x87, 0x86, 0xdc, 0x27, 0xa2, 0xcd, 0x33, 0xcb, 0xbc, 0x46, 0x1a, 0xc3, 0xe9, 0x6c, 0x38, 0x71, 0x70, 0x4d, 0xf4, 0x9a, 0x8c, 0x4c, 0xb5, 0xe2};
static const vkr_u8_t s_dec_aes_128_cbc[16] = {0x15, 0x39, 0x33, 0x61, 0x7c, 0xcf, 0x9c, 0x67, 0xc5, 0x4a, 0x2b, 0xf3, 0xc0, 0x16, 0xaa, 0x01};
static const vkr_u8_t s_dec_aes_256_cbc[32] = {0x05, 0x09, 0x7e, 0x8b, 0x37, 0xde, 0x69, 0xdb, 0x43, 0x4c, 0x16, 0x2e, 0x1e, 0xbe, 0xec, 0xea, 0xa5, 0x95, 0x82, 0x9d, 0x45, 0xd0, 0x44, 0x9b, 0x4b, 0x00, 0x61, 0xb1, 0xcf, 0xe7, 0xaf, 0x45};
/* The digest tables cover all 32 digits, without the terminating zero. */
static const vkr_u8_t s_hash_sm3[32] = {0x2d, 0x7a, 0x30, 0xb6, 0x92, 0xe0, 0xc6, 0xc1, 0xe1, 0x58, 0x4c, 0x88, 0x89, 0x37, 0x3c, 0x8b, 0x80, 0xb4, 0xec, 0x12, 0xf9, 0x07, 0xff, 0xdb, 0xfb, 0x30, 0xac, 0xf3, 0xf2, 0x1a, 0xea, 0x64};
static const vkr_u8_t s_hash_sha1[20] = {0x93, 0x7d, 0xcb, 0x68, 0xf7, 0x30, 0x8e, 0xec, 0xdb, 0x70, 0x2e, 0xf1, 0x5f, 0xaa, 0x02, 0x73, 0x5f, 0xc3, 0xcc, 0x61};
static const vkr_u8_t s_hash_sha224[28] = {0x3f, 0xa2, 0x82, 0x0c, 0x79, 0xb0, 0x91, 0xf2, 0xed, 0x6e, 0x0f, 0x81, 0x22, 0x24, 0x3e, 0xee, 0xc4, 0x76, 0xe5, 0x9d, 0xad, 0xd7, 0x8d, 0x16, 0x26, 0x6c, 0xe5, 0x35};
static const vkr_u8_t s_hash_sha256[32] = {0xe1, 0xb8, 0x5b, 0x27, 0xd6, 0xbc, 0xb0, 0x58, 0x46, 0xc1, 0x8e, 0x6a, 0x48, 0xf1, 0x18, 0xe8, 0x9f, 0x0c, 0x05, 0x87, 0x14, 0x0d, 0xe9, 0xfb, 0x33, 0x59, 0xf8, 0x37, 0x0d, 0x0d, 0xba, 0x08};
static const vkr_u8_t s_hash_sha384[48] = {0x62, 0xf1, 0x40, 0xc5, 0x6c, 0x96, 0x60, 0x44, 0xf1, 0x06, 0xab, 0xe5, 0x01, 0x5b, 0xb4, 0xd4, 0xe8, 0xe1, 0x13, 0x80, 0x50, 0x3c, 0xde, 0x20, 0x23, 0x60, 0x7d, 0xca, 0xce, 0xf5, 0x25, 0xb5, 0x50, 0xb5, 0x20, 0x8d, 0xa2, 0x44, 0x40, 0xd5, 0xb5, 0x64, 0x12, 0x82, 0x2c, 0x6f, 0x59, 0x8d};
static const vkr_u8_t s_hash_sha512[64] = {0xf5, 0x10, 0x66, 0x60, 0xc3, 0xdd, 0xa2, 0x3f, 0x16, 0xda, 0xa9, 0xac, 0x5b, 0x81, 0x1b, 0x96, 0x30, 0x77, 0xf5, 0xbc, 0x0a, 0xf8, 0x9f, 0x85, 0x80, 0x4f, 0x0d, 0xe8, 0xe4, 0x24, 0xf0, 0x10, 0xf9, 0x8d, 0x66, 0xf3, 0x94, 0x42, 0x50, 0x6f, 0xf9, 0x47, 0xfd, 0x91, 0x1f, 0x18, 0xc7, 0xa7, 0xa5, 0xda, 0x63, 0x9a, 0x63, 0xe8, 0xd3, 0xb4, 0xe2, 0x33, 0xf7, 0x41, 0x43, 0xd9, 0x51, 0xc1};
/* The HMAC tables use the 32 digits both as key and as message, and hold untruncated results. */
static const vkr_u8_t s_hmac_sm3[32] = {0xa1, 0x0e, 0xda, 0xa4, 0x7f, 0x4e, 0xbc, 0x0c, 0x8a, 0x2a, 0xed, 0x13, 0x75, 0x0c, 0x22, 0x81, 0xa0, 0x86, 0xb7, 0x11, 0x6a, 0x7c, 0x4d, 0x62, 0x0a, 0x7c, 0xc2, 0x6d, 0xbd, 0x84, 0x38, 0x32};
static const vkr_u8_t s_hmac_sha1_160[20] = {0xe4, 0x2b, 0xd2, 0x2d, 0xec, 0xc4, 0x71, 0x01, 0xe2, 0x8f, 0x87, 0x25, 0x18, 0x1e, 0xa1, 0xc4, 0x31, 0x0c, 0xa2, 0xf8};
static const vkr_u8_t s_hmac_sha2_256_256[32] = {0xa7, 0x15, 0x5d, 0x5b, 0x5a, 0x6d, 0xfc, 0xe0, 0xed, 0x72, 0x6c, 0x4c, 0x9c, 0x2e, 0xd4, 0x71, 0x02, 0x25, 0xe2, 0x9b, 0xed, 0xf1, 0x2c, 0x87, 0x7c, 0xe5, 0xab, 0xbe, 0xe5, 0x59, 0x5d, 0xbd};
static const vkr_u8_t s_hmac_sha2_384_384[48] = {0x5a, 0x44, 0x62, 0x46, 0x8b, 0xe2, 0x71, 0x9a, 0xd6, 0x9e, 0x38, 0xb2, 0xa0, 0x6f, 0xb1, 0x67, 0x71, 0x46, 0x48, 0x12, 0xb0, 0x60, 0x93, 0x30, 0x41, 0x66, 0x88, 0xe3, 0xad, 0x46, 0xbd, 0x39, 0xf5, 0x5e, 0x1b, 0xb7, 0x18, 0x34, 0x71, 0x78, 0xb5, 0xab, 0xad, 0xf8, 0x51, 0x35, 0x36, 0x71};
/* Holds 64 bytes and is compared in full by the AUTH_HMAC_SHA2_512_512 row. */
static const vkr_u8_t s_hmac_sha2_512_384[64] = {0xc4, 0xda, 0xf9, 0xd5, 0x89, 0xa0, 0x2b, 0xfd, 0x29, 0x24, 0x8a, 0xdd, 0x4c, 0xc8, 0x4e, 0xd0, 0xb3, 0xb6, 0x7c, 0x7a, 0xc7, 0x33, 0xc8, 0xb6, 0x19, 0x20, 0xf7, 0x04, 0x2f, 0x3d, 0x2f, 0x70, 0xb0, 0x75, 0x1c, 0x60, 0x79, 0xcb, 0x7c, 0xf9, 0xba, 0xee, 0x82, 0xcc, 0x7f, 0x09, 0x15, 0xa3, 0x6f, 0x72, 0x8c, 0x14, 0x24, 0x7a, 0xda, 0x83, 0x0e, 0x72, 0xf9, 0xe7, 0x5e, 0x1c, 0x76, 0xeb};

static vkr_bool_t test_compare(const vkr_u8_t* p_got, vkr_i32_t got_len, const vkr_u8_t* p_want, vkr_i32_t want_len)
{
    /* Lengths are compared first, so memcmp runs only when both sides have want_len bytes: 20
       against 32 fails without reading either buffer. */
    return got_len == want_len && memcmp(p_got, p_want, (size_t)want_len) == 0 ? VKR_TRUE : VKR_FALSE;
}

vkr_bool_t test_crypter_encrypt(vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t inlen, const vkr_u8_t* p_key,
                                vkr_i32_t keylen, vkr_u8_t* p_iv, const vkr_u8_t* p_encrypt, vkr_i32_t encryptlen,
                                const vkr_i8_t* p_name)
{
    /* The upper limit of 256 matches the local output buffer, which receives as many bytes as the
       input has. An input of 0 or 257 bytes is refused before the cipher is called. */
    if (p_in == NULL || p_key == NULL || p_iv == NULL || p_encrypt == NULL || p_name == NULL || inlen <= 0 ||
        inlen > 256) {
        TC_INFO("test_crypter_encrypt input is null.");
        return VKR_FALSE;
    }
    vkr_u8_t out[256] = {0};
    if (ike_cipher_encrypt_sync(algos, p_in, out, inlen, p_key, keylen, p_iv) != 0) {
        TC_ERR("ike_cipher_encrypt_sync: %s error.", p_name);
        return VKR_FALSE;
    }
    /* The result length is taken to be the input length, as the cipher call reports none; expected
       data of another length therefore counts as a mismatch. */
    if (test_compare(out, inlen, p_encrypt, encryptlen)) {
        TC_INFO("ike_cipher_encrypt_sync: %s success.", p_name);
        return VKR_TRUE;
    }
    TC_ERR("test_crypter_encrypt(%s) : result len or data is different from the past.", p_name);
    /* Both values are dumped so that the difference can be read from the trace at debug level. */
    TC_DUMP(out, (vkr_u32_t)inlen, "the result of ike_cipher_encrypt_sync: ");
    TC_DUMP(p_encrypt, (vkr_u32_t)encryptlen, "the result of old ike_cipher_encrypt_sync: ");
    return VKR_FALSE;
}

/* Mirrors the encryption check with the cipher run in the other direction. The IV is passed as
   writable memory, so a caller should supply a fresh copy for each run. */
vkr_bool_t test_crypter_decrypt(vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t inlen, const vkr_u8_t* p_key,
                                vkr_i32_t keylen, vkr_u8_t* p_iv, const vkr_u8_t* p_decrypt, vkr_i32_t decryptlen,
                                const vkr_i8_t* p_name)
{
    /* The length bound protects the 256-byte output buffer, as decryption also writes inlen bytes. */
    if (p_in == NULL || p_key == NULL || p_iv == NULL || p_decrypt == NULL || p_name == NULL || inlen <= 0 ||
        inlen > 256) {
        TC_INFO("test_crypter_decrypt input is null.");
        return VKR_FALSE;
    }
    vkr_u8_t out[256] = {0};
    if (ike_cipher_decrypt_sync(algos, p_in, out, inlen, p_key, keylen, p_iv) != 0) {
        TC_ERR("ike_cipher_decrypt_sync: %s error.", p_name);
        return VKR_FALSE;
    }
    if (test_compare(out, inlen, p_decrypt, decryptlen)) {
        TC_INFO("ike_cipher_decrypt_sync: %s success.", p_name);
        return VKR_TRUE;
    }
    TC_ERR("test_crypter_decrypt(%s): result len or data is different from the past.", p_name);
    TC_DUMP(out, (vkr_u32_t)inlen, "ike_cipher_decrypt_sync:");
    TC_DUMP(p_decrypt, (vkr_u32_t)decryptlen, " old ike_cipher_decrypt_sync:");
    return VKR_FALSE;
}

vkr_bool_t test_hash_get(vkr_i32_t algos, const vkr_u8_t* p_data, vkr_i32_t len, const vkr_u8_t* p_digest,
                         vkr_i32_t digest_len, const vkr_i8_t* p_name)
{
    if (p_data == NULL || p_digest == NULL || p_name == NULL) {
        TC_INFO("test_hash_get input is null.");
        return VKR_FALSE;
    }
    /* 64 bytes hold the longest digest among the cases, SHA-512; a longer algorithm would need a
       larger buffer. */
    vkr_u8_t out[64] = {0};
    vkr_i32_t out_len = 0;
    if (ike_hash_get_hash(algos, p_data, len, out, &out_len) != 0) {
        TC_ERR("ike_hash_get_hash: %s error.", p_name);
        return VKR_FALSE;
    }
    /* The length reported by the hash call takes part in the comparison, so a digest with the
       right prefix but the wrong size fails. */
    if (test_compare(out, out_len, p_digest, digest_len)) {
        TC_INFO("test_hash_get: %s success.", p_name);
        return VKR_TRUE;
    }
    TC_ERR("test_hash_get (%s): result len or data is different from the past.", p_name);
    TC_DUMP(out, (vkr_u32_t)out_len, "ike_hash_get_hash:");
    TC_DUMP(p_digest, (vkr_u32_t)digest_len, " old ike_hash_get_hash:");
    return VKR_FALSE;
}

vkr_bool_t test_hmac_get(vkr_i32_t algos, const vkr_u8_t* p_key, vkr_i32_t keylen, const vkr_u8_t* p_data,
                         vkr_i32_t len, const vkr_u8_t* p_macdata, vkr_i32_t mac_len, const vkr_i8_t* p_name)
{
    if (p_key == NULL || p_data == NULL || p_macdata == NULL || p_name == NULL) {
        TC_INFO("test_hmac_get input is null.");
        return VKR_FALSE;
    }
    /* 64 bytes suffice for an untruncated HMAC with SHA-512, the longest in the case table. */
    vkr_u8_t out[64] = {0};
    vkr_i32_t out_len = 0;
    /* The cast is needed because ike_hmac_get_mac takes its key through a non-const pointer. */
    if (ike_hmac_get_mac(algos, (vkr_u8_t*)p_key, keylen, p_data, len, out, &out_len) != 0) {
        TC_ERR("ike_hmac_get_mac: %s error.", p_name);
        return VKR_FALSE;
    }
    if (test_compare(out, out_len, p_macdata, mac_len)) {
        TC_INFO("test_hmac_get: %s success", p_name);
        return VKR_TRUE;
    }
    TC_ERR("test_hmac_get(%s): result len or data is different from the past.", p_name);
    TC_DUMP(out, (vkr_u32_t)out_len, "ike_hmac_get_mac:");
    TC_DUMP(p_macdata, (vkr_u32_t)mac_len, "old ike_hmac_get_mac:");
    return VKR_FALSE;
}

/* Checks only that the generator delivers the requested number of bytes; the quality of the bytes
   is not judged. */
vkr_bool_t test_random_get(vkr_i32_t size)
{
    vkr_u8_t buf[256];
    /* The range tests come first, so the generator is not called with a size that is not positive
       or exceeds the 256-byte buffer. */
    if (size <= 0 || size > (vkr_i32_t)sizeof(buf) || ike_random_get(buf, size) != size) {
        TC_ERR("ike_random_get fail.");
        return VKR_FALSE;
    }
    TC_DUMP(buf, (vkr_u32_t)size, "ike_random_get:");
    return VKR_TRUE;
}

typedef struct test_cipher_case_st {
    vkr_i32_t algos;
    vkr_i32_t len; /* input, key and IV length */
    const vkr_u8_t* p_enc;
    const vkr_u8_t* p_dec;
    const vkr_i8_t* p_name;
} test_cipher_case_t;

/* The length also selects the key size: ENCR_AES_CBC appears with 16 for AES-128 and with 32 for
   AES-256. The 3DES row uses 24, which is a three-part key and three 8-byte blocks of input. */
static const test_cipher_case_t s_cipher_cases[] = {
    {ENCR_SM4, 16, s_enc_sm4_cbc, s_dec_sm4_cbc, "sm4"},
    {ENCR_DES, 8, s_enc_des_cbc, s_dec_des_cbc, "des-cbc"},
    {ENCR_3DES, 24, s_enc_des_ede3_cbc, s_dec_des_ede3_cbc, "des-ede3-cbc"},
    {ENCR_AES_CBC, 16, s_enc_aes_128_cbc, s_dec_aes_128_cbc, "aes-128-cbc"},
    {ENCR_AES_CBC, 32, s_enc_aes_256_cbc, s_dec_aes_256_cbc, "aes-256-cbc"},
};

/* Works on true arrays only; given a pointer it would divide the pointer size instead of the array
   size. */
#define TEST_COUNT(a) (sizeof(a) / sizeof((a)[0]))

void test_crypter_encrypt_ex(void)
{
    for (size_t i = 0; i < TEST_COUNT(s_cipher_cases); i++) {
        const test_cipher_case_t* c = &s_cipher_cases[i];
        /* 32 bytes are copied whatever the cipher, which is more than the 8 or 16 bytes a block
           cipher here takes as its IV. */
        vkr_u8_t iv[32];
        /* The IV is copied anew for each case because the cipher call gets it as writable memory
           and s_digits is constant. */
        memcpy(iv, s_digits, sizeof(iv));
        test_crypter_encrypt(c->algos, s_digits, c->len, s_digits, c->len, iv, c->p_enc, c->len, c->p_name);
    }
}

void test_crypter_decrypt_ex(void)
{
    for (size_t i = 0; i < TEST_COUNT(s_cipher_cases); i++) {
        const test_cipher_case_t* c = &s_cipher_cases[i];
        vkr_u8_t iv[32];
        memcpy(iv, s_digits, sizeof(iv));
        /* The digits are the ciphertext here, which is why p_dec and not p_enc is the expected
           result. */
        test_crypter_decrypt(c->algos, s_digits, c->len, s_digits, c->len, iv, c->p_dec, c->len, c->p_name);
    }
}

void test_hash_get_ex(void)
{
    /* The length in each row equals the size of its digest array, so a new row needs both to
       agree. */
    static const struct {
        vkr_i32_t algos;
        const vkr_u8_t* p_digest;
        vkr_i32_t len;
        const vkr_i8_t* p_name;
    } cases[] = {
        {HASH_SM3, s_hash_sm3, 32, "sm3"},          {HASH_SHA1, s_hash_sha1, 20, "sha1"},
        {HASH_SHA224, s_hash_sha224, 28, "sha224"}, {HASH_SHA256, s_hash_sha256, 32, "sha256"},
        {HASH_SHA384, s_hash_sha384, 48, "sha384"}, {HASH_SHA512, s_hash_sha512, 64, "sha512"},
    };
    for (size_t i = 0; i < TEST_COUNT(cases); i++) {
        /* A failed case does not end the loop, so one run reports on each algorithm. */
        test_hash_get(cases[i].algos, s_digits, 32, cases[i].p_digest, cases[i].len, cases[i].p_name);
    }
}

void test_hmac_get_ex(void)
{
    /* The rows name the untruncated variants, so the expected length equals the digest size, such
       as 20 for SHA-1 and 48 for SHA-384. */
    static const struct {
        vkr_i32_t algos;
        const vkr_u8_t* p_mac;
        vkr_i32_t len;
        const vkr_i8_t* p_name;
    } cases[] = {
        {AUTH_HMAC_SM3, s_hmac_sm3, 32, "hmac_sm3"},
        {AUTH_HMAC_SHA1_160, s_hmac_sha1_160, 20, "hmac_sha1_160"},
        {AUTH_HMAC_SHA2_256_256, s_hmac_sha2_256_256, 32, "hmac_sha2_256_256"},
        {AUTH_HMAC_SHA2_384_384, s_hmac_sha2_384_384, 48, "hmac_sha2_384_384"},
        {AUTH_HMAC_SHA2_512_512, s_hmac_sha2_512_384, 64, "hmac_sha2_512_384"},
    };
    for (size_t i = 0; i < TEST_COUNT(cases); i++) {
        test_hmac_get(cases[i].algos, s_digits, 32, s_digits, 32, cases[i].p_mac, cases[i].len, cases[i].p_name);
    }
}

void test_random_get_ex(vkr_i32_t size)
{
    test_random_get(size);
}

/* SM1 has no expected table, so this run shows only whether the call succeeds and dumps the result
   for inspection. */
void test_crypter_sm1_encrypt_ex(void)
{
    vkr_u8_t out[16];
    vkr_u8_t iv[16];
    memcpy(iv, s_digits, sizeof(iv));
    if (ike_cipher_encrypt_sync(ENCR_SM1, s_digits, out, 16, s_digits, 16, iv) != 0) {
        TC_ERR("ike_cipher_encrypt_sync fail");
        return;
    }
    TC_DUMP(out, sizeof(out), "the result of ike_cipher_encrypt_sync: ");
}

/* Decrypts the digits directly and not the output of the SM1 encryption run, so the two dumps are
   not a round trip. */
void test_crypter_sm1_decrypt_ex(void)
{
    vkr_u8_t out[16];
    vkr_u8_t iv[16];
    memcpy(iv, s_digits, sizeof(iv));
    if (ike_cipher_decrypt_sync(ENCR_SM1, s_digits, out, 16, s_digits, 16, iv) != 0) {
        TC_ERR("ike_cipher_decrypt_sync fail");
        return;
    }
    TC_DUMP(out, sizeof(out), "the result of ike_cipher_decrypt_sync: ");
}

/* Runs the checks one after another without stopping at a failure. Each one sets up its own
   buffers and IV, so none depends on the result of an earlier one, and the verdicts are found only
   in the trace. */
void test_crypto(void)
{
    TC_INFO("------------------------测试对称加密并验证结果------------------------");
    test_crypter_encrypt_ex();
    TC_INFO("------------------------测试对称解密并验证结果------------------------");
    test_crypter_decrypt_ex();
    TC_INFO("------------------------测试获取随机数       ------------------------");
    /* Any size from 1 to 256 would be accepted here. */
    test_random_get_ex(20);
    TC_INFO("------------------------测试HASH             ------------------------");
    test_hash_get_ex();
    TC_INFO("------------------------测试HAMC             ------------------------");
    test_hmac_get_ex();
    TC_INFO("------------------------测试对称加密sm1------------------------");
    test_crypter_sm1_encrypt_ex();
    TC_INFO("------------------------测试对称解密sm1------------------------");
    test_crypter_sm1_decrypt_ex();
}

/* Works in two modes: with p_use NULL it stores the current time in p_tv, otherwise it leaves p_tv
   alone and writes the seconds passed since then. A start of 10 s 250000 us and a present time of
   12 s 750000 us give 2 + 0.5 = 2.5. Whole seconds are subtracted before the conversion, because a
   float cannot hold a present-day epoch time to the second. */
void get_use_time(vkr_timeval_t* p_tv, vkr_f32_t* p_use)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    if (p_tv == NULL) {
        return;
    }
    if (p_use == NULL) {
        p_tv->tv_sec = now.tv_sec;
        p_tv->tv_usec = now.tv_usec;
        return;
    }
    *p_use = (vkr_f32_t)(now.tv_sec - p_tv->tv_sec) + (vkr_f32_t)(now.tv_usec - p_tv->tv_usec) / 1e6f;
}

/* The rate of the operations actually done: an early stop must not be
 * credited with the ones it skipped. */
static vkr_f32_t bench_rate(vkr_i32_t done, const vkr_timeval_t* p_start)
{
    vkr_f32_t use = 0;
    /* Casting away const is harmless, as get_use_time only reads the start time when an output is
       given. */
    get_use_time((vkr_timeval_t*)p_start, &use);
    /* The clock may show no progress on a very short run, or be set back meanwhile; the rate is
       then 0 instead of a division by zero or a negative number. */
    return use > 0 ? (vkr_f32_t)done / use : 0;
}

/* An operation returns 0 for success, and anything else ends the measurement. */
typedef vkr_i32_t (*bench_op_t)(const void* p_args);

/* Returns how many operations succeeded and stores their rate. If number is 1000 and the 401st
   call fails, the result is 400 and the rate covers those 400. A number of 0 or less runs nothing
   and gives a rate of 0. */
static vkr_i32_t bench_loop(vkr_i32_t number, bench_op_t op, const void* p_args, const vkr_i8_t* p_error,
                            vkr_f32_t* p_rate)
{
    vkr_timeval_t start;
    get_use_time(&start, NULL);
    vkr_i32_t done = 0;
    /* The counter moves only after a success, so the failing call is not counted, though its time
       is part of the measurement. */
    while (done < number) {
        if (op(p_args) != 0) {
            TC_ERR("%s", p_error);
            break;
        }
        done++;
    }
    *p_rate = bench_rate(done, &start);
    return done;
}

/* Bundles the arguments of a cipher call so that they fit through the single pointer of
   bench_op_t. It only borrows the buffers, which have to outlive the loop. */
typedef struct bench_cipher_args_st {
    vkr_i32_t algos;
    const vkr_u8_t* p_in;
    vkr_i32_t inlen;
    const vkr_u8_t* p_key;
    vkr_i32_t keylen;
    vkr_u8_t* p_out;
    vkr_u8_t* p_iv;
} bench_cipher_args_t;

static vkr_i32_t bench_encrypt_op(const void* p)
{
    const bench_cipher_args_t* a = p;
    /* Output and IV buffers are the same on each pass and are not reset in between; the result is
       not compared with anything. */
    return ike_cipher_encrypt_sync(a->algos, a->p_in, a->p_out, a->inlen, a->p_key, a->keylen, a->p_iv);
}

static vkr_i32_t bench_decrypt_op(const void* p)
{
    const bench_cipher_args_t* a = p;
    return ike_cipher_decrypt_sync(a->algos, a->p_in, a->p_out, a->inlen, a->p_key, a->keylen, a->p_iv);
}

/* p_out must have room for the result of one call, since each pass overwrites it. The returned
   count falls short of number when an operation failed. */
vkr_i32_t bench_crypter_enrypt(vkr_i32_t number, vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t inlen,
                               const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_out, vkr_u8_t* p_iv,
                               const vkr_i8_t* p_name)
{
    bench_cipher_args_t args = {algos, p_in, inlen, p_key, keylen, p_out, p_iv};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(number, bench_encrypt_op, &args, " cipher encrypt error.", &rate);
    TC_INFO("%s cipher encrypt speed in %d: %0.2f/s", p_name, done, rate);
    return done;
}

/* Differs from the encryption measurement only in the operation given to the loop, so the two
   rates can be compared directly. */
vkr_i32_t bench_crypter_derypt(vkr_i32_t number, vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t inlen,
                               const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_out, vkr_u8_t* p_iv,
                               const vkr_i8_t* p_name)
{
    bench_cipher_args_t args = {algos, p_in, inlen, p_key, keylen, p_out, p_iv};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(number, bench_decrypt_op, &args, " cipher decrypt error.", &rate);
    TC_INFO("%s cipher decrypt speed in %d: %0.2f/s", p_name, done, rate);
    return done;
}

/* Shared by the HMAC, hash and random operations; a hash leaves the key empty, and random
   generation uses only len and p_out. */
typedef struct bench_mac_args_st {
    vkr_i32_t algos;
    vkr_u8_t* p_key;
    vkr_i32_t keylen;
    const vkr_u8_t* p_data;
    vkr_i32_t len;
    vkr_u8_t* p_out;
} bench_mac_args_t;

static vkr_i32_t bench_hmac_op(const void* p)
{
    const bench_mac_args_t* a = p;
    /* The call requires somewhere to store the MAC length, but the measurement has no use for it. */
    vkr_i32_t mac_len = 0;
    return ike_hmac_get_mac(a->algos, a->p_key, a->keylen, a->p_data, a->len, a->p_out, &mac_len);
}

static vkr_i32_t bench_hash_op(const void* p)
{
    const bench_mac_args_t* a = p;
    vkr_i32_t digest_len = 0;
    return ike_hash_get_hash(a->algos, a->p_data, a->len, a->p_out, &digest_len);
}

static vkr_i32_t bench_random_op(const void* p)
{
    const bench_mac_args_t* a = p;
    /* Success is reported by ike_random_get as the byte count, which the loop would take for an
       error. Getting 20 of 20 bytes therefore becomes 0, and any other count becomes -1. */
    return ike_random_get(a->p_out, a->len) == a->len ? 0 : -1;
}

vkr_i32_t bench_hmac_get(vkr_i32_t number, vkr_i32_t algos, vkr_u8_t* p_key, vkr_i32_t keylen,
                         const vkr_u8_t* p_data, vkr_i32_t len, vkr_u8_t* p_mac, vkr_i32_t maclen,
                         const vkr_i8_t* p_name)
{
    (void)maclen;
    /* p_mac has to hold the whole MAC, as no capacity is passed on to the HMAC call. */
    bench_mac_args_t args = {algos, p_key, keylen, p_data, len, p_mac};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(number, bench_hmac_op, &args, "ike_hmac_get_mac error.", &rate);
    TC_INFO("%s speed in %d: %0.2f/s", p_name, done, rate);
    return done;
}

vkr_i32_t bench_hash_get(vkr_i32_t number, vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t len,
                         vkr_u8_t* p_digest, vkr_i32_t digest_len, const vkr_i8_t* p_name)
{
    (void)digest_len;
    /* p_digest has to be large enough for the chosen algorithm, since the hash call is given no
       limit. */
    bench_mac_args_t args = {algos, NULL, 0, p_in, len, p_digest};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(number, bench_hash_op, &args, "ike_hash_get_hash error.", &rate);
    TC_INFO("%s speed in %d: %0.2f/s", p_name, done, rate);
    return done;
}

vkr_i32_t bench_random_get(vkr_i32_t number, vkr_i32_t size, vkr_u8_t* p_buf)
{
    /* Here len means the number of bytes drawn per operation, so the reported rate counts requests
       and not bytes. */
    bench_mac_args_t args = {0, NULL, 0, NULL, size, p_buf};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(number, bench_random_op, &args, "ike_random_get error.", &rate);
    TC_INFO("random speed in %d: %0.2f/s", done, rate);
    return done;
}

void bench_sm4_crypter_enrypt_ex(vkr_i32_t number)
{
    vkr_u8_t out[16];
    vkr_u8_t iv[16];
    memcpy(iv, s_digits, sizeof(iv));
    /* One operation encrypts a single 16-byte block, so the rate includes the per-call overhead
       and is not a bulk throughput figure. */
    bench_crypter_enrypt(number, ENCR_SM4, s_digits, 16, s_digits, 16, out, iv, "sm4");
}

void bench_sm4_crypter_derypt_ex(vkr_i32_t number)
{
    vkr_u8_t out[256];
    vkr_u8_t iv[16];
    memcpy(iv, s_digits, sizeof(iv));
    /* Decrypts the stored SM4 ciphertext of the digits, one 16-byte block per operation. */
    bench_crypter_derypt(number, ENCR_SM4, s_enc_sm4_cbc, 16, s_digits, 16, out, iv, "sm4");
}

void bench_hmac_sm3_get_ex(vkr_i32_t number)
{
    vkr_u8_t key[32];
    vkr_u8_t mac[32];
    /* The key is copied because bench_hmac_get takes it through a non-const pointer. */
    memcpy(key, s_digits, sizeof(key));
    bench_hmac_get(number, AUTH_HMAC_SM3, key, 32, s_digits, 32, mac, 32, "hamc_sm3");
}

void bench_random_get_ex(vkr_i32_t number)
{
    vkr_u8_t buf[20];
    bench_random_get(number, 20, buf);
}

void bench_hash_sm3_get_ex(vkr_i32_t number)
{
    vkr_u8_t digest[32];
    /* Hashes 16 digits per operation, whereas the known-answer check hashes 32, so s_hash_sm3 is
       not the digest produced here. */
    bench_hash_get(number, HASH_SM3, s_digits, 16, digest, 32, "hash_sm3");
}

/* SM2 timings over the loaded credentials; the input and output byte strings
 * are the caller's, the output's length its capacity. */
typedef struct bench_sm2_args_st {
    vchar_t in;
    vchar_t out;
} bench_sm2_args_t;

static vkr_i32_t bench_sm2_encrypt_op(const void* p)
{
    const bench_sm2_args_t* a = p;
    /* The call gets a copy because it can rewrite the length with the size of its result. With a
       1024-byte buffer, each pass thus starts again from a capacity of 1024. */
    vchar_t out = a->out;
    return crypto_pubkey_encrypt_asn1(crt_cfg.p_encr_pub_key, a->in, &out, VKR_TRUE);
}

static vkr_i32_t bench_sm2_decrypt_op(const void* p)
{
    const bench_sm2_args_t* a = p;
    /* The local copy keeps the full capacity in the arguments for the next pass, while the bytes
       still go to the shared buffer. */
    vchar_t out = a->out;
    return crypto_prikey_decrypt_asn1(crt_cfg.p_encr_priv_key, a->in, &out, VKR_TRUE);
}

static vkr_i32_t bench_sm2_sign_op(const void* p)
{
    const bench_sm2_args_t* a = p;
    /* Copied for the same reason as in encryption: the signature length may replace the capacity. */
    vchar_t out = a->out;
    return crypto_prikey_sign(crt_cfg.p_sign_priv_key, a->in, &out, HASH_SM3, VKR_TRUE);
}

static vkr_i32_t bench_sm2_verify_op(const void* p)
{
    const bench_sm2_args_t* a = p;
    /* For verification the out member carries the signature as an input, so it is passed by value
       and needs no copy. */
    return crypto_pubkey_verify(crt_cfg.p_sign_pub_key, a->in, a->out, HASH_SM3, VKR_TRUE);
}

/* Because out arrives by value, the caller does not learn the ciphertext length from this
   function. */
vkr_i32_t bench_sm2_encrypt(vchar_t in, vchar_t out, vkr_i32_t count)
{
    bench_sm2_args_t args = {in, out};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(count, bench_sm2_encrypt_op, &args, "SM2加密失败", &rate);
    TC_INFO("SM2加密, 次数：%d, 速率 %0.2f/s", done, rate);
    return done;
}

/* The length of in has to be the exact ciphertext length, not the capacity of the buffer that
   holds it. */
vkr_i32_t bench_sm2_decrypt(vchar_t in, vchar_t out, vkr_i32_t count)
{
    bench_sm2_args_t args = {in, out};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(count, bench_sm2_decrypt_op, &args, "SM2解密失败", &rate);
    TC_INFO("SM2解密, 次数: %d, 速率 %0.2f/s", done, rate);
    return done;
}

/* The caller's signature length stays unchanged, so it has to be obtained by a separate signing
   call. */
vkr_i32_t bench_sm2_sign(vchar_t in, vchar_t out, vkr_i32_t count)
{
    bench_sm2_args_t args = {in, out};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(count, bench_sm2_sign_op, &args, "SM2签名失败", &rate);
    TC_INFO("SM2签名, 次数: %d 速率: %0.2f/s", done, rate);
    return done;
}

/* `sig` is the signature to check. */
vkr_i32_t bench_sm2_verify(vchar_t in, vchar_t sig, vkr_i32_t count)
{
    bench_sm2_args_t args = {in, sig};
    vkr_f32_t rate = 0;
    vkr_i32_t done = bench_loop(count, bench_sm2_verify_op, &args, "SM2验签失败", &rate);
    TC_INFO("SM2验签, 次数: %d 速率: %0.2f/s", done, rate);
    return done;
}

/* Measures encryption of 16 digits and then decryption of a matching ciphertext. Both rely on the
   encryption key pair in crt_cfg. */
void bench_sm2_encrypt_decrypt(vkr_i32_t count)
{
    vkr_u8_t enc[1024];
    vkr_u8_t dec[1024];
    /* The cast only satisfies the type of vchar_t; the text is used purely as input. */
    vchar_t text = {(vkr_u8_t*)s_digits, 16};
    vchar_t cipher = {enc, sizeof(enc)};
    bench_sm2_encrypt(text, cipher, count);
    /* decryption works on the ciphertext at the length the first encryption gives */
    if (crypto_pubkey_encrypt_asn1(crt_cfg.p_encr_pub_key, text, &cipher, VKR_TRUE) != 0) {
        /* After a failure the length would still be the 1024-byte capacity, so it is set to 0 and
           decryption is not handed unfilled buffer contents as ciphertext. */
        cipher.len = 0;
    }
    bench_sm2_decrypt(cipher, (vchar_t){dec, sizeof(dec)}, count);
}

/* Signs 11 digits with SM3 and then verifies a signature over the same text, using the signing key
   pair in crt_cfg. */
void bench_sm2_sign_verify(vkr_i32_t count)
{
    vkr_u8_t sig[1024];
    vchar_t text = {(vkr_u8_t*)s_digits, 11};
    vchar_t signature = {sig, sizeof(sig)};
    bench_sm2_sign(text, signature, count);
    /* The measured signing left signature.len at 1024, so one more call, made through a pointer,
       provides a signature together with its real length. */
    if (crypto_prikey_sign(crt_cfg.p_sign_priv_key, text, &signature, HASH_SM3, VKR_TRUE) != 0) {
        /* A length of 0 marks that there is no signature, so the verification loop does not run on
           the whole buffer. */
        signature.len = 0;
    }
    bench_sm2_verify(text, signature, count);
}

/* asym_count applies to each SM2 operation and other_count to each of the remaining ones. With 100
   and 10000, SM2 encryption, decryption, signing and verification are each tried up to 100 times,
   while SM4, HMAC, random and hash runs go up to 10000. */
void benchmark_crypto(vkr_i32_t asym_count, vkr_i32_t other_count)
{
    TC_INFO("------------------------测试SM2加密解密性能  ------------------------");
    bench_sm2_encrypt_decrypt(asym_count);
    TC_INFO("------------------------测试SM2签名验签性能  ------------------------");
    bench_sm2_sign_verify(asym_count);
    TC_INFO("------------------------测试SM4对称加密的性能------------------------");
    bench_sm4_crypter_enrypt_ex(other_count);
    TC_INFO("------------------------测试SM4对称解密的性能------------------------");
    bench_sm4_crypter_derypt_ex(other_count);
    TC_INFO("------------------------测试HMAC_SM3的性能   ------------------------");
    bench_hmac_sm3_get_ex(other_count);
    TC_INFO("------------------------测试随机数的性能     ------------------------");
    bench_random_get_ex(other_count);
    TC_INFO("------------------------测试HASH_SM3的性能   ------------------------");
    bench_hash_sm3_get_ex(other_count);
}

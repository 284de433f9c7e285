/* Exported known-answer checks and speed measurements of the crypto
 * provider; nothing in the service runs them. */
#ifndef IKE_TEST_CRYPTO_H
#define IKE_TEST_CRYPTO_H

#include "base/vchar.h"
#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

void test_crypto(void);
/* Round trips and chain checks of the credentials loaded by ike_cred_init. */
void test_self_asymmetric_key_pair(void);
void test_self_cert_verify(void);

/* Each check reports through the trace; VKR_TRUE when it passed. */
vkr_bool_t test_crypter_encrypt(vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t inlen, const vkr_u8_t* p_key,
                                vkr_i32_t keylen, vkr_u8_t* p_iv, const vkr_u8_t* p_encrypt, vkr_i32_t encryptlen,
                                const vkr_i8_t* p_name);
vkr_bool_t test_crypter_decrypt(vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t inlen, const vkr_u8_t* p_key,
                                vkr_i32_t keylen, vkr_u8_t* p_iv, const vkr_u8_t* p_decrypt, vkr_i32_t decryptlen,
                                const vkr_i8_t* p_name);
vkr_bool_t test_hash_get(vkr_i32_t algos, const vkr_u8_t* p_data, vkr_i32_t len, const vkr_u8_t* p_digest,
                         vkr_i32_t digest_len, const vkr_i8_t* p_name);
vkr_bool_t test_hmac_get(vkr_i32_t algos, const vkr_u8_t* p_key, vkr_i32_t keylen, const vkr_u8_t* p_data,
                         vkr_i32_t len, const vkr_u8_t* p_macdata, vkr_i32_t mac_len, const vkr_i8_t* p_name);
vkr_bool_t test_random_get(vkr_i32_t size);
void test_crypter_encrypt_ex(void);
void test_crypter_decrypt_ex(void);
void test_hash_get_ex(void);
void test_hmac_get_ex(void);
void test_random_get_ex(vkr_i32_t size);
void test_crypter_sm1_encrypt_ex(void);
void test_crypter_sm1_decrypt_ex(void);

void get_use_time(vkr_timeval_t* p_tv, vkr_f32_t* p_use);

/* Each benchmark returns the operations done (fewer than asked after a
 * failure) and reports the rate of those. */
vkr_i32_t bench_crypter_enrypt(vkr_i32_t number, vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t inlen,
                               const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_out, vkr_u8_t* p_iv,
                               const vkr_i8_t* p_name);
vkr_i32_t bench_crypter_derypt(vkr_i32_t number, vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t inlen,
                               const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_out, vkr_u8_t* p_iv,
                               const vkr_i8_t* p_name);
vkr_i32_t bench_hmac_get(vkr_i32_t number, vkr_i32_t algos, vkr_u8_t* p_key, vkr_i32_t keylen,
                         const vkr_u8_t* p_data, vkr_i32_t len, vkr_u8_t* p_mac, vkr_i32_t maclen,
                         const vkr_i8_t* p_name);
vkr_i32_t bench_hash_get(vkr_i32_t number, vkr_i32_t algos, const vkr_u8_t* p_in, vkr_i32_t len,
                         vkr_u8_t* p_digest, vkr_i32_t digest_len, const vkr_i8_t* p_name);
vkr_i32_t bench_random_get(vkr_i32_t number, vkr_i32_t size, vkr_u8_t* p_buf);
void bench_sm4_crypter_enrypt_ex(vkr_i32_t number);
void bench_sm4_crypter_derypt_ex(vkr_i32_t number);
void bench_hmac_sm3_get_ex(vkr_i32_t number);
void bench_random_get_ex(vkr_i32_t number);
void bench_hash_sm3_get_ex(vkr_i32_t number);
/* SM2 over the loaded credentials; each returns the operations done. */
vkr_i32_t bench_sm2_encrypt(vchar_t in, vchar_t out, vkr_i32_t count);
vkr_i32_t bench_sm2_decrypt(vchar_t in, vchar_t out, vkr_i32_t count);
vkr_i32_t bench_sm2_sign(vchar_t in, vchar_t out, vkr_i32_t count);
vkr_i32_t bench_sm2_verify(vchar_t in, vchar_t sig, vkr_i32_t count);
void bench_sm2_encrypt_decrypt(vkr_i32_t count);
void bench_sm2_sign_verify(vkr_i32_t count);
void benchmark_crypto(vkr_i32_t asym_count, vkr_i32_t other_count);
/* The benchmark on four pool workers at once; returns when all four ended. */
void multithread_crypto_test(void);

VKR_END_DECLS

#endif

/* Private keys (files, blobs, the host's hardware key) and the public-key
 * operations of the national main mode. Engine keys stay in their engine:
 * every operation goes through the EVP_PKEY the host or engine hands over. */
#ifndef IKE_KEY_H
#define IKE_KEY_H

#include "app_ike/crypto/crypto_ids.h"
#include "base/vchar.h"

#include <openssl/evp.h>

VKR_BEGIN_DECLS

typedef enum pkey_usage_en { PKEY_ENCRYPT = 1, PKEY_DECRYPT = 2, PKEY_SIGN = 3, PKEY_VERIFY = 4 } pkey_usage_e;

typedef EVP_PKEY* (*custom_load_private_key)(vkr_void_t* p_engine, vkr_i32_t usage, vkr_void_t* p_arg);
typedef EVP_PKEY* (*custom_load_public_key)(vkr_void_t* p_engine, vkr_i32_t usage, vkr_void_t* p_arg);

/* SM2 raw ciphertexts are this much longer than their plaintext. */
#define CRYPTO_SM2_RAW_OVERHEAD 100
/* the work buffer of the DER and prefixed forms */
#define CRYPTO_PK_WORK_SIZE 1024

EVP_PKEY* crypto_load_private_key_from_file(const vkr_i8_t* p_path);
EVP_PKEY* crypto_load_private_key_from_blob(const vkr_u8_t* p_blob, vkr_i32_t len);
EVP_PKEY* crypto_load_private_key_from_external(vkr_i32_t pkey_usage);
vkr_result_t crypto_pubkey_set_callback(vkr_void_t* p_engine, custom_load_public_key p_load_public_key,
                                        custom_load_private_key p_load_private_key, vkr_void_t* p_arg);

vkr_result_t crypto_pubkey_encrypt(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_encrypted);
vkr_result_t crypto_pubkey_encrypt_asn1(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_encrypted,
                                        vkr_bool_t asn1_encode);
vkr_result_t crypto_prikey_decrypt(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_decrypted);
vkr_result_t crypto_prikey_decrypt_asn1(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_decrypted,
                                        vkr_bool_t asn1_decode);
vkr_result_t crypto_prikey_sign(EVP_PKEY* p_evp_key, vchar_t data, vchar_t* p_signature, hash_algorithm_t hash,
                                vkr_bool_t with_id_pubkey);
vkr_result_t crypto_pubkey_verify(EVP_PKEY* p_evp_key, vchar_t data, vchar_t signature, hash_algorithm_t hash,
                                  vkr_bool_t with_id_pubkey);
vkr_result_t crypto_pubkey_asn1_encode(const vkr_u8_t* p_cipher, vkr_i32_t cipher_len, vkr_u8_t* p_asn1,
                                       vkr_i32_t* p_asn1_len);
vkr_result_t crypto_pubkey_asn1_decode(const vkr_u8_t* p_asn1, vkr_i32_t asn1_len, vkr_u8_t* p_cipher,
                                       vkr_i32_t* p_cipher_len);

/* Z of GB/T 32918 for the key's public point under the default user
 * identity "1234567812345678". */
vkr_result_t crypto_sm2_compute_z(EVP_PKEY* p_evp_key, vkr_u8_t z[32]);

VKR_END_DECLS

#endif

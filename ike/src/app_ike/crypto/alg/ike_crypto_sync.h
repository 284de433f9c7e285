/* One-shot cipher, HMAC, digest and random functions over the factory. */
#ifndef IKE_CRYPTO_SYNC_H
#define IKE_CRYPTO_SYNC_H

#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

vkr_i32_t ike_cipher_encrypt_sync(vkr_i32_t algos, const vkr_u8_t* p_in, vkr_u8_t* p_out, vkr_i32_t inlen,
                                  const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_iv);
vkr_i32_t ike_cipher_decrypt_sync(vkr_i32_t algos, const vkr_u8_t* p_in, vkr_u8_t* p_out, vkr_i32_t inlen,
                                  const vkr_u8_t* p_key, vkr_i32_t keylen, vkr_u8_t* p_iv);
vkr_result_t ike_hmac_get_mac(vkr_i32_t algos, vkr_u8_t* p_key, vkr_i32_t keylen, const vkr_u8_t* p_data,
                              vkr_i32_t len, vkr_u8_t* p_mac, vkr_i32_t* p_mac_len);
vkr_result_t ike_hash_get_hash(vkr_i32_t algos, const vkr_u8_t* p_data, vkr_i32_t len, vkr_u8_t* p_digest,
                               vkr_i32_t* p_digest_len);
/* `size` on success, 0 on failure. */
vkr_i32_t ike_random_get(vkr_void_t* p_buf, vkr_i32_t size);
/* `size` once the connection manager accepted the value; 0 when no random
 * value could be drawn or `size` is outside 1..8. */
vkr_i32_t ike_random_get_unique(vkr_void_t* p_buf, vkr_i32_t size);

/* The connection manager's uniqueness hook: non-zero when the value is in
 * use. The library's own definition accepts every value. */
vkr_i32_t ike_conn_mgr_check_add_rand(vkr_u64_t value);

VKR_END_DECLS

#endif

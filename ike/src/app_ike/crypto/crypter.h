/* Symmetric block cipher objects and their generic front ends. */
#ifndef IKE_CRYPTER_H
#define IKE_CRYPTER_H

#include "app_ike/crypto/crypto_ids.h"
#include "base/vchar.h"

/* Defines the object through which callers use a symmetric cipher without knowing its provider. A
   constructor returns a crypter_t whose table the crypter_ functions call. */
VKR_BEGIN_DECLS

typedef struct crypter_st crypter_t;

/* The table is reached through a const pointer, so per-object data such as the key has to live in
   the object itself, which each slot receives as its first argument. */
typedef struct crypter_interface_st {
    void (*p_delete)(crypter_t* p_crypter);
    vkr_bool_t (*p_encrypt)(crypter_t* p_crypter, chunk_t data, chunk_t iv, chunk_t* p_encrypted);
    vkr_bool_t (*p_decrypt)(crypter_t* p_crypter, chunk_t data, chunk_t iv, chunk_t* p_decrypted);
    vkr_i32_t (*p_get_block_size)(crypter_t* p_crypter);
    vkr_i32_t (*p_get_iv_size)(crypter_t* p_crypter);
    vkr_i32_t (*p_get_key_size)(crypter_t* p_crypter);
    vkr_bool_t (*p_set_key)(crypter_t* p_crypter, chunk_t key);
} crypter_interface_t;

/* Holds nothing but the table, so a provider needing more state has to keep it in a larger object
   of its own. */
struct crypter_st {
    const crypter_interface_t* p_interface;
};

vkr_bool_t crypter_encrypt(crypter_t* p_crypter, chunk_t data, chunk_t iv, chunk_t* p_encrypted);
vkr_bool_t crypter_decrypt(crypter_t* p_crypter, chunk_t data, chunk_t iv, chunk_t* p_decrypted);
vkr_i32_t crypter_get_block_size(crypter_t* p_crypter);
vkr_i32_t crypter_get_iv_size(crypter_t* p_crypter);
vkr_i32_t crypter_get_key_size(crypter_t* p_crypter);
vkr_bool_t crypter_set_key(crypter_t* p_crypter, chunk_t key);

crypter_t* openssl_crypter_new(encryption_algorithm_t algo, vkr_i32_t key_size);

VKR_END_DECLS

#endif

/* HMAC objects and their generic front ends. */
#ifndef IKE_SIGNER_H
#define IKE_SIGNER_H

#include "app_ike/crypto/crypto_ids.h"
#include "base/vchar.h"

VKR_BEGIN_DECLS

typedef struct signer_st signer_t;

/* Operations an implementation supplies. They receive the signer itself, so state kept next to the
   base struct can be reached from it. p_delete is the one entry without a front end below. */
typedef struct signer_interface_st {
    void (*p_delete)(signer_t* p_signer);
    vkr_bool_t (*p_get_signature)(signer_t* p_signer, chunk_t data, vkr_u8_t* p_sig);
    vkr_bool_t (*p_allocate_signature)(signer_t* p_signer, chunk_t data, chunk_t* p_sig);
    vkr_bool_t (*p_verify_signature)(signer_t* p_signer, chunk_t data, chunk_t sig);
    /* The front ends treat a size below 1 as a failure, for this entry and the next. */
    vkr_i32_t (*p_get_block_size)(signer_t* p_signer);
    vkr_i32_t (*p_get_key_size)(signer_t* p_signer);
    vkr_bool_t (*p_set_key)(signer_t* p_signer, chunk_t key);
} signer_interface_t;

/* Base part of a signer. An implementation that places it first in a larger struct can convert
   between the two pointers. */
struct signer_st {
    const signer_interface_t* p_interface;
};

vkr_bool_t signer_get_signature(signer_t* p_signer, chunk_t data, vkr_u8_t* p_sig);
vkr_bool_t signer_allocate_signature(signer_t* p_signer, chunk_t data, chunk_t* p_sig);
vkr_bool_t signer_verify_signature(signer_t* p_signer, chunk_t data, chunk_t sig);
vkr_i32_t signer_get_block_size(signer_t* p_signer);
vkr_i32_t signer_get_key_size(signer_t* p_signer);
vkr_bool_t signer_set_key(signer_t* p_signer, chunk_t key);

signer_t* openssl_signer_new(integrity_algorithm_t algo);

VKR_END_DECLS

#endif

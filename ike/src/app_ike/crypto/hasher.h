/* Digest objects and their generic front ends. */
#ifndef IKE_HASHER_H
#define IKE_HASHER_H

#include "app_ike/crypto/crypto_ids.h"
#include "base/vchar.h"

/* Declares the digest object as a pointer to a function table, with front ends that check the
   object and dispatch through that table. Callers hold a hasher_t and stay independent of the
   implementation behind it. */
VKR_BEGIN_DECLS

typedef struct hasher_st hasher_t;

typedef struct hasher_interface_st {
    void (*p_delete)(hasher_t* p_hasher);
    vkr_bool_t (*p_get_hash)(hasher_t* p_hasher, chunk_t data, vkr_u8_t* p_hash);
    vkr_bool_t (*p_allocate_hash)(hasher_t* p_hasher, chunk_t data, chunk_t* p_hash);
    vkr_i32_t (*p_get_hash_size)(hasher_t* p_hasher);
    vkr_bool_t (*p_reset)(hasher_t* p_hasher);
} hasher_interface_t;

/* Holds nothing but the table pointer, so an implementation with state of its own has to embed
   this struct in a larger object. */
struct hasher_st {
    const hasher_interface_t* p_interface;
};

vkr_bool_t hasher_get_hash(hasher_t* p_hasher, chunk_t data, vkr_u8_t* p_hash);
vkr_bool_t hasher_allocate_hash(hasher_t* p_hasher, chunk_t data, chunk_t* p_hash);
vkr_i32_t hasher_get_hash_size(hasher_t* p_hasher);
vkr_bool_t hasher_reset(hasher_t* p_hasher);

/* OpenSSL digest name of a hash id, or NULL. */
const vkr_i8_t* lookup_algorithm(hash_algorithm_t algo);
hash_algorithm_t hasher_algorithm_from_integrity(integrity_algorithm_t alg, vkr_i32_t* p_length);

hasher_t* openssl_hasher_new(hash_algorithm_t algo);

VKR_END_DECLS

#endif

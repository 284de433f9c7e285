/* Random generator objects and their generic front ends. */
#ifndef IKE_RNG_H
#define IKE_RNG_H

#include "app_ike/crypto/crypto_ids.h"
#include "base/vchar.h"

/* Defines the generator object as a pointer to a method table, so callers need not know the
   implementation behind it. */
VKR_BEGIN_DECLS

typedef struct rng_st rng_t;

/* The OpenSSL implementation fills this table by position, so changing the member order means
   changing its initialiser too. */
typedef struct rng_interface_st {
    void (*p_delete)(rng_t* p_rng);
    vkr_bool_t (*p_get_bytes)(rng_t* p_rng, vkr_i32_t len, vkr_u8_t* p_bytes);
    vkr_bool_t (*p_allocate_bytes)(rng_t* p_rng, vkr_i32_t len, chunk_t* p_bytes);
} rng_interface_t;

struct rng_st {
    const rng_interface_t* p_interface;
};

vkr_bool_t rng_get_bytes(rng_t* p_rng, vkr_i32_t len, vkr_u8_t* p_bytes);
vkr_bool_t rng_allocate_bytes(rng_t* p_rng, vkr_i32_t len, chunk_t* p_bytes);

rng_t* openssl_rng_new(void);

VKR_END_DECLS

#endif

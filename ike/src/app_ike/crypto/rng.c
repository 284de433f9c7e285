/* Generic front ends of random generator objects. */
#include "app_ike/crypto/rng.h"

#include "app_ike/crypto/crypto_trace.h"

/* Forwards requests for random bytes to the method table of the generator object, after refusing a
   NULL object and with a trace line on failure. The output pointer is passed on unchecked, so
   judging it is left to the implementation. */
vkr_bool_t rng_get_bytes(rng_t* p_rng, vkr_i32_t len, vkr_u8_t* p_bytes)
{
    if (p_rng == NULL) {
        CRYPTO_ERR("rng_get_bytes rng_t is null.");
        return VKR_FALSE;
    }
    if (!p_rng->p_interface->p_get_bytes(p_rng, len, p_bytes)) {
        CRYPTO_ERR("rng_get_bytes failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

vkr_bool_t rng_allocate_bytes(rng_t* p_rng, vkr_i32_t len, chunk_t* p_bytes)
{
    if (p_rng == NULL) {
        CRYPTO_ERR("rng_allocate_bytes rng_t is null.");
        return VKR_FALSE;
    }
    if (!p_rng->p_interface->p_allocate_bytes(p_rng, len, p_bytes)) {
        CRYPTO_ERR("rng_allocate_bytes failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

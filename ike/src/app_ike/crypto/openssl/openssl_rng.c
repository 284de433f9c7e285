/* The random generator over RAND_bytes. */
#include "app_ike/crypto/rng.h"

#include "app_ike/crypto/crypto_trace.h"
#include "pal/vkr_mem.h"

#include <openssl/rand.h>

/* Supplies random bytes from OpenSSL's RAND_bytes, either into a caller's buffer or into a newly
   allocated byte string. The object holds only its method table, since the generator state belongs
   to OpenSSL. */
typedef struct openssl_rng_st {
    rng_t public;
} openssl_rng_t;

static void openssl_rng_delete(rng_t* p_rng)
{
    /* One free is enough, as public sits at the start of the allocation and nothing else is owned. */
    vkr_free(p_rng);
}

static vkr_bool_t openssl_rng_get_bytes(rng_t* p_rng, vkr_i32_t len, vkr_u8_t* p_bytes)
{
    if (p_rng == NULL || p_bytes == NULL) {
        CRYPTO_ERR("openssl_rng_get_bytes input data is null.");
        return VKR_FALSE;
    }
    /* RAND_bytes reports failure as 0 or -1, so only a positive result counts. */
    return RAND_bytes(p_bytes, len) > 0 ? VKR_TRUE : VKR_FALSE;
}

static vkr_bool_t openssl_rng_allocate_bytes(rng_t* p_rng, vkr_i32_t len, chunk_t* p_bytes)
{
    if (p_rng == NULL || p_bytes == NULL) {
        CRYPTO_ERR("openssl_rng_allocate_bytes input rng_t is null");
        return VKR_FALSE;
    }
    *p_bytes = vchar_new(len);
    /* A failed fill releases the new buffer, so the caller owns memory only on success. */
    if (p_bytes->p_data == NULL || !openssl_rng_get_bytes(p_rng, len, p_bytes->p_data)) {
        vchar_delete(p_bytes);
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

static const rng_interface_t openssl_rng_interface = {openssl_rng_delete, openssl_rng_get_bytes,
                                                      openssl_rng_allocate_bytes};

rng_t* openssl_rng_new(void)
{
    openssl_rng_t* p_this = vkr_calloc(1, sizeof(*p_this));
    if (p_this == NULL) {
        CRYPTO_ERR("openssl_rng_new calloc openssl_rng_t error");
        return NULL;
    }
    p_this->public.p_interface = &openssl_rng_interface;
    return &p_this->public;
}

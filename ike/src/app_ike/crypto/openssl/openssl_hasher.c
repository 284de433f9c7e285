/* Digests over OpenSSL's EVP by name; one context kept per object. */
#include "app_ike/crypto/hasher.h"

#include "app_ike/crypto/crypto_trace.h"
#include "pal/vkr_mem.h"

#include <openssl/err.h>
#include <openssl/evp.h>

/* Computes message digests piece by piece behind the generic hasher_t table. The constructor turns
   an algorithm id into an OpenSSL digest, creates one context and starts it. Feeding data extends
   the running digest, and asking for an output finalises it and starts the context again, so one
   object can serve a series of messages. The running state lives in the object, so two messages
   that are fed in turns need two objects. */
typedef struct openssl_hasher_st {
    /* Has to stay the first member, because the hasher_t pointer handed out is cast back to
       openssl_hasher_t. */
    hasher_t public;
    const EVP_MD* hasher;
    EVP_MD_CTX* ctx;
    /* Owned by the object and NULL when no provider offers the digest; hasher is OpenSSL's own
       table entry and is not freed. */
    EVP_MD* fetched;
} openssl_hasher_t;

static void openssl_hasher_delete(hasher_t* p_hasher)
{
    openssl_hasher_t* p_this = (openssl_hasher_t*)p_hasher;
    if (p_this == NULL) {
        return;
    }
    EVP_MD_CTX_free(p_this->ctx);
    EVP_MD_free(p_this->fetched);
    vkr_free(p_this);
}

static vkr_bool_t openssl_hasher_restart(openssl_hasher_t* p_this)
{
    /* Using the fetched digest spares OpenSSL 3 an implicit provider lookup on each start. */
    return EVP_DigestInit_ex(p_this->ctx, p_this->fetched != NULL ? p_this->fetched : p_this->hasher, NULL) == 1
               ? VKR_TRUE
               : VKR_FALSE;
}

static vkr_bool_t openssl_hasher_get_hash(hasher_t* p_hasher, chunk_t data, vkr_u8_t* p_hash)
{
    openssl_hasher_t* p_this = (openssl_hasher_t*)p_hasher;
    if (p_this == NULL) {
        CRYPTO_ERR("openssl_hasher_get_hash hasher_t is null");
        return VKR_FALSE;
    }
    if (EVP_DigestUpdate(p_this->ctx, data.p_data, data.len) != 1) {
        CRYPTO_ERR("EVP_DigestUpdate  fail");
        return VKR_FALSE;
    }
    /* Without an output the data only accumulates: feeding "ab" with NULL and then "c" with a
       buffer yields the digest of "abc". */
    if (p_hash == NULL) {
        return VKR_TRUE;
    }
    if (EVP_DigestFinal_ex(p_this->ctx, p_hash, NULL) != 1) {
        CRYPTO_ERR("EVP_DigestFinal_ex fail.");
        return VKR_FALSE;
    }
    /* A finalised context takes no more data until it is initialised again, so the next message
       depends on this restart. */
    return openssl_hasher_restart(p_this);
}

static vkr_i32_t openssl_hasher_get_hash_size(hasher_t* p_hasher)
{
    if (p_hasher == NULL) {
        CRYPTO_ERR("openssl_hasher_get_hash_size input is null");
        return 0;
    }
    return EVP_MD_size(((openssl_hasher_t*)p_hasher)->hasher);
}

static vkr_bool_t openssl_hasher_allocate_hash(hasher_t* p_hasher, chunk_t data, chunk_t* p_hash)
{
    if (p_hasher == NULL) {
        CRYPTO_ERR("openssl_hasher_allocate_hash hasher_t is null");
        return VKR_FALSE;
    }
    if (p_hash == NULL) {
        return openssl_hasher_get_hash(p_hasher, data, NULL);
    }
    *p_hash = vchar_new(openssl_hasher_get_hash_size(p_hasher));
    if (p_hash->p_data == NULL) {
        return VKR_FALSE;
    }
    return openssl_hasher_get_hash(p_hasher, data, p_hash->p_data);
}

static vkr_bool_t openssl_hasher_reset(hasher_t* p_hasher)
{
    if (p_hasher == NULL) {
        CRYPTO_ERR("openssl_hasher_reset input is null");
        return VKR_FALSE;
    }
    return openssl_hasher_restart((openssl_hasher_t*)p_hasher);
}

static const hasher_interface_t openssl_hasher_interface = {
    openssl_hasher_delete, openssl_hasher_get_hash, openssl_hasher_allocate_hash, openssl_hasher_get_hash_size,
    openssl_hasher_reset,
};

hasher_t* openssl_hasher_new(hash_algorithm_t algo)
{
    openssl_hasher_t* p_this = vkr_calloc(1, sizeof(*p_this));
    if (p_this == NULL) {
        CRYPTO_ERR("openssl_hasher_new calloc openssl_hasher_t error");
        return NULL;
    }
    p_this->public.p_interface = &openssl_hasher_interface;
    const vkr_i8_t* p_name = lookup_algorithm(algo);
    if (p_name == NULL) {
        CRYPTO_ERR("lookup_algorithm get hash name failure!");
        /* Deleting a half-built object works because calloc left ctx and fetched NULL, which the
           OpenSSL free functions accept. */
        openssl_hasher_delete(&p_this->public);
        return NULL;
    }
    p_this->hasher = EVP_get_digestbyname(p_name);
    if (p_this->hasher == NULL) {
        CRYPTO_ERR("EVP_get_digestbyname error.");
        openssl_hasher_delete(&p_this->public);
        return NULL;
    }
    p_this->ctx = EVP_MD_CTX_new();
    if (p_this->ctx == NULL) {
        CRYPTO_ERR("EVP_MD_CTX_create error.");
        openssl_hasher_delete(&p_this->public);
        return NULL;
    }
    /* digests an engine registers have no provider; those keep the table entry */
    ERR_set_mark();
    p_this->fetched = EVP_MD_fetch(NULL, EVP_MD_get0_name(p_this->hasher), NULL);
    /* Drops the errors a failed fetch queued, so that later readers of the OpenSSL error queue do
       not see them. */
    ERR_pop_to_mark();
    (void)openssl_hasher_restart(p_this);
    return &p_this->public;
}

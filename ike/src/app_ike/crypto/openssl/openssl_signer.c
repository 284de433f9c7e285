/* HMAC signers over OpenSSL; the MAC the protocol carries is a prefix of the
 * full HMAC. */
/* HMAC_CTX is deprecated in OpenSSL 3 but is the interface this module keeps. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "app_ike/crypto/signer.h"

#include "app_ike/crypto/crypto_trace.h"
#include "app_ike/crypto/hasher.h"
#include "pal/vkr_mem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

/* Computes and checks HMACs that may be cut to a shorter length for the protocol. The constructor
   picks the digest and the truncation, but a key has to be set before any data is accepted. Data
   then runs through one shared routine that updates the HMAC context and, when an output is
   wanted, finalises it and restarts it under the same key. Allocation and verification work on the
   truncated prefix, while the plain signature call delivers the full HMAC. */
typedef struct openssl_signer_st {
    /* Has to stay first, since the signer_t pointer is cast back to the full object. */
    signer_t public;
    const EVP_MD* hasher;
    /* Owned reference that may be NULL, in which case the hasher table entry is used instead. */
    EVP_MD* fetched;
    HMAC_CTX* hmac;
    /* Set by the first successful set_key; until then the MAC routine refuses to run, because the
       context has neither key nor digest. */
    vkr_bool_t key_set;
    /* Length in bytes of the MAC that is allocated or accepted, between 1 and the digest size. */
    vkr_i32_t truncation;
} openssl_signer_t;

static void openssl_signer_delete(signer_t* p_signer)
{
    openssl_signer_t* p_this = (openssl_signer_t*)p_signer;
    if (p_this == NULL) {
        return;
    }
    HMAC_CTX_free(p_this->hmac);
    EVP_MD_free(p_this->fetched);
    vkr_free(p_this);
}

static vkr_bool_t openssl_signer_set_key(signer_t* p_signer, chunk_t key)
{
    openssl_signer_t* p_this = (openssl_signer_t*)p_signer;
    if (p_this == NULL) {
        CRYPTO_ERR("openssl_signer_set_key input is null");
        return VKR_FALSE;
    }
    /* an empty key is still a key: HMAC_Init_ex takes NULL as "keep the old one" */
    const void* p_key = key.p_data != NULL ? key.p_data : (const void*)"";
    const EVP_MD* md = p_this->fetched != NULL ? p_this->fetched : p_this->hasher;
    /* Passing key and digest together starts a new MAC, so data fed under an earlier key and not
       yet finalised is dropped. */
    if (HMAC_Init_ex(p_this->hmac, p_key, (int)key.len, md, NULL) != 1) {
        return VKR_FALSE;
    }
    p_this->key_set = VKR_TRUE;
    return VKR_TRUE;
}

/* Restarts the MAC with the key already set. */
static vkr_bool_t openssl_signer_rearm(openssl_signer_t* p_this)
{
    /* With NULL for key and digest, HMAC_Init_ex reuses the stored ones and only resets the
       running state. */
    return HMAC_Init_ex(p_this->hmac, NULL, 0, NULL, NULL) == 1 ? VKR_TRUE : VKR_FALSE;
}

/* Feeds data, and with an output writes the full HMAC and re-arms. */
static vkr_bool_t openssl_signer_mac(openssl_signer_t* p_this, chunk_t data, vkr_u8_t* p_sig,
                                     const vkr_i8_t* p_update_error)
{
    if (!p_this->key_set) {
        CRYPTO_ERR("key set on HMAC_CTX is false!");
        return VKR_FALSE;
    }
    if (HMAC_Update(p_this->hmac, data.p_data, data.len) != 1) {
        CRYPTO_ERR("%s", p_update_error);
        return VKR_FALSE;
    }
    /* No output means more data follows: A fed with NULL and then B with a buffer gives the HMAC
       of A followed by B. */
    if (p_sig == NULL) {
        return VKR_TRUE;
    }
    if (HMAC_Final(p_this->hmac, p_sig, NULL) != 1) {
        CRYPTO_ERR("HMAC_Final Failure");
        return VKR_FALSE;
    }
    return openssl_signer_rearm(p_this);
}

/* Writes the full HMAC and not the truncated one, so p_sig needs room for the whole digest, for
   example 32 bytes with SHA-256 even if truncation is 16. */
static vkr_bool_t openssl_signer_get_signature(signer_t* p_signer, chunk_t data, vkr_u8_t* p_sig)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("openssl_signer_get_signature input signer_t is null");
        return VKR_FALSE;
    }
    return openssl_signer_mac((openssl_signer_t*)p_signer, data, p_sig, "HMAC_Update Failure.");
}

static vkr_bool_t openssl_signer_allocate_signature(signer_t* p_signer, chunk_t data, chunk_t* p_sig)
{
    openssl_signer_t* p_this = (openssl_signer_t*)p_signer;
    if (p_this == NULL) {
        CRYPTO_ERR("openssl_signer_allocate_signature input signer_t is null");
        return VKR_FALSE;
    }
    if (p_sig == NULL) {
        return openssl_signer_mac(p_this, data, NULL, "HMAC_Updata Failure");
    }
    /* EVP_MAX_MD_SIZE covers the largest OpenSSL digest, so the full HMAC fits whichever algorithm
       was chosen. */
    vkr_u8_t full[EVP_MAX_MD_SIZE];
    if (!openssl_signer_mac(p_this, data, full, "HMAC_Updata Failure")) {
        return VKR_FALSE;
    }
    *p_sig = vchar_new_data(full, (vkr_u32_t)p_this->truncation);
    /* The full value is wiped because its tail beyond the truncation is not part of the MAC that
       gets sent. */
    OPENSSL_cleanse(full, sizeof(full));
    if (p_sig->p_data == NULL) {
        CRYPTO_ERR("vkr_malloc failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

static vkr_bool_t openssl_signer_verify_signature(signer_t* p_signer, chunk_t data, chunk_t sig)
{
    openssl_signer_t* p_this = (openssl_signer_t*)p_signer;
    if (p_this == NULL) {
        return VKR_FALSE;
    }
    /* A wrong length is refused before any data is fed, which leaves the running MAC untouched and
       keeps the comparison below within both buffers. */
    if (sig.len != (vkr_u32_t)p_this->truncation || sig.p_data == NULL) {
        CRYPTO_ERR("sig.len != p_openssl_signer->truncation");
        return VKR_FALSE;
    }
    vkr_u8_t full[EVP_MAX_MD_SIZE];
    /* Data fed earlier without an output counts as the start of the message being verified. */
    if (!openssl_signer_get_signature(p_signer, data, full)) {
        CRYPTO_ERR("openssl_signer_get_signature failed.");
        return VKR_FALSE;
    }
    /* constant time: the peer chooses the MAC it sends */
    int diff = CRYPTO_memcmp(full, sig.p_data, sig.len);
    OPENSSL_cleanse(full, sizeof(full));
    if (diff != 0) {
        CRYPTO_ERR("openssl_signer_verify_signature memcmp failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

static vkr_i32_t openssl_signer_get_block_size(signer_t* p_signer)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("openssl_signer_get_block_size input is null");
        return 0;
    }
    /* The truncated length is reported, which is the size verification expects. */
    return ((openssl_signer_t*)p_signer)->truncation;
}

static vkr_i32_t openssl_signer_get_key_size(signer_t* p_signer)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("openssl_signer_get_key_size input is null");
        return 0;
    }
    /* The key size offered is the digest size, such as 20 for SHA-1; set_key itself does not
       enforce it. */
    return EVP_MD_size(((openssl_signer_t*)p_signer)->hasher);
}

static const signer_interface_t openssl_signer_interface = {
    openssl_signer_delete,         openssl_signer_get_signature, openssl_signer_allocate_signature,
    openssl_signer_verify_signature, openssl_signer_get_block_size, openssl_signer_get_key_size,
    openssl_signer_set_key,
};

signer_t* openssl_signer_new(integrity_algorithm_t algo)
{
    openssl_signer_t* p_this = vkr_calloc(1, sizeof(*p_this));
    if (p_this == NULL) {
        CRYPTO_ERR("calloc openssl_signer_t error");
        return NULL;
    }
    p_this->public.p_interface = &openssl_signer_interface;
    vkr_i32_t length = 0;
    const vkr_i8_t* p_name = lookup_algorithm(hasher_algorithm_from_integrity(algo, &length));
    if (p_name == NULL) {
        CRYPTO_ERR("lookup_algorithm get hash algorithm name is null.");
        /* Fields not yet filled are NULL from calloc, so the common delete function can undo a
           partial construction. */
        openssl_signer_delete(&p_this->public);
        return NULL;
    }
    p_this->hasher = EVP_get_digestbyname(p_name);
    if (p_this->hasher == NULL) {
        CRYPTO_ERR("EVP_get_digestbyname error.");
        openssl_signer_delete(&p_this->public);
        return NULL;
    }
    p_this->hmac = HMAC_CTX_new();
    if (p_this->hmac == NULL) {
        CRYPTO_ERR("HMAC_CTX_init or HMAC_CTX_new fail.");
        openssl_signer_delete(&p_this->public);
        return NULL;
    }
    ERR_set_mark();
    p_this->fetched = EVP_MD_fetch(NULL, EVP_MD_get0_name(p_this->hasher), NULL);
    /* A digest without a provider is acceptable here, so the errors of the failed fetch are
       removed from the queue. */
    ERR_pop_to_mark();
    vkr_i32_t md_size = EVP_MD_size(p_this->hasher);
    /* The length is capped at the digest size: with a 20-byte digest, 12 stays 12, while 0 or 40
       becomes 20. */
    p_this->truncation = length > 0 && length < md_size ? length : md_size;
    return &p_this->public;
}

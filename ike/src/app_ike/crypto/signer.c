/* Generic front ends of signer objects. */
#include "app_ike/crypto/signer.h"

#include "app_ike/crypto/crypto_trace.h"

/* Dispatches through the signer's table, whose pointer and entry must be set, as only p_signer is
   tested. p_sig comes without a length, so the caller must provide enough room for the signature. */
vkr_bool_t signer_get_signature(signer_t* p_signer, chunk_t data, vkr_u8_t* p_sig)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("signer_get_signature input signer_t is null.");
        return VKR_FALSE;
    }
    if (!p_signer->p_interface->p_get_signature(p_signer, data, p_sig)) {
        CRYPTO_ERR("signer_get_signature failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* The result goes to a chunk_t instead of a bare caller buffer; it should be used only after
   VKR_TRUE. */
vkr_bool_t signer_allocate_signature(signer_t* p_signer, chunk_t data, chunk_t* p_sig)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("signer_allocate_signature input signer_t is null..");
        return VKR_FALSE;
    }
    if (!p_signer->p_interface->p_allocate_signature(p_signer, data, p_sig)) {
        CRYPTO_ERR("signer_allocate_signature failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* A signature that does not match and a null signer both give VKR_FALSE, so the caller can tell
   them apart only by the trace. */
vkr_bool_t signer_verify_signature(signer_t* p_signer, chunk_t data, chunk_t sig)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("signer_verify_signature input is null.");
        return VKR_FALSE;
    }
    if (!p_signer->p_interface->p_verify_signature(p_signer, data, sig)) {
        CRYPTO_ERR("signer_verify_signature failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* A size below 1 is traced but returned as it is: -1 from the implementation reaches the caller as
   -1. Callers must therefore test for less than 1, not just for 0. */
vkr_i32_t signer_get_block_size(signer_t* p_signer)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("signer_get_block_size input is null.");
        return 0;
    }
    vkr_i32_t size = p_signer->p_interface->p_get_block_size(p_signer);
    if (size < 1) {
        CRYPTO_ERR("signer_get_block_size failed.");
    }
    return size;
}

/* Follows the same contract as signer_get_block_size: 0 for a null signer, and a value below 1
   means failure. */
vkr_i32_t signer_get_key_size(signer_t* p_signer)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("invalid signer.");
        return 0;
    }
    vkr_i32_t size = p_signer->p_interface->p_get_key_size(p_signer);
    if (size < 1) {
        CRYPTO_ERR("signer get key size failed.");
    }
    return size;
}

/* The key length is not checked here; accepting or refusing it is left to the implementation. */
vkr_bool_t signer_set_key(signer_t* p_signer, chunk_t key)
{
    if (p_signer == NULL) {
        CRYPTO_ERR("signer_set_key input is null.");
        return VKR_FALSE;
    }
    if (!p_signer->p_interface->p_set_key(p_signer, key)) {
        CRYPTO_ERR("signer_set_key failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

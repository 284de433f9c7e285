/* Generic front ends of crypter objects, whatever provider made them. */
#include "app_ike/crypto/crypter.h"

#include "app_ike/crypto/crypto_trace.h"

/* Checks arguments and forwards each operation to the function table carried by the crypter
   object, logging failures on the way. The functions keep no state of their own; key and cipher
   state belong to the object's provider. A NULL object is caught here, but its p_interface and the
   slot being called must be set, as they are used unchecked. */
vkr_bool_t crypter_encrypt(crypter_t* p_crypter, chunk_t data, chunk_t iv, chunk_t* p_encrypted)
{
    if (p_crypter == NULL || p_encrypted == NULL) {
        CRYPTO_ERR("crypter_encrypt input is null.");
        return VKR_FALSE;
    }
    /* The provider alone judges the sizes of data and iv; this layer passes both through
       unchanged. */
    if (!p_crypter->p_interface->p_encrypt(p_crypter, data, iv, p_encrypted)) {
        CRYPTO_ERR("crypter_encrypt failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

vkr_bool_t crypter_decrypt(crypter_t* p_crypter, chunk_t data, chunk_t iv, chunk_t* p_decrypted)
{
    if (p_crypter == NULL || p_decrypted == NULL) {
        CRYPTO_ERR("crypter_decrypt input is null.");
        return VKR_FALSE;
    }
    if (!p_crypter->p_interface->p_decrypt(p_crypter, data, iv, p_decrypted)) {
        CRYPTO_ERR("crypter_decrypt failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* Gives 0 for a NULL crypter and otherwise the provider's value, even when that is below 1 and has
   been logged. Callers should treat anything under 1 as failure; the IV and key size getters
   behave the same way. */
vkr_i32_t crypter_get_block_size(crypter_t* p_crypter)
{
    if (p_crypter == NULL) {
        CRYPTO_ERR("crypter_get_block_size input is null.");
        return 0;
    }
    vkr_i32_t size = p_crypter->p_interface->p_get_block_size(p_crypter);
    if (size < 1) {
        CRYPTO_ERR("crypter_get_block_size failed.");
    }
    return size;
}

vkr_i32_t crypter_get_iv_size(crypter_t* p_crypter)
{
    if (p_crypter == NULL) {
        CRYPTO_ERR("crypter_get_iv_size input is null.");
        return 0;
    }
    vkr_i32_t size = p_crypter->p_interface->p_get_iv_size(p_crypter);
    if (size < 1) {
        CRYPTO_ERR("crypter_get_iv_size failed.");
    }
    return size;
}

vkr_i32_t crypter_get_key_size(crypter_t* p_crypter)
{
    if (p_crypter == NULL) {
        CRYPTO_ERR("crypter_get_key_size input is null.");
        return 0;
    }
    vkr_i32_t size = p_crypter->p_interface->p_get_key_size(p_crypter);
    if (size < 1) {
        CRYPTO_ERR("crypter_get_key_size failed.");
    }
    return size;
}

vkr_bool_t crypter_set_key(crypter_t* p_crypter, chunk_t key)
{
    if (p_crypter == NULL) {
        CRYPTO_ERR("invalid crypter.");
        return VKR_FALSE;
    }
    if (!p_crypter->p_interface->p_set_key(p_crypter, key)) {
        CRYPTO_ERR("set key failed.");
        return VKR_FALSE;
    }
    return VKR_TRUE;
}

/* Stand-in crypter for ids 128 and 201 in test builds (see the header). */
#include "standin_crypter.h"

#include <stdlib.h>
#include <string.h>

typedef struct standin_crypter_st {
    /* Must stay the first member: the functions below cast a crypter_t pointer straight to the
       whole struct. */
    crypter_t public;
    crypter_t* p_sm4;
    vkr_u8_t key[32];
    /* The size reported to callers, 16 or 32. It also decides whether the key is folded; the inner
       cipher is created with 16 either way. */
    vkr_i32_t key_size;
} standin_crypter_t;

static void standin_delete(crypter_t* p)
{
    standin_crypter_t* p_this = (standin_crypter_t*)p;
    /* The inner cipher is owned by this object and goes first, since its pointer is lost once the
       struct is freed. */
    crypto_crypter_delete(p_this->p_sm4);
    free(p_this);
}

static vkr_bool_t standin_encrypt(crypter_t* p, chunk_t data, chunk_t iv, chunk_t* p_out)
{
    /* The inner object is passed on, not p, because SM4's function expects its own struct. */
    return ((standin_crypter_t*)p)->p_sm4->p_interface->p_encrypt(((standin_crypter_t*)p)->p_sm4, data, iv, p_out);
}

static vkr_bool_t standin_decrypt(crypter_t* p, chunk_t data, chunk_t iv, chunk_t* p_out)
{
    return ((standin_crypter_t*)p)->p_sm4->p_interface->p_decrypt(((standin_crypter_t*)p)->p_sm4, data, iv, p_out);
}

static vkr_i32_t standin_block_size(crypter_t* p)
{
    return crypter_get_block_size(((standin_crypter_t*)p)->p_sm4);
}

static vkr_i32_t standin_iv_size(crypter_t* p)
{
    return crypter_get_iv_size(((standin_crypter_t*)p)->p_sm4);
}

static vkr_i32_t standin_key_size(crypter_t* p)
{
    return ((standin_crypter_t*)p)->key_size;
}

static vkr_bool_t standin_set_key(crypter_t* p, chunk_t key)
{
    standin_crypter_t* p_this = (standin_crypter_t*)p;
    /* A longer key is cut to key_size. A shorter one replaces only the first n bytes, and the rest
       stay as they were, zero in a new object. */
    vkr_u32_t n = key.len < (vkr_u32_t)p_this->key_size ? key.len : (vkr_u32_t)p_this->key_size;
    if (key.p_data != NULL) {
        memcpy(p_this->key, key.p_data, n);
    }
    vkr_u8_t folded[16];
    for (int i = 0; i < 16; i++) {
        /* With 32 bytes, 0x0F at position 0 and 0xF0 at position 16 fold to 0xFF. With 16 bytes
           the XOR with 0 leaves the key unchanged. */
        folded[i] = (vkr_u8_t)(p_this->key[i] ^ (p_this->key_size == 32 ? p_this->key[16 + i] : 0));
    }
    chunk_t sm4_key = {folded, sizeof(folded)};
    return crypter_set_key(p_this->p_sm4, sm4_key);
}

static const crypter_interface_t s_standin_interface = {standin_delete,  standin_encrypt,  standin_decrypt,
                                                         standin_block_size, standin_iv_size, standin_key_size,
                                                         standin_set_key};

static crypter_t* standin_crypter_new(encryption_algorithm_t algo, vkr_i32_t key_size)
{
    vkr_i32_t size = algo == ENCR_QX_USR1 ? 32 : 16;
    /* For this id 0 stands for the default of 32, and another size such as 16 is refused. For the
       other id key_size is ignored. */
    if (algo == ENCR_QX_USR1 && key_size != 0 && key_size != 32) {
        return NULL;
    }
    standin_crypter_t* p_this = calloc(1, sizeof(*p_this));
    if (p_this == NULL) {
        return NULL;
    }
    p_this->public.p_interface = &s_standin_interface;
    p_this->key_size = size;
    p_this->p_sm4 = openssl_crypter_new(ENCR_SM4, 16);
    if (p_this->p_sm4 == NULL) {
        /* There is no inner cipher to delete yet, so a plain free is enough. */
        free(p_this);
        return NULL;
    }
    return &p_this->public;
}

static crypto_entry_t s_standin_rows[] = {
    {CRYPTO_CRYPTER, ENCR_SM1, "SM1-CBC (stand-in)", "standin_crypter", {.p_crypter_new = standin_crypter_new}},
    {CRYPTO_CRYPTER, ENCR_QX_USR1, "QX-USR1-CBC (stand-in)", "standin_crypter", {.p_crypter_new = standin_crypter_new}},
};

vkr_bool_t standin_crypter_register(void)
{
    for (size_t i = 0; i < sizeof(s_standin_rows) / sizeof(s_standin_rows[0]); i++) {
        /* Stops at the first refused row; a row accepted before it stays registered. */
        if (!crypto_register_entry(&s_standin_rows[i])) {
            return VKR_FALSE;
        }
    }
    return VKR_TRUE;
}

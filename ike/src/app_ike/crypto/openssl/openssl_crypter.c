/* CBC block ciphers over OpenSSL's EVP by name, without padding of their own. */
#include "app_ike/crypto/crypter.h"

#include "app_ike/crypto/crypto_trace.h"
#include "pal/vkr_mem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <string.h>

/* Implements the crypter interface with OpenSSL EVP ciphers. openssl_crypter_new turns an
   algorithm and key size into a cipher name, looks the cipher up and allocates a key buffer of the
   final size; set_key must fill that buffer before data is processed. Encryption and decryption
   share one routine that creates a fresh context per call, so no chaining state carries over and
   the caller supplies the IV each time. The public part comes first in the struct, which lets the
   interface functions cast a crypter_t back to it. */
typedef struct openssl_crypter_st {
    crypter_t public;
    /* Its length is fixed at creation and is the key length later given to OpenSSL. */
    chunk_t key;
    /* Borrowed from OpenSSL's name table and not freed, unlike the fetched one below. */
    const EVP_CIPHER* cipher;
    /* the provider's own cipher when it can be fetched: initialising with it
     * saves a fetch on every operation */
    EVP_CIPHER* fetched;
} openssl_crypter_t;

typedef struct openssl_cipher_row_st {
    encryption_algorithm_t id;
    const vkr_i8_t* p_name;
    /* Key sizes are in bytes; key_def replaces a requested size of 0. */
    vkr_i32_t key_def;
    vkr_i32_t key_min;
    vkr_i32_t key_max;
} openssl_cipher_row_t;

/* Holds the ciphers whose key size is a plain range. AES, Camellia, SM1 and SM4 are handled in
   openssl_crypter_choose instead. */
static const openssl_cipher_row_t s_cipher_rows[] = {
    {ENCR_DES, "des-cbc", 8, 8, 8},        {ENCR_3DES, "des-ede3-cbc", 24, 24, 24}, {ENCR_RC5, "rc5-cbc", 16, 5, 255},
    {ENCR_IDEA, "idea-cbc", 16, 16, 16},   {ENCR_CAST, "cast5-cbc", 16, 5, 16},     {ENCR_BLOWFISH, "bf-cbc", 16, 5, 56},
    {ENCR_QX_USR1, "SM4-KVQ", 32, 32, 32},
};

static const openssl_cipher_row_t* lookup_cipher_row(encryption_algorithm_t algo)
{
    for (size_t i = 0; i < sizeof(s_cipher_rows) / sizeof(s_cipher_rows[0]); i++) {
        if (s_cipher_rows[i].id == algo) {
            return &s_cipher_rows[i];
        }
    }
    return NULL;
}

/* The cipher name and the final key size for an algorithm and requested size;
 * NULL when the combination has no cipher. */
static const vkr_i8_t* openssl_crypter_choose(encryption_algorithm_t algo, vkr_i32_t* p_key_size)
{
    vkr_i32_t size = *p_key_size;
    switch (algo) {
    case ENCR_AES_CBC:
        /* AES accepts 0, 16 or 32 here, and 0 means 16. A request for 24 gives NULL. */
        if (size == 0 || size == 16) {
            *p_key_size = 16;
            return "aes-128-cbc";
        }
        return size == 32 ? "aes-256-cbc" : NULL;
    case ENCR_CAMELLIA_CBC:
        if (size == 0 || size == 16) {
            *p_key_size = 16;
            return "camellia-128-cbc";
        }
        return size == 24 ? "camellia-192-cbc" : size == 32 ? "camellia-256-cbc" : NULL;
    case ENCR_SM1:
        *p_key_size = 16;
        return "SM1";
    case ENCR_SM4:
        *p_key_size = 16;
        return "SM4";
    default: {
        /* For Blowfish a size of 0 becomes 16, 5 to 56 is taken as given, and 4 or 57 gives NULL. */
        const openssl_cipher_row_t* p_row = lookup_cipher_row(algo);
        if (p_row == NULL) {
            return NULL;
        }
        if (size == 0) {
            *p_key_size = p_row->key_def;
        } else if (size < p_row->key_min || size > p_row->key_max) {
            return NULL;
        }
        return p_row->p_name;
    }
    }
}

/* Also serves as cleanup for a half-built object in openssl_crypter_new, so the key and the
   fetched cipher may still be null. */
static void openssl_crypter_delete(crypter_t* p_crypter)
{
    openssl_crypter_t* p_this = (openssl_crypter_t*)p_crypter;
    if (p_this == NULL) {
        return;
    }
    if (p_this->key.p_data != NULL) {
        /* Wipes the key before its memory is released, with a call the compiler will not optimise
           away as it could a plain memset. */
        OPENSSL_cleanse(p_this->key.p_data, p_this->key.len);
    }
    vchar_delete(&p_this->key);
    EVP_CIPHER_free(p_this->fetched);
    vkr_free(p_this);
}

/* Runs one complete CBC operation, with enc 1 to encrypt and 0 to decrypt. The iv must hold as
   many bytes as the cipher's IV size. Output is as long as the input. */
static vkr_bool_t openssl_crypter_crypt(openssl_crypter_t* p_this, chunk_t data, chunk_t iv, chunk_t* p_out,
                                        int enc)
{
    const vkr_i8_t* p_param_error = enc ? "openssl_crypter_encrypt param error" : "openssl_crypter_decrypt param error";
    /* A supplied output buffer must be at least as long as the input. That is enough, since
       without padding the result never grows. */
    if (p_this == NULL || p_out == NULL || data.p_data == NULL || data.len == 0 ||
        (p_out->p_data != NULL && p_out->len < data.len)) {
        CRYPTO_ERR("%s", p_param_error);
        return VKR_FALSE;
    }
    /* With no buffer supplied one is allocated, and it belongs to the caller from then on, even if
       a later step fails. */
    if (p_out->p_data == NULL) {
        *p_out = vchar_new((vkr_i32_t)data.len);
        if (p_out->p_data == NULL) {
            CRYPTO_ERR("%s", p_param_error);
            return VKR_FALSE;
        }
    }
    const EVP_CIPHER* cipher = p_this->fetched != NULL ? p_this->fetched : p_this->cipher;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL) {
        CRYPTO_ERR("EVP_CIPHER_CTX_new fail.");
        return VKR_FALSE;
    }
    vkr_bool_t ok = VKR_FALSE;
    int outl = 0;
    int finl = 0;
    /* The first init sets only the cipher and direction, because the key length has to be in place
       before the key is loaded by the second init. That matters for ciphers with variable keys
       such as bf-cbc. Padding is turned off in between, so input that is not a whole number of
       blocks fails in EVP_CipherFinal_ex: 20 bytes with a 16-byte block leave 4 over. */
    if (EVP_CipherInit_ex(ctx, cipher, NULL, NULL, NULL, enc) != 1) {
        CRYPTO_ERR("EVP_CipherInit_ex error!");
    } else if (EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        CRYPTO_ERR("EVP_CIPHER_CTX_set_padding error!");
    } else if (EVP_CIPHER_CTX_set_key_length(ctx, (int)p_this->key.len) != 1) {
        CRYPTO_ERR("EVP_CIPHER_CTX_set_key_length error!");
    } else if (EVP_CipherInit_ex(ctx, NULL, NULL, p_this->key.p_data, iv.p_data, enc) != 1) {
        CRYPTO_ERR("EVP_CipherInit_ex error!");
    } else if (EVP_CipherUpdate(ctx, p_out->p_data, &outl, data.p_data, (int)data.len) != 1) {
        CRYPTO_ERR("EVP_CipherUpdate error!");
    } else if (EVP_CipherFinal_ex(ctx, (vkr_u8_t*)p_out->p_data + outl, &finl) != 1) {
        CRYPTO_ERR("EVP_CipherFinal_ex error!");
    } else {
        ok = VKR_TRUE;
    }
    /* Reached after success and after a failed step alike, so the context is released on both
       paths. */
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

static vkr_bool_t openssl_crypter_encrypt(crypter_t* p_crypter, chunk_t data, chunk_t iv, chunk_t* p_encrypted)
{
    return openssl_crypter_crypt((openssl_crypter_t*)p_crypter, data, iv, p_encrypted, 1);
}

static vkr_bool_t openssl_crypter_decrypt(crypter_t* p_crypter, chunk_t data, chunk_t iv, chunk_t* p_decrypted)
{
    return openssl_crypter_crypt((openssl_crypter_t*)p_crypter, data, iv, p_decrypted, 0);
}

static vkr_i32_t openssl_crypter_get_block_size(crypter_t* p_crypter)
{
    if (p_crypter == NULL) {
        CRYPTO_ERR("openssl_crypter_get_block_size is null");
        return 0;
    }
    /* The sizes come from the table entry, which is set for every object, whereas fetched may be
       null. */
    return EVP_CIPHER_block_size(((openssl_crypter_t*)p_crypter)->cipher);
}

static vkr_i32_t openssl_crypter_get_iv_size(crypter_t* p_crypter)
{
    if (p_crypter == NULL) {
        CRYPTO_ERR("openssl_crypter_get_iv_size input is null");
        return 0;
    }
    return EVP_CIPHER_iv_length(((openssl_crypter_t*)p_crypter)->cipher);
}

static vkr_i32_t openssl_crypter_get_key_size(crypter_t* p_crypter)
{
    if (p_crypter == NULL) {
        CRYPTO_ERR("openssl_crypter_get_key_size input is null");
        return 0;
    }
    return (vkr_i32_t)((openssl_crypter_t*)p_crypter)->key.len;
}

/* Copies the key into the object, so the caller keeps ownership of its own buffer. */
static vkr_bool_t openssl_crypter_set_key(crypter_t* p_crypter, chunk_t key)
{
    openssl_crypter_t* p_this = (openssl_crypter_t*)p_crypter;
    if (p_this == NULL) {
        CRYPTO_ERR("openssl_crypter_set_key input data is null");
        return VKR_FALSE;
    }
    /* The buffer size was fixed at creation, so the copy stops there: of a 32-byte key given to a
       16-byte cipher, the first 16 bytes are used. */
    vkr_u32_t n = key.len < p_this->key.len ? key.len : p_this->key.len;
    if (n > 0 && key.p_data != NULL) {
        memcpy(p_this->key.p_data, key.p_data, n);
    }
    return VKR_TRUE;
}

/* Filled by position, so the order must match the members of crypter_interface_t. */
static const crypter_interface_t openssl_crypter_interface = {
    openssl_crypter_delete,         openssl_crypter_encrypt,      openssl_crypter_decrypt,
    openssl_crypter_get_block_size, openssl_crypter_get_iv_size, openssl_crypter_get_key_size,
    openssl_crypter_set_key,
};

/* Returns NULL for an unsupported algorithm or key size, for a cipher OpenSSL does not know, and
   when memory runs out. */
crypter_t* openssl_crypter_new(encryption_algorithm_t algo, vkr_i32_t key_size)
{
    /* Rewrites key_size to the final length, so a request of 0 is already a positive default when
       the key buffer is allocated. */
    const vkr_i8_t* p_name = openssl_crypter_choose(algo, &key_size);
    if (p_name == NULL) {
        return NULL;
    }
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(p_name);
    if (cipher == NULL) {
        return NULL;
    }
    openssl_crypter_t* p_this = vkr_calloc(1, sizeof(*p_this));
    if (p_this == NULL) {
        CRYPTO_ERR("openssl_crypter_new calloc openssl_crypter_t error");
        return NULL;
    }
    p_this->public.p_interface = &openssl_crypter_interface;
    p_this->cipher = cipher;
    /* ciphers an engine registers have no provider; those keep the table entry */
    ERR_set_mark();
    /* Fetching may fail without harm, since the crypt routine falls back to the table entry.
       Popping to the mark drops the errors such a failure queues, so they do not show up in a
       later, unrelated error report. */
    p_this->fetched = EVP_CIPHER_fetch(NULL, EVP_CIPHER_get0_name(cipher), NULL);
    ERR_pop_to_mark();
    if (key_size > 0) {
        p_this->key = vchar_new(key_size);
        if (p_this->key.p_data == NULL) {
            openssl_crypter_delete(&p_this->public);
            return NULL;
        }
    }
    return &p_this->public;
}

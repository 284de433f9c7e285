/*
 * Makes, imports and exports a cipher's key and IV through caller-supplied records, and frees the
 * buffers those commands allocate. Buffer sizes come from the record's cipher; a command returns 1
 * on success and a negative code on failure. Import and export branch on nMode, either running the
 * key through an EVP_PKEY operation or copying it as it is. Some failures come after a first
 * buffer is already in the record, and the matching destroy command releases it. A record's output
 * pointers should therefore be null before the first call, because early failures leave them
 * untouched.
 */
#include "KeyWithIvCmds.h"

#include "SoftErrTables.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#define SOFT_ERR(f, r) SoftErrorLib().Put((f), (r), __FILE__, __LINE__)

namespace {

// A zero length, as for the IV of an ECB cipher, still allocates one byte, because malloc(0) may
// return null and null must mean failure here.
unsigned char* RandomBlock(int len)
{
    auto* p = static_cast<unsigned char*>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
    // RAND_bytes reports success only with 1. On any other result the block is dropped, so
    // unfilled memory cannot pass for a key.
    if (p && len > 0 && RAND_bytes(p, len) != 1) {
        free(p);
        return nullptr;
    }
    return p;
}

// Null means out of memory. The length is the cipher's, so the caller must first make sure that
// the source holds that many bytes.
unsigned char* CopyBlock(const unsigned char* from, int len)
{
    auto* p = static_cast<unsigned char*>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
    if (p && from && len > 0) memcpy(p, from, static_cast<size_t>(len));
    return p;
}

}  // namespace

int Cmd_GenKeyWithIV(gen_key_iv_st* rec)
{
    if (!rec || !rec->cipher) return -1;
    rec->key = RandomBlock(EVP_CIPHER_get_key_length(rec->cipher));
    if (!rec->key) {
        SOFT_ERR(TSE_F_CMD_GEN_KEY_WITH_IV, 2000);
        return -1;
    }
    rec->iv = RandomBlock(EVP_CIPHER_get_iv_length(rec->cipher));
    if (!rec->iv) {
        SOFT_ERR(TSE_F_CMD_GEN_KEY_WITH_IV, 2001);
        // The key stays in the record at this point; Cmd_DestroyKeyWithIV frees it.
        return -2;
    }
    return 1;
}

static int ImportByKey(import_key_with_iv_st* rec)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rec->pKey, nullptr);
    int rc = 1;
    size_t len = 0;
    if (!ctx) {
        SOFT_ERR(TSE_F_CMD_IMPORT_KEY, 2100);
        return -1;
    }
    if (EVP_PKEY_decrypt_init(ctx) <= 0) {
        SOFT_ERR(TSE_F_CMD_IMPORT_KEY, 2101);
        rc = -1;
    } else if (EVP_PKEY_decrypt(ctx, nullptr, &len, rec->kek, rec->nKeK) <= 0) {
        // With a null output the call only reports an upper bound for the plaintext, which sizes
        // the work key. The second call sets len to the real length: a 2048-bit RSA key first
        // gives 256, then 16 for a wrapped 16-byte key.
        SOFT_ERR(TSE_F_CMD_IMPORT_KEY, 2102);
        rc = -2;
    } else if (!(rec->wk = static_cast<unsigned char*>(malloc(len)))) {
        SOFT_ERR(TSE_F_CMD_IMPORT_KEY, 2103);
        rc = -2;
    } else if (EVP_PKEY_decrypt(ctx, rec->wk, &len, rec->kek, rec->nKeK) <= 0 ||
               len < static_cast<size_t>(EVP_CIPHER_get_key_length(rec->cipher)) || len == 0) {
        // The caller reads the cipher's key length from the work key.
        SOFT_ERR(TSE_F_CMD_IMPORT_KEY, 2104);
        free(rec->wk);
        // Nulling the field keeps a later destroy command from freeing the block twice.
        rec->wk = nullptr;
        rc = -3;
    } else if (!(rec->iv = CopyBlock(rec->keiv, EVP_CIPHER_get_iv_length(rec->cipher)))) {
        rc = -4;
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

// The IV is copied by the cipher's IV length: a shorter one is refused.
static bool IvFits(const import_key_with_iv_st* rec)
{
    // A cipher with a 16-byte IV refuses nKeIv 12. One without an IV passes even with a null keiv,
    // and CopyBlock then returns its one-byte block.
    int ivLen = EVP_CIPHER_get_iv_length(rec->cipher);
    return ivLen <= 0 || (rec->keiv && rec->nKeIv >= static_cast<unsigned>(ivLen));
}

int Cmd_ImportKeyWithIV(import_key_with_iv_st* rec)
{
    if (!rec || !rec->cipher) return -1;
    switch (rec->nMode) {
    case TSE_SYM_KEK_PK:
        if (!rec->pKey || !rec->kek || !IvFits(rec)) return -1;
        return ImportByKey(rec);
    case TSE_SYM_KEK_MK:
        SOFT_ERR(TSE_F_CMD_IMPORT_KEY, 2105);
        return -10;
    case TSE_SYM_KEK_NULL: {
        int keyLen = EVP_CIPHER_get_key_length(rec->cipher);
        // In this mode kek holds the plain key itself. Extra bytes are tolerated: 32 bytes given
        // for a 16-byte cipher key pass, and the first 16 are used.
        if (!rec->kek || rec->nKeK < static_cast<unsigned>(keyLen) || !IvFits(rec)) return -1;
        if (!(rec->wk = CopyBlock(rec->kek, keyLen))) {
            SOFT_ERR(TSE_F_CMD_IMPORT_KEY, 2106);
            return -20;
        }
        // The caller sees the length really taken, which may be less than it passed in.
        rec->nKeK = static_cast<unsigned>(keyLen);
        if (!(rec->iv = CopyBlock(rec->keiv, EVP_CIPHER_get_iv_length(rec->cipher)))) return -21;
        return 1;
    }
    default:
        SOFT_ERR(TSE_F_CMD_IMPORT_KEY, 2107);
        return -30;
    }
}

static int ExportByKey(export_key_with_iv_st* rec)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rec->pKey, nullptr);
    if (!ctx) {
        SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2200);
        return -1;
    }
    int keyLen = EVP_CIPHER_get_key_length(rec->cipher);
    size_t len = 0;
    int rc = 1;
    if (EVP_PKEY_encrypt_init(ctx) <= 0) {
        SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2201);
        rc = -3;
    } else if (EVP_PKEY_encrypt(ctx, nullptr, &len, rec->wk, static_cast<size_t>(keyLen)) <= 0) {
        SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2202);
        rc = -4;
    } else if (!(rec->kek = static_cast<unsigned char*>(malloc(len)))) {
        SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2203);
        rc = -5;
    } else if (EVP_PKEY_encrypt(ctx, rec->kek, &len, rec->wk, static_cast<size_t>(keyLen)) <= 0) {
        SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2204);
        free(rec->kek);
        rec->kek = nullptr;
        rc = -6;
    } else {
        // The second encrypt call has replaced the size estimate in len with the number of bytes
        // written.
        rec->nKeK = static_cast<int>(len);
        rec->nIvLen = EVP_CIPHER_get_iv_length(rec->cipher);
        if (!(rec->keiv = CopyBlock(rec->iv, rec->nIvLen))) rc = -7;
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

int Cmd_ExportKeyWithIV(export_key_with_iv_st* rec)
{
    if (!rec || !rec->cipher) return -1;
    switch (rec->nMode) {
    case TSE_SYM_KEK_PK:
        if (!rec->pKey || !rec->wk) return -1;
        return ExportByKey(rec);
    case TSE_SYM_KEK_MK:
        SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2205);
        return -10;
    case TSE_SYM_KEK_NULL: {
        int keyLen = EVP_CIPHER_get_key_length(rec->cipher);
        // A missing work key gives -21 and an error entry here, but a plain -1 in the public-key
        // mode.
        if (!rec->wk) {
            SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2207);
            return -21;
        }
        if (!(rec->kek = CopyBlock(rec->wk, keyLen))) {
            SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2206);
            return -20;
        }
        rec->nKeK = keyLen;
        rec->nIvLen = EVP_CIPHER_get_iv_length(rec->cipher);
        if (!(rec->keiv = CopyBlock(rec->iv, rec->nIvLen))) return -22;
        return 1;
    }
    default:
        SOFT_ERR(TSE_F_CMD_EXPORT_KEY, 2208);
        return -30;
    }
}


namespace {

// The pointer is taken by reference so the record's own field becomes null. Destroying the same
// record again is then harmless, as free accepts null.
template <typename T>
void FreeField(T*& p)
{
    free(p);
    p = nullptr;
}

}  // namespace

int Cmd_DestroyKeyWithIV(gen_key_iv_st* rec)
{
    if (rec) {
        FreeField(rec->key);
        FreeField(rec->iv);
    }
    return 1;
}

// Only wk and iv are freed, being the outputs of an import; kek and keiv are the caller's inputs.
int Cmd_DestroyKeyByImportKey(import_key_with_iv_st* rec)
{
    if (rec) {
        FreeField(rec->wk);
        FreeField(rec->iv);
    }
    return 1;
}

// The roles are reversed for an export: kek and keiv were allocated by the command, while wk and
// iv remain the caller's.
int Cmd_DestroyKeyByKEK(export_key_with_iv_st* rec)
{
    if (rec) {
        FreeField(rec->kek);
        FreeField(rec->keiv);
    }
    return 1;
}

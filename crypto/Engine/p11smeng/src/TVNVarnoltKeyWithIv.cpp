// Importing a work key and IV: in plain, or sealed under the token's
// encryption key.
#include "P11Token.h"
#include "Sm2Formats.h"
#include "TVNVarnoltCtrlCmd.h"
#include "TVNVarnoltObjects.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The same length serves the work key and the IV, and all buffers handed out in the record have
// this size.
const size_t kWorkKeyLen = 16;

// A missing cipher counts as NID 0 and is refused first: g_nSymNid and g_nSymNidECB hold 0 as long
// as their names are not found, so 0 would otherwise match them.
bool IsSm4(const EVP_CIPHER* c)
{
    int nid = c ? EVP_CIPHER_get_nid(c) : 0;
    return nid != 0 && (nid == g_nSymNid || nid == g_nSymNidECB || nid == NID_sm4_cbc || nid == NID_sm4_ecb);
}

// The sealed key goes to the token's encryption key (never the sign key).
bool UnsealWorkKey(const unsigned char* kek, size_t len, unsigned char* wk)
{
    std::vector<unsigned char> block;
    size_t plain = 0;
    if (!CipherToTokenBlock(kek, len, block, &plain) || plain != kWorkKeyLen) return false;
    unsigned char out[kWorkKeyLen];
    CK_ULONG n = sizeof(out);
    if (TokenDecrypt(block.data(), block.size(), out, &n) != 1 || n != kWorkKeyLen) return false;
    // The target is written only after the token has returned exactly 16 bytes, so a failed unseal
    // leaves it as it was.
    memcpy(wk, out, kWorkKeyLen);
    return true;
}

bool IsSm2(EVP_PKEY* key)
{
    char group[32] = "";
    size_t len = 0;
    return EVP_PKEY_get_id(key) == NID_sm2 || EVP_PKEY_is_a(key, "SM2") ||
           (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), &len) == 1 &&
            strcmp(group, "SM2") == 0);
}

// The pointers are cleared after freeing, so a caller that frees the record's buffers after a
// failure does not free them twice.
void Drop(import_key_with_iv_st* rec)
{
    if (rec->wk) OPENSSL_cleanse(rec->wk, kWorkKeyLen);
    free(rec->wk);
    free(rec->iv);
    rec->wk = rec->iv = nullptr;
}

}  // namespace

// On 1 the caller owns rec->wk and rec->iv and releases them with free. For a null record or a
// cipher other than SM4 the record is left untouched; later failures leave both pointers null.
int P11ImportKeyWithIV(import_key_with_iv_st* rec)
{
    if (!rec) return -1;
    if (!IsSm4(rec->cipher)) return -2;
    rec->wk = rec->iv = nullptr;
    if (rec->nMode == TSE_SYM_KEK_MK) return -10;
    if (rec->nMode != TSE_SYM_KEK_PK && rec->nMode != TSE_SYM_KEK_NULL) return -30;
    rec->wk = static_cast<unsigned char*>(calloc(1, kWorkKeyLen));
    rec->iv = static_cast<unsigned char*>(calloc(1, kWorkKeyLen));
    int rc = rec->wk && rec->iv ? 1 : -3;
    if (rc == 1 && (!rec->keiv || rec->nKeIv < kWorkKeyLen)) rc = -1;
    if (rc == 1 && rec->nMode == TSE_SYM_KEK_NULL) {
        if (!rec->kek || rec->nKeK < kWorkKeyLen)
            rc = -1;
        else
            memcpy(rec->wk, rec->kek, kWorkKeyLen);
    } else if (rc == 1) {
        // The key is only checked for its type; the unsealing runs with the token's own key.
        if (!rec->pKey || !IsSm2(rec->pKey))
            rc = -5;
        else if (!rec->kek || !UnsealWorkKey(rec->kek, rec->nKeK, rec->wk))
            rc = -4;
    }
    if (rc == 1)
        memcpy(rec->iv, rec->keiv, kWorkKeyLen);
    else
        Drop(rec);
    return rc;
}

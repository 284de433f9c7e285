/*
 * Runs SM4 in software behind OpenSSL's EVP cipher interface. The engine selector lists the NIDs
 * or hands out a record, which is built on first request and kept in a global until
 * P11FreeCiphers. OpenSSL then calls cipher_init to expand the key into the context's data,
 * do_cipher for the blocks and cipher_cleanup to wipe the round keys. CBC chaining between calls
 * lives in the context's IV, which do_cipher updates itself.
 */
#include "TVNVarnoltCipher.h"

#include "TVNVarnoltObjects.h"

#include <Sm2ErrTables.h>
#include <smalgo.h>

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

const int kBlock = 16;

// The round keys, zeroed when OpenSSL makes the cipher data.
struct eng_tvn_sm4_data {
    uint32_t KEY[32];
};

eng_tvn_sm4_data* Sm4Data(EVP_CIPHER_CTX* ctx)
{
    return ctx ? static_cast<eng_tvn_sm4_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx)) : nullptr;
}

int cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    if (!d || !key || SM4_KEY_INIT(key, EVP_CIPHER_CTX_get_key_length(ctx), d->KEY, 128) != 1) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return 0;
    }
    return 1;
}

int do_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inl)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    // OpenSSL's block handling hands whole blocks; anything else is refused
    // rather than partly enciphered.
    if (!d || !out || !in || inl % kBlock != 0 || inl > static_cast<size_t>(INT_MAX - kBlock)) {
        TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_PARAM_FAILED);
        return 0;
    }
    if (inl == 0) return 1;
    // The bound checked above keeps this cast from overflowing.
    int len = static_cast<int>(inl);
    bool enc = EVP_CIPHER_CTX_is_encrypting(ctx) == 1;
    if (EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_ECB_MODE) {
        if (enc)
            SM4_X_ECB_EN_MODE(in, len, d->KEY, out);
        else
            SM4_X_ECB_DE_MODE(in, len, d->KEY, out);
        return 1;
    }
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    // The next IV is the last ciphertext block, taken before an in-place
    // decryption overwrites it; overlapping input is copied first.
    unsigned char next[kBlock] = {0};
    // For a 32-byte decryption this saves in[16..31]. Encryption has no ciphertext yet and takes
    // the block from out afterwards.
    if (!enc) memcpy(next, in + inl - kBlock, kBlock);
    std::vector<unsigned char> copy;
    // True when the two ranges share a byte, which includes in == out.
    if (in < out + inl && out < in + inl) {
        copy.assign(in, in + inl);
        in = copy.data();
    }
    if (enc) {
        SM4_X_CBC_EN_MODE(in, len, d->KEY, iv, out);
        memcpy(next, out + inl - kBlock, kBlock);
    } else {
        SM4_X_CBC_DE_MODE(in, len, d->KEY, iv, out);
    }
    // Without this a message fed in several calls would restart its chain from the old IV at each
    // call.
    memcpy(iv, next, kBlock);
    return 1;
}

int cipher_cleanup(EVP_CIPHER_CTX* ctx)
{
    if (eng_tvn_sm4_data* d = Sm4Data(ctx)) OPENSSL_cleanse(d, sizeof(*d));
    return 1;
}

// Builds a record or returns null; a setter that fails frees the half-built one. The context size
// given here is what makes OpenSSL allocate the eng_tvn_sm4_data that Sm4Data returns.
EVP_CIPHER* NewRecord(int nid, unsigned long mode)
{
    EVP_CIPHER* c = EVP_CIPHER_meth_new(nid, kBlock, 16);
    if (!c) return nullptr;
    if (EVP_CIPHER_meth_set_iv_length(c, 16) && EVP_CIPHER_meth_set_flags(c, mode) &&
        EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(eng_tvn_sm4_data)) &&
        EVP_CIPHER_meth_set_set_asn1_params(c, EVP_CIPHER_set_asn1_iv) &&
        EVP_CIPHER_meth_set_get_asn1_params(c, EVP_CIPHER_get_asn1_iv) && EVP_CIPHER_meth_set_init(c, cipher_init) &&
        EVP_CIPHER_meth_set_do_cipher(c, do_cipher) && EVP_CIPHER_meth_set_cleanup(c, cipher_cleanup))
        return c;
    EVP_CIPHER_meth_free(c);
    return nullptr;
}

EVP_CIPHER* g_cbc = nullptr;
EVP_CIPHER* g_ecb = nullptr;

}  // namespace

const EVP_CIPHER* P11Sm4Cipher(int nid)
{
    // NID_undef is 0, so a NID global that is still 0 cannot match here.
    if (nid == NID_undef) return nullptr;
    if (nid == g_nSymNid) {
        if (!g_cbc) g_cbc = NewRecord(g_nSymNid, EVP_CIPH_CBC_MODE);
        return g_cbc;
    }
    if (nid == g_nSymNidECB) {
        if (!g_ecb) g_ecb = NewRecord(g_nSymNidECB, EVP_CIPH_ECB_MODE);
        return g_ecb;
    }
    return nullptr;
}

// Contexts and callers hold these pointers without a reference, so call it only when none is in
// use. A later request builds new records.
void P11FreeCiphers()
{
    EVP_CIPHER_meth_free(g_cbc);
    EVP_CIPHER_meth_free(g_ecb);
    g_cbc = g_ecb = nullptr;
}

int engine_ciphers(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int nid)
{
    // Static because the caller receives a pointer to it. A NID that is 0 is left out, so the
    // count may be 0, 1 or 2.
    static int list[2];
    if (!cipher) {
        int n = 0;
        if (g_nSymNid) list[n++] = g_nSymNid;
        if (g_nSymNidECB) list[n++] = g_nSymNidECB;
        *nids = list;
        return n;
    }
    *cipher = P11Sm4Cipher(nid);
    return *cipher ? 1 : 0;
}

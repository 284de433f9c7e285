// SM4 runs in software through the SM algorithm library. SM1 has no public
// definition and no device path here: its record refuses to start, so that
// no caller ever takes unencrypted output for SM1 ciphertext.
#include "TVNVarnoltCipherMeth.h"

#include "TVNVarnoltEngine.h"
#include "TVNVarnoltError.h"
#include "TVNVarnoltObjects.h"

#include <TvnLog.h>
#include <smalgo.h>

#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

const int kBlock = 16;

// Lives in the cipher context, which OpenSSL allocates at the size given in NewRecord. KEY holds
// the key schedule and serves both directions; the chaining value is kept in the OpenSSL context.
struct eng_tvn_sm4_data {
    unsigned char iv[16];
    uint32_t KEY[32];
    uint32_t deKEY[32];
    uint32_t reserve[16];
};

eng_tvn_sm4_data* Sm4Data(EVP_CIPHER_CTX* ctx)
{
    return ctx ? static_cast<eng_tvn_sm4_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx)) : nullptr;
}

// The IV and the direction are not taken here, because the cipher call reads both from the
// context.
int sm4_soft_cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    if (!d || !key) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return -1;
    }
    if (SM4_KEY_INIT(key, EVP_CIPHER_CTX_get_key_length(ctx), d->KEY, 128) != 1) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return -2;
    }
    return 1;
}

// Takes whole blocks only: 32 bytes pass and 20 are rejected, since buffering and padding belong
// to OpenSSL's EVP layer. The upper limit is the largest multiple of 16 that fits an int, the type
// the SM4 calls take.
int sm4_soft_do_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inlen)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    if (!d || !out || !in || inlen % kBlock != 0 || inlen > 0x7ffffff0) {
        TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_PARAM_FAILED);
        return -1;
    }
    // An empty input returns before CBC steps back one block from the end of the buffer.
    if (inlen == 0) return 1;
    int len = static_cast<int>(inlen);
    bool enc = EVP_CIPHER_CTX_is_encrypting(ctx) == 1;
    switch (EVP_CIPHER_CTX_get_mode(ctx)) {
    case EVP_CIPH_ECB_MODE:
        if (enc) SM4_X_ECB_EN_MODE(in, len, d->KEY, out);
        else SM4_X_ECB_DE_MODE(in, len, d->KEY, out);
        return 1;
    case EVP_CIPH_CBC_MODE: {
        // This is the context's own IV, so writing to it carries the chain over to the next call.
        unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
        // The next IV is the last ciphertext block: taken before an
        // in-place decryption overwrites it.
        unsigned char next[kBlock];
        if (!enc) memcpy(next, in + inlen - kBlock, kBlock);
        std::vector<unsigned char> copy;
        const unsigned char* src = in;
        // True when the two ranges share any byte, as with in == out, or with out at in + 16 for
        // 32 bytes. CBC then reads from a copy; separate buffers avoid the allocation.
        if (in < out + inlen && out < in + inlen) {
            copy.assign(in, in + inlen);
            src = copy.data();
        }
        if (enc) {
            SM4_X_CBC_EN_MODE(src, len, d->KEY, iv, out);
            // When encrypting, the last ciphertext block exists only after the call, so it is
            // taken from the output.
            memcpy(next, out + inlen - kBlock, kBlock);
        } else {
            SM4_X_CBC_DE_MODE(src, len, d->KEY, iv, out);
        }
        // Stored after the mode call, which still needed the old IV. The next chunk of the same
        // message continues from here.
        memcpy(iv, next, kBlock);
        return 1;
    }
    default:
        // No stream mode is offered: never report success without output.
        TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_PARAM_FAILED);
        return -2;
    }
}

int cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc)
{
    if (!ctx || !key) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return -1;
    }
    // The SM4 work makes no device call, yet it is refused until the engine context exists.
    if (!g_pstSKFCtx) {
        TvnWriteLog(V4LOG_ERROR, "cipher_init:ENGINE_get_ex_datafaild");
        return -3;
    }
    return sm4_soft_cipher_init(ctx, key, iv, enc);
}

int do_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inlen)
{
    if (!ctx || !out || !in) {
        TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_PARAM_FAILED);
        TvnWriteLog(V4LOG_ERROR, "IPSecCryptoCache do_cipher check arg err!");
        return -1;
    }
    if (!g_pstSKFCtx) return -3;
    return sm4_soft_do_cipher(ctx, out, in, inlen);
}

// Wipes the key schedule and leaves the memory to OpenSSL, which allocated it.
int cipher_cleanup(EVP_CIPHER_CTX* ctx)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    if (d) OPENSSL_cleanse(d, sizeof(*d));
    return 1;
}

int sm1_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int)
{
    if (!ctx || !key) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return -1;
    }
    TvnWriteLog(V4LOG_ERROR, "sm1_init: SM1 is not available");
    TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_ENC_INIT_FAILED);
    // OpenSSL takes 0 as a failed initialisation, so the caller's init call fails.
    return 0;
}

int sm1_do_cipher(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t)
{
    TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_ENC_UPDATE_FAILED);
    return -2;
}

// Returns a complete record or null: if a setter fails, the partly built record is freed. The mode
// is passed in as flags, where the cipher call later reads it back to choose between ECB and CBC.
EVP_CIPHER* NewRecord(int nid, unsigned long mode, bool sm1)
{
    EVP_CIPHER* c = EVP_CIPHER_meth_new(nid, kBlock, 16);
    if (!c) return nullptr;
    bool ok = EVP_CIPHER_meth_set_iv_length(c, 16) && EVP_CIPHER_meth_set_flags(c, mode) &&
              EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(eng_tvn_sm4_data)) &&
              EVP_CIPHER_meth_set_set_asn1_params(c, EVP_CIPHER_set_asn1_iv) &&
              EVP_CIPHER_meth_set_get_asn1_params(c, EVP_CIPHER_get_asn1_iv) &&
              (sm1 ? EVP_CIPHER_meth_set_init(c, sm1_init) && EVP_CIPHER_meth_set_do_cipher(c, sm1_do_cipher)
                   : EVP_CIPHER_meth_set_init(c, cipher_init) && EVP_CIPHER_meth_set_do_cipher(c, do_cipher) &&
                         EVP_CIPHER_meth_set_cleanup(c, cipher_cleanup));
    if (!ok) {
        EVP_CIPHER_meth_free(c);
        return nullptr;
    }
    return c;
}

// Owns the records until the process ends. Those that were not built stay null, which the free
// call accepts.
struct CRecords {
    EVP_CIPHER* cbc = nullptr;
    EVP_CIPHER* ecb = nullptr;
    EVP_CIPHER* sm1 = nullptr;
    ~CRecords()
    {
        EVP_CIPHER_meth_free(cbc);
        EVP_CIPHER_meth_free(ecb);
        EVP_CIPHER_meth_free(sm1);
    }
} g_records;
std::once_flag g_recordsOnce;

}  // namespace

// The records are built once, from the NIDs known at the first lookup with a real NID. The NIDs
// have to be registered before that: one that is still 0 then gets no record, and later lookups
// for it return null. The returned pointer stays owned here.
const EVP_CIPHER* TvnCipherRecord(int nid)
{
    // An unregistered cipher also has NID 0, so 0 must not be looked up. Returning here also keeps
    // such a call from using up the one-time build.
    if (nid == NID_undef) return nullptr;
    std::call_once(g_recordsOnce, [] {
        if (g_nSymNid) g_records.cbc = NewRecord(g_nSymNid, EVP_CIPH_CBC_MODE, false);
        if (g_nSymNidECB) g_records.ecb = NewRecord(g_nSymNidECB, EVP_CIPH_ECB_MODE, false);
        if (g_nSm1Nid) g_records.sm1 = NewRecord(g_nSm1Nid, EVP_CIPH_CBC_MODE, true);
    });
    if (nid == g_nSymNid) return g_records.cbc;
    if (nid == g_nSymNidECB) return g_records.ecb;
    if (nid == g_nSm1Nid) return g_records.sm1;
    return nullptr;
}

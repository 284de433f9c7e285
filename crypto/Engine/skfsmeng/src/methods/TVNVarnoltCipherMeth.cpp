// SM4 runs in software through the SM algorithm library, or on the device
// under a session key when the settings ask for hardware algorithms or the
// caller marks the context (application data). SM1 exists only inside the
// devices: its record always runs on the device of the engine context, with
// a key handle made for each call (no SM1 code on the host).
#include "TVNVarnoltCipherMeth.h"

#include "TVNVarnoltEngine.h"
#include "SKFLib.h"
#include "TVNVarnoltKeyCmd.h"
#include "TVNVarnoltObjects.h"

#include <Sm2ErrTables.h>
#include <TvnLog.h>
#include <smalgo.h>

#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

const int kBlock = 16;

// The caller's own session-key handle comes as the key; records are
// multi-packet blobs.
const uintptr_t kSessionHandleMarker = 0x0800FFFF;

// OpenSSL allocates this per context, in the size NewRecord sets. The software path works with KEY
// and the context's own IV; the device path uses iv, encFlag and the handles.
struct eng_tvn_sm4_data {
    unsigned char iv[16];
    uint32_t KEY[32];
    uint32_t deKEY[32];
    uint32_t reserve[16];
    // The device path.
    int encFlag;
    // Owned by this record and closed at cleanup, except in a marked context, where it belongs to
    // the caller.
    HANDLE hCipherKey;
    DEVHANDLE hDev;
};

// Any non-null application data selects the device, not just the marker. The choice is made anew
// at init, update and cleanup, so the data has to be set before init and stay unchanged until
// cleanup.
bool OnDevice(EVP_CIPHER_CTX* ctx)
{
    return (g_pstSKFCtx && g_pstSKFCtx->bHardAlg) || EVP_CIPHER_CTX_get_app_data(ctx) != nullptr;
}

bool Marked(EVP_CIPHER_CTX* ctx)
{
    return reinterpret_cast<uintptr_t>(EVP_CIPHER_CTX_get_app_data(ctx)) == kSessionHandleMarker;
}

eng_tvn_sm4_data* Sm4Data(EVP_CIPHER_CTX* ctx)
{
    return ctx ? static_cast<eng_tvn_sm4_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx)) : nullptr;
}

int sm4_soft_cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    if (!d || !key) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return -1;
    }
    // One schedule serves both directions; the decrypting calls below take d->KEY as well.
    if (SM4_KEY_INIT(key, EVP_CIPHER_CTX_get_key_length(ctx), d->KEY, 128) != 1) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return -2;
    }
    return 1;
}

int sm4_soft_do_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inlen)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    // Only whole blocks are accepted. The upper limit keeps the length within int for the cast
    // below.
    if (!d || !out || !in || inlen % kBlock != 0 || inlen > 0x7ffffff0) {
        TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_PARAM_FAILED);
        return -1;
    }
    // Has to come before the CBC branch, where in + inlen - kBlock would point in front of the
    // buffer for an empty input.
    if (inlen == 0) return 1;
    int len = static_cast<int>(inlen);
    bool enc = EVP_CIPHER_CTX_is_encrypting(ctx) == 1;
    switch (EVP_CIPHER_CTX_get_mode(ctx)) {
    case EVP_CIPH_ECB_MODE:
        if (enc) SM4_X_ECB_EN_MODE(in, len, d->KEY, out);
        else SM4_X_ECB_DE_MODE(in, len, d->KEY, out);
        return 1;
    case EVP_CIPH_CBC_MODE: {
        unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
        // The next IV is the last ciphertext block: taken before an
        // in-place decryption overwrites it.
        unsigned char next[kBlock] = {0};
        if (!enc) memcpy(next, in + inlen - kBlock, kBlock);
        std::vector<unsigned char> copy;
        const unsigned char* src = in;
        // True when the two ranges share at least one byte, including in == out. The input is then
        // copied, so that output written early cannot destroy input not yet read. Ranges that
        // merely touch, such as out == in + inlen, need no copy.
        if (in < out + inlen && out < in + inlen) {
            copy.assign(in, in + inlen);
            src = copy.data();
        }
        if (enc) {
            SM4_X_CBC_EN_MODE(src, len, d->KEY, iv, out);
            memcpy(next, out + inlen - kBlock, kBlock);
        } else {
            SM4_X_CBC_DE_MODE(src, len, d->KEY, iv, out);
        }
        // Stored in the context so that the next update continues the chain. After a 32-byte
        // update it is bytes 16 to 31 of the ciphertext.
        memcpy(iv, next, kBlock);
        return 1;
    }
    default:
        // No stream mode is offered: never report success without output.
        TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_PARAM_FAILED);
        return -2;
    }
}

// Reads 16 bytes from iv, so the pointer must not be null. All fields other than the IV and its
// length stay zero, and ECB callers pass an IV along too.
BLOCKCIPHERPARAM DeviceParam(const unsigned char* iv)
{
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof(param));
    memcpy(param.IV, iv, kBlock);
    param.IVLen = kBlock;
    return param;
}

int sm4_hard_cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    if (!d || !key) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return -1;
    }
    d->encFlag = enc ? 1 : 0;
    // Without a new IV, the one stored by an earlier init stays in use.
    if (iv) memcpy(d->iv, iv, kBlock);
    SKFAPI_CTX* sctx = g_pstSKFCtx;
    if (!sctx) {
        TvnWriteLog(V4LOG_ERROR, "sm4_hard_cipher_init:ENGINE_get_ex_data faild");
        return -2;
    }
    if (!sctx->hDev) {
        TvnWriteLog(V4LOG_ERROR, "sm4_hard_cipher_init:hDev is null");
        return -3;
    }
    d->hDev = sctx->hDev;
    if (Marked(ctx)) {
        // In a marked context, key points at a HANDLE and not at key bytes. The handle is used as
        // it is: nothing is imported and no device init is made here.
        d->hCipherKey = *reinterpret_cast<HANDLE const*>(key);
        return 1;
    }
    QG_SessionKey session = {nullptr, 0};
    bool ecb = EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_ECB_MODE;
    int rc = ImportSessionKeyFor(key, 16, ecb ? SGD_SMS4_ECB : SGD_SMS4_CBC, &session);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "sm4_hard_cipher_init enc GetSeesionKeyFromkey failed error :%d", rc);
        return -1;
    }
    // Stored before the device init, so that cleanup can close the handle even if that init fails.
    d->hCipherKey = session.hSessionKey;
    SkfLibRef skf = CSkfBinding::Instance().Get();
    // A missing library is turned into SAR_FAIL and takes the same error path as a refusal by the
    // device.
    ULONG r = !skf ? SAR_FAIL
              : enc ? skf->m_funSKF_EncryptInit(d->hCipherKey, DeviceParam(d->iv))
                    : skf->m_funSKF_DecryptInit(d->hCipherKey, DeviceParam(d->iv));
    if (r != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "sm4_hard_cipher_init init  failed error :%0X", r);
        return -2;
    }
    return 1;
}

// Ordinary data: ECB in one call, CBC in pieces of the configured length;
// the device carries the chaining from piece to piece.
int sm4_hard_data(EVP_CIPHER_CTX* ctx, eng_tvn_sm4_data* d, const SkfLibRef& skf, unsigned char* out,
                  const unsigned char* in, size_t inlen)
{
    bool enc = d->encFlag == 1;
    auto update = enc ? skf->m_funSKF_EncryptUpdate : skf->m_funSKF_DecryptUpdate;
    int mode = EVP_CIPHER_CTX_get_mode(ctx);
    if (mode != EVP_CIPH_ECB_MODE && mode != EVP_CIPH_CBC_MODE) return -2;
    unsigned char next[kBlock] = {0};
    // Saved before the loop, because an in-place decryption overwrites this last ciphertext block.
    if (!enc) memcpy(next, in + inlen - kBlock, kBlock);
    // Rounds the configured length down to whole blocks: 1000 becomes 992, and 10 becomes 0, which
    // the next line replaces with the default. With 1920, an input of 4000 bytes goes out as 1920,
    // 1920 and 160.
    size_t piece = mode == EVP_CIPH_ECB_MODE ? inlen : (g_pstSKFCtx->ulCipherBlockLen / kBlock) * kBlock;
    if (piece == 0) piece = SKF_DEFAULT_CIPHER_BLOCK_LEN;
    for (size_t off = 0; off < inlen; off += piece) {
        size_t n = inlen - off < piece ? inlen - off : piece;
        // Own buffers: in and out may be one, and a device may ask a block
        // more room than the caller's output has.
        std::vector<unsigned char> src(in + off, in + off + n), dst(n + kBlock);
        ULONG outLen = static_cast<ULONG>(dst.size());
        ULONG rc = update(d->hCipherKey, src.data(), static_cast<ULONG>(n), dst.data(), &outLen);
        // A device that holds back or adds bytes counts as failed, because the output would no
        // longer line up with the input. Pieces copied before the failure remain in out.
        if (rc != SAR_OK || outLen != n) {
            TvnWriteLog(V4LOG_ERROR, "SKF_EncryptUpdateWithIvEx failed error :%0X", rc);
            return -2;
        }
        memcpy(out + off, dst.data(), n);
    }
    // ECB has no chaining, so its context IV is left alone.
    if (mode == EVP_CIPH_CBC_MODE) {
        if (enc) memcpy(next, out + inlen - kBlock, kBlock);
        memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), next, kBlock);
    }
    return 1;
}

// Multi-packet records: one device call for a batch.
int sm4_hard_tiny(eng_tvn_sm4_data* d, const SkfLibRef& skf, const unsigned char* in, size_t inlen)
{
    // Works on the blobs behind in, hence the const_cast; the out pointer given to the cipher call
    // is not used on this path.
    auto multi = d->encFlag == 1 ? skf->m_funSKF_EncryptUpdateMultiEx : skf->m_funSKF_DecryptUpdateMultiEx;
    if (!multi) {
        TvnWriteLog(V4LOG_ERROR, "function pointer SKF_EncryptUpdateMultiEx  is null");
        return 0;
    }
    // The second argument is inlen / 16, so a caller passes inlen 64 to have the device told 4.
    ULONG rc = multi(d->hCipherKey, static_cast<ULONG>(inlen / kBlock),
                     reinterpret_cast<CIPHERDATABLOB_EX*>(const_cast<unsigned char*>(in)));
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "SKF_EncryptUpdateMultiEx failed,ret %u", rc);
        return 0;
    }
    return 1;
}

int sm4_hard_do_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inlen)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    SKFAPI_CTX* sctx = g_pstSKFCtx;
    // Uses sctx without a null test; do_cipher has made that test before calling. The lock is held
    // for the entire update, so commands that take it cannot close the device between two pieces.
    std::lock_guard<std::recursive_mutex> g(sctx->m_cmdLock);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!d || !skf || !sctx->bLoaddll || !sctx->hDev) {
        TvnWriteLog(V4LOG_ERROR, "%s: usbkey/tf dll unload/unopened", "sm4_hard_do_cipher");
        return -316;
    }
    // Still null when the init failed before a session key was obtained.
    if (!d->hCipherKey) {
        TvnWriteLog(V4LOG_ERROR, "sm4_encrypt_data hEncKey is null");
        return 0;
    }
    if (inlen == 0) return 1;
    if (inlen % kBlock != 0) return 0;
    int rc = Marked(ctx) ? sm4_hard_tiny(d, skf, in, inlen) : sm4_hard_data(ctx, d, skf, out, in, inlen);
    if (rc != 1) {
        TvnWriteLog(V4LOG_ERROR, "sm4_hard do encrypt failed nRet=%d", rc);
        return 0;
    }
    return 1;
}

int sm4_hard_cipher_cleanup(EVP_CIPHER_CTX* ctx)
{
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    SKFAPI_CTX* sctx = g_pstSKFCtx;
    // A marked context's handle is the caller's to close, so it is left open here.
    if (!d || !d->hCipherKey || Marked(ctx) || !sctx) return 1;
    std::lock_guard<std::recursive_mutex> g(sctx->m_cmdLock);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf) return -316;
    BYTE scratch[128];
    ULONG len = sizeof(scratch);
    // Called only to end the running operation; its output and result are discarded, and the
    // handle is closed either way.
    if (d->encFlag == 1) skf->m_funSKF_EncryptFinal(d->hCipherKey, scratch, &len);
    else skf->m_funSKF_DecryptFinal(d->hCipherKey, scratch, &len);
    skf->m_funSKF_CloseHandle(d->hCipherKey);
    // Makes a second cleanup of the same context return at the top.
    d->hCipherKey = nullptr;
    return 1;
}

// OpenSSL takes any non-zero answer of a cipher init or body for success,
// so every failure below answers 0: a device that went away must not pass
// the input off as ciphertext.
int cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc)
{
    if (!ctx || !key) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return 0;
    }
    if (!g_pstSKFCtx) {
        TvnWriteLog(V4LOG_ERROR, "cipher_init:ENGINE_get_ex_datafaild");
        return 0;
    }
    int rc = OnDevice(ctx) ? sm4_hard_cipher_init(ctx, key, iv, enc) : sm4_soft_cipher_init(ctx, key, iv, enc);
    return rc == 1 ? 1 : 0;
}

int do_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inlen)
{
    if (!ctx || !out || !in) {
        TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_PARAM_FAILED);
        TvnWriteLog(V4LOG_ERROR, "IPSecCryptoCache do_cipher check arg err!");
        return 0;
    }
    if (!g_pstSKFCtx) return 0;
    int rc = OnDevice(ctx) ? sm4_hard_do_cipher(ctx, out, in, inlen) : sm4_soft_do_cipher(ctx, out, in, inlen);
    return rc == 1 ? 1 : 0;
}

int cipher_cleanup(EVP_CIPHER_CTX* ctx)
{
    // Must run before the wipe below, which would erase the handle that has to be closed.
    if (ctx && OnDevice(ctx)) sm4_hard_cipher_cleanup(ctx);
    eng_tvn_sm4_data* d = Sm4Data(ctx);
    if (d) OPENSSL_cleanse(d, sizeof(*d));
    return 1;
}

// SM1 cipher data (inside the record's context room): the raw key and the
// device it runs on.
struct eng_tvn_sm1_data {
    // Kept in raw form for the whole life of the context, since every update hands it to the
    // device again.
    unsigned char KEY[16];
    HANDLE hKey;
    DEVHANDLE hDev;
};
// NewRecord sizes every context for the SM4 struct, so an SM1 struct that outgrew it would write
// past the allocation; this stops the build instead.
static_assert(sizeof(eng_tvn_sm1_data) <= sizeof(eng_tvn_sm4_data), "SM1 data fits the record's room");

eng_tvn_sm1_data* Sm1Data(EVP_CIPHER_CTX* ctx)
{
    return ctx ? static_cast<eng_tvn_sm1_data*>(EVP_CIPHER_CTX_get_cipher_data(ctx)) : nullptr;
}

int sm1_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int)
{
    eng_tvn_sm1_data* d = Sm1Data(ctx);
    if (!d || !key) {
        TSEERROR(TSE_F_CIPHER_INIT, TSE_R_CIPHER_INIT_PARAM_FAILED);
        return -1;
    }
    SKFAPI_CTX* sctx = g_pstSKFCtx;
    if (!sctx) {
        TvnWriteLog(V4LOG_ERROR, "sm1_init: skfapi_ctx is null");
        return -3;
    }
    memcpy(d->KEY, key, sizeof(d->KEY));
    d->hKey = nullptr;
    // A copy taken at init. A missing device is not refused here but in sm1_do_cipher, and a
    // device opened later is seen only after another init.
    d->hDev = sctx->hDev;
    return 1;
}

// One device call per update: the key is set for the call, the chaining
// across calls rides on the context IV. Any failed step fails the update.
int sm1_device_cipher(EVP_CIPHER_CTX* ctx, eng_tvn_sm1_data* d, const SkfLibRef& skf, unsigned char* out,
                      const unsigned char* in, size_t inlen)
{
    bool enc = EVP_CIPHER_CTX_is_encrypting(ctx) == 1;
    bool cbc = EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_CBC_MODE;
    ULONG rc = skf->m_funSKF_SetSymmKey(d->hDev, d->KEY, cbc ? SGD_SM1_CBC : SGD_SM1_ECB, &d->hKey);
    // Success without a handle is treated as a failure too.
    if (rc != SAR_OK || !d->hKey) {
        TvnWriteLog(V4LOG_ERROR, "SKF_SetSymmKey failed error :%0X", rc);
        d->hKey = nullptr;
        return -2;
    }
    BLOCKCIPHERPARAM param = DeviceParam(EVP_CIPHER_CTX_iv(ctx));
    rc = enc ? skf->m_funSKF_EncryptInit(d->hKey, param) : skf->m_funSKF_DecryptInit(d->hKey, param);
    // Stays a failure unless every step below succeeds, so each error path can simply fall through
    // to the close.
    int result = -2;
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "SKF_SetSymmKey failed error :%0X", rc);
    } else {
        // Own buffers: in and out may be one, and a device may ask a block
        // more room than the caller's output has.
        std::vector<unsigned char> copy(in, in + inlen), dst(inlen + kBlock);
        ULONG len = static_cast<ULONG>(dst.size());
        rc = enc ? skf->m_funSKF_Encrypt(d->hKey, copy.data(), static_cast<ULONG>(inlen), dst.data(), &len)
                 : skf->m_funSKF_Decrypt(d->hKey, copy.data(), static_cast<ULONG>(inlen), dst.data(), &len);
        if (rc != SAR_OK || len != inlen) {
            TvnWriteLog(V4LOG_ERROR, "SKF_Encrypt failed error :%0X", rc);
        } else {
            memcpy(out, dst.data(), inlen);
            // The next IV is the last ciphertext block. When decrypting it comes from copy,
            // because out may be the same buffer as in and now holds plaintext.
            if (cbc) memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), (enc ? out : copy.data()) + inlen - kBlock, kBlock);
            result = 1;
        }
    }
    // Reached on success and on failure alike, so no key handle outlives the call.
    skf->m_funSKF_CloseHandle(d->hKey);
    d->hKey = nullptr;
    return result;
}

int sm1_do_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t inlen)
{
    eng_tvn_sm1_data* d = Sm1Data(ctx);
    if (!d || !out || !in || inlen % kBlock != 0 || inlen > 0x7ffffff0) {
        TSEERROR(TSE_F_CIPHER_UPDATE, TSE_R_CIPHER_UPDATE_PARAM_FAILED);
        return 0;
    }
    SKFAPI_CTX* sctx = g_pstSKFCtx;
    if (!sctx) return 0;
    std::lock_guard<std::recursive_mutex> g(sctx->m_cmdLock);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    // Tests the device handle copied at init, not the context's current one.
    if (!skf || !sctx->bLoaddll || !d->hDev) {
        TvnWriteLog(V4LOG_ERROR, "sm1_do_cipher: usbkey/tf dll not load");
        return 0;
    }
    if (inlen == 0) return 1;
    // OpenSSL takes any non-zero answer of a cipher body for success.
    return sm1_device_cipher(ctx, d, skf, out, in, inlen) == 1 ? 1 : 0;
}

int sm1_cleanup(EVP_CIPHER_CTX* ctx)
{
    eng_tvn_sm1_data* d = Sm1Data(ctx);
    // Only the key needs wiping: the key handle was closed at the end of each update, and the
    // device handle belongs to the engine context.
    if (d) OPENSSL_cleanse(d->KEY, sizeof(d->KEY));
    return 1;
}

// Returns a method the caller has to free, or null if any setter failed. The IV length is 16 for
// ECB as well.
EVP_CIPHER* NewRecord(int nid, unsigned long mode, bool sm1)
{
    EVP_CIPHER* c = EVP_CIPHER_meth_new(nid, kBlock, 16);
    if (!c) return nullptr;
    bool ok = EVP_CIPHER_meth_set_iv_length(c, 16) && EVP_CIPHER_meth_set_flags(c, mode) &&
              EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(eng_tvn_sm4_data)) &&
              EVP_CIPHER_meth_set_set_asn1_params(c, EVP_CIPHER_set_asn1_iv) &&
              EVP_CIPHER_meth_set_get_asn1_params(c, EVP_CIPHER_get_asn1_iv) &&
              (sm1 ? EVP_CIPHER_meth_set_init(c, sm1_init) && EVP_CIPHER_meth_set_do_cipher(c, sm1_do_cipher) &&
                         EVP_CIPHER_meth_set_cleanup(c, sm1_cleanup)
                   : EVP_CIPHER_meth_set_init(c, cipher_init) && EVP_CIPHER_meth_set_do_cipher(c, do_cipher) &&
                         EVP_CIPHER_meth_set_cleanup(c, cipher_cleanup));
    // The chain above stops at the first setter that fails, so a half-filled record is freed and
    // never handed out.
    if (!ok) {
        EVP_CIPHER_meth_free(c);
        return nullptr;
    }
    return c;
}

// Owns the records until the library is unloaded. Entries that were never built stay null, which
// EVP_CIPHER_meth_free accepts.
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

const EVP_CIPHER* TvnCipherRecord(int nid)
{
    if (nid == NID_undef) return nullptr;
    // Runs once, on the first request for a defined NID. The NIDs have to be assigned before that:
    // one that is still 0 leaves its record null for good.
    std::call_once(g_recordsOnce, [] {
        if (g_nSymNid) g_records.cbc = NewRecord(g_nSymNid, EVP_CIPH_CBC_MODE, false);
        if (g_nSymNidECB) g_records.ecb = NewRecord(g_nSymNidECB, EVP_CIPH_ECB_MODE, false);
        if (g_nSm1Nid) g_records.sm1 = NewRecord(g_nSm1Nid, EVP_CIPH_CBC_MODE, true);
    });
    // The answer can be null for a known NID too, if its record could not be built. The records
    // stay owned by g_records, so callers must not free them.
    if (nid == g_nSymNid) return g_records.cbc;
    if (nid == g_nSymNidECB) return g_records.ecb;
    if (nid == g_nSm1Nid) return g_records.sm1;
    return nullptr;
}

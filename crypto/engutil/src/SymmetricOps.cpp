// SM3 digests and SM4 in one call or as a stream, through OpenSSL's EVP
// interface with the loaded engine's algorithms when it has them.
#include <engutil/EngineTcUtility.h>

#include "SymAlgorithms.h"

#include <TvnLog.h>

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace {

// SM4's block size in bytes, and so the largest padding value.
const int kBlock = 16;

// The handle of a streaming operation.
struct qg_enc_context {
    // Fixed by EncInit and read by every EncUpdate, so one handle can't change direction.
    bool bEncFlag;
    EVP_CIPHER_CTX* mctx;
};

struct CCipherCtx {
    EVP_CIPHER_CTX* m_ctx = EVP_CIPHER_CTX_new();
    ~CCipherCtx() { EVP_CIPHER_CTX_free(m_ctx); }
};

// Picks SM4 by the IV and initialises ctx for one direction, padding off.
int StartSm4(ENGINE* engine, EVP_CIPHER_CTX* ctx, bool enc, const char* key, const char* iv)
{
    // The presence of the IV alone decides the mode: CBC with it, ECB without. No lengths are
    // passed along, so key and IV must each have 16 readable bytes.
    const EVP_CIPHER* cipher = engutil::Sm4CipherFor(engine, iv != nullptr);
    if (!cipher) {
        TvnWriteLog(V4LOG_ERROR, "EVP_get_cipherbyname() FAILED!!!!");
        return -1;
    }
    const auto* k = reinterpret_cast<const unsigned char*>(key);
    const auto* v = reinterpret_cast<const unsigned char*>(iv);
    // A context that could not be allocated counts as a failed init and returns -2.
    int rc = !ctx ? 0
             : enc ? EVP_EncryptInit_ex(ctx, cipher, nullptr, k, v)
                   : EVP_DecryptInit_ex(ctx, cipher, nullptr, k, v);
    if (rc != 1) {
        TvnWriteLog(V4LOG_ERROR, enc ? "EVP_EncryptInit_ex failed!" : "EVP_DecryptInit_ex failed!");
        return -2;
    }
    // With padding off OpenSSL neither adds nor strips bytes, so the total input must be a
    // multiple of 16. SM4_Padding does its own padding on top of this.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return 0;
}

bool Update(EVP_CIPHER_CTX* ctx, bool enc, const unsigned char* in, int inLen, unsigned char* out, int* n)
{
    *n = 0;
    // SM4 passes a null tail of length 0; returning early keeps that away from the EVP calls.
    if (inLen == 0) return true;
    return (enc ? EVP_EncryptUpdate(ctx, out, n, in, inLen) : EVP_DecryptUpdate(ctx, out, n, in, inLen)) == 1;
}

// One SM4 pass over the input and then an optional tail, so that a padded
// last block never has to be written into the caller's input. *outLen
// holds what the updates produced also when the final step fails.
int RunSm4(ENGINE* engine, const char* key, const char* iv, bool enc, const unsigned char* in, int inLen,
           const unsigned char* tail, int tailLen, unsigned char* out, int* outLen)
{
    CCipherCtx c;
    int rc = StartSm4(engine, c.m_ctx, enc, key, iv);
    if (rc != 0) return rc;
    int n = 0, m = 0;
    *outLen = 0;
    // The tail continues the same cipher stream right behind the first part's output. For 20
    // padded bytes the input part is 16 and the tail 16, so n and m are 16 each and *outLen
    // becomes 32.
    if (!Update(c.m_ctx, enc, in, inLen, out, &n) || !Update(c.m_ctx, enc, tail, tailLen, out + n, &m)) {
        TvnWriteLog(V4LOG_ERROR, enc ? "EVP_EncryptUpdate failed!" : "EVP_DecryptUpdate failed!");
        return 3;
    }
    *outLen = n + m;
    int f = 0;
    // Produces no bytes with padding off, but fails if a partial block is left over: 20 bytes
    // through SM4 give 16 bytes of output and result 4.
    rc = enc ? EVP_EncryptFinal_ex(c.m_ctx, out + *outLen, &f) : EVP_DecryptFinal_ex(c.m_ctx, out + *outLen, &f);
    if (rc != 1) {
        TvnWriteLog(V4LOG_ERROR, enc ? "EVP_EncryptFinal_ex failed!" : "EVP_DecryptFinal_ex failed!");
        return 4;
    }
    *outLen += f;
    return 0;
}

}  // namespace

int CEngineTcUtility::SM3(const char* pInData, int nInLen, void* pDataOut, int* pOutLen)
{
    if (!pInData || nInLen < 0 || !pDataOut || !pOutLen) {
        TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::SM3 invalid para");
        return V4_E_ENGINE_PARAM;
    }
    const EVP_MD* md = engutil::Sm3DigestFor(m_pEngine);
    if (!md) {
        TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::SM3 digest SM3 unknown");
        return -2;
    }
    // EVP_DigestFinal writes the full digest without knowing the room, so it is compared
    // beforehand. SM3 needs 32 bytes; a room of 31 gives -3.
    if (*pOutLen < EVP_MD_get_size(md)) {
        TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::SM3 output room %d too small", *pOutLen);
        return -3;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    int result = 0;
    // Results -4, -5 and -6 tell whether start, update or final step failed. The context is freed
    // after all of them, and freeing null is allowed.
    if (!ctx || EVP_DigestInit(ctx, md) != 1) {
        result = -4;
    } else if (EVP_DigestUpdate(ctx, pInData, static_cast<size_t>(nInLen)) != 1) {
        result = -5;
    } else if (EVP_DigestFinal(ctx, static_cast<unsigned char*>(pDataOut), &len) != 1) {
        result = -6;
    } else {
        *pOutLen = static_cast<int>(len);
    }
    EVP_MD_CTX_free(ctx);
    if (result != 0) TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::SM3 digest failed: %d", result);
    return result;
}

// Encrypts or decrypts in one call without padding. *outLen is output only, not the room, so
// outBuf must hold at least inLen bytes. The last parameter is ignored, so a request for the
// device-key path runs the same code.
int CEngineTcUtility::SM4(const char* key, const char* iv, const char* inBuf, int inLen, void* outBuf, int* outLen,
                          int flag, int)
{
    if (!key || !outLen || !inBuf || inLen <= 0 || !outBuf) {
        TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::SM4 invalid para");
        return V4_E_ENGINE_PARAM;
    }
    return RunSm4(m_pEngine, key, iv, flag == 1, reinterpret_cast<const unsigned char*>(inBuf), inLen, nullptr, 0,
                  static_cast<unsigned char*>(outBuf), outLen);
}

int CEngineTcUtility::pkcs5padding(const char* inBuf, size_t inLen)
{
    // The upper limit leaves space for 16 more bytes, so the padded length still fits an int.
    if (!inBuf || inLen == 0 || inLen > static_cast<size_t>(INT_MAX - kBlock)) {
        TvnWriteLog(V4LOG_ERROR, "pkcs5padding invalid inBuf");
        return -1;
    }
    // The caller's buffer has 16 bytes of room behind the data.
    int p = kBlock - static_cast<int>(inLen % kBlock);
    memset(const_cast<char*>(inBuf) + inLen, p, static_cast<size_t>(p));
    return static_cast<int>(inLen) + p;
}

int CEngineTcUtility::pkcs5unpadding(const char* inBuf, size_t inLen)
{
    // Every padding byte is checked, not only the last: a wrong key or a
    // damaged tail must not pass as plaintext of some length.
    unsigned int p = inBuf && inLen > 0 ? static_cast<unsigned char>(inBuf[inLen - 1]) : 0;
    // p must not exceed inLen, or the subtraction for the loop's start would wrap; the loop
    // doesn't run unless ok holds. Null or empty input gives p 0 and fails here too.
    bool ok = p >= 1 && p <= kBlock && p <= inLen && inLen <= static_cast<size_t>(INT_MAX);
    for (size_t i = inLen - p; ok && i < inLen; ++i) ok = static_cast<unsigned char>(inBuf[i]) == p;
    if (!ok) {
        TvnWriteLog(V4LOG_ERROR, "pkcs4 unpadding exception! padLen %0x", p);
        return -1;
    }
    // For 32 bytes ending in twelve bytes of value 12 this returns 20.
    return static_cast<int>(inLen - p);
}

int CEngineTcUtility::SM4_Padding(const char* key, const char* iv, const char* inBuf, int inLen, void* outBuf,
                                  int* outLen, int enFlag, int nSKFkeyflag)
{
    // The IV is required here, so this form is always CBC. The size limit applies to encryption
    // only, because decryption doesn't grow the data.
    if (!key || !iv || !outLen || !inBuf || inLen <= 0 || !outBuf || (enFlag == 1 && inLen > INT_MAX - kBlock)) {
        TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::SM4_Padding invalid para");
        return V4_E_ENGINE_PARAM;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(inBuf);
    auto* out = static_cast<unsigned char*>(outBuf);
    if (enFlag == 1) {
        // The padded last block is built here; the caller's input is not
        // written to.
        int rest = inLen % kBlock;
        // For 20 bytes, rest is 4 and whole is 16: the last block holds 4 data bytes and twelve
        // 12s. For 32 bytes, rest is 0 and the last block is all padding. outBuf needs whole + 16
        // bytes.
        int whole = inLen - rest;
        unsigned char last[kBlock];
        memcpy(last, in + whole, static_cast<size_t>(rest));
        memset(last + rest, kBlock - rest, static_cast<size_t>(kBlock - rest));
        int rc = RunSm4(m_pEngine, key, iv, true, in, whole, last, kBlock, out, outLen);
        // The block held the end of the plaintext. OPENSSL_cleanse is used because a plain memset
        // before the return may be optimised away.
        OPENSSL_cleanse(last, sizeof(last));
        return rc;
    }
    int len = 0;
    // Decrypts everything including the padding, so outBuf needs room for inLen bytes and not just
    // for the plaintext. The length goes to a local first, since *outLen must not report it before
    // the padding is checked.
    int rc = SM4(key, iv, inBuf, inLen, outBuf, &len, enFlag, nSKFkeyflag);
    if (rc != 0) {
        *outLen = len;
        return rc;
    }
    int plain = pkcs5unpadding(static_cast<const char*>(outBuf), static_cast<size_t>(len));
    // *outLen keeps its old value here, though outBuf already holds the decrypted bytes.
    if (plain < 0) return V4_E_PADDING;
    *outLen = plain;
    return 0;
}

void* CEngineTcUtility::EncInit(bool flag, const char* pKey, const char* iv)
{
    if (!pKey) {
        TvnWriteLog(V4LOG_ERROR, "CEngineTcUtility::SM4 invalid para");
        return nullptr;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One cleanup serves both failures, as EVP_CIPHER_CTX_free accepts null.
    if (!ctx || StartSm4(m_pEngine, ctx, flag, pKey, iv) != 0) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    // The context now belongs to the handle, and both live until EncFinal.
    return new qg_enc_context{flag, ctx};
}

// *outLen is the output of this call alone, not a running total. An incomplete block waits in the
// context: 20 bytes give 16, and 12 more then give another 16. The caller advances outBuf itself.
int CEngineTcUtility::EncUpdate(void* hkey, const char* inBuf, int inLen, void* outBuf, int* outLen)
{
    auto* h = static_cast<qg_enc_context*>(hkey);
    if (!h || !inBuf || inLen < 0 || !outBuf || !outLen) return V4_E_ENGINE_PARAM;
    if (!Update(h->mctx, h->bEncFlag, reinterpret_cast<const unsigned char*>(inBuf), inLen,
                static_cast<unsigned char*>(outBuf), outLen)) {
        TvnWriteLog(V4LOG_ERROR, h->bEncFlag ? "EVP_EncryptUpdate failed!" : "EVP_DecryptUpdate failed!");
        return V4_E_STREAM_UPDATE;
    }
    return 0;
}

// Only releases the handle and its context; the cipher's final step isn't run, so a partial block
// still waiting is dropped without an error. The handle is invalid afterwards.
int CEngineTcUtility::EncFinal(void* hkey)
{
    auto* h = static_cast<qg_enc_context*>(hkey);
    if (!h) return -1;
    EVP_CIPHER_CTX_free(h->mctx);
    delete h;
    return 0;
}

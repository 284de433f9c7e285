// Signatures and public/private key operations with keys the engine hands
// out, so that private operations run on the device.
#include <engutil/EngineTcUtility.h>

#include "SymAlgorithms.h"
#include "UtilCopy.h"

#include <CertUtils.h>
#include <TvnLog.h>

#include <openssl/engine.h>
#include <openssl/evp.h>

namespace {

// Key ids handed to the engine's key loaders. Signature_impl and Verify use the first, the SM2Enc
// overload with a flag the second. The engine interprets the text, so it must be kept byte for
// byte.
const char* const kSignKeyName = "user verify";
const char* const kEncKeyName = "edue gtzfeep";
const char* const kDefaultSignerId = "1234567812345678";

// Frees the digest context on every way out of the function that declares it.
struct CMdCtx {
    EVP_MD_CTX* m_ctx = EVP_MD_CTX_new();
    ~CMdCtx() { EVP_MD_CTX_free(m_ctx); }
};

// In-length checks shared by the size_t-based EVP calls.
bool Sizes(const void* in, int inLen, const void* out, const int* outLen)
{
    // *outLen is the room in the output on entry. A negative value must be stopped here, as the
    // later conversion to size_t would turn -1 into an enormous room. Empty input is allowed.
    return in && inLen >= 0 && out && outLen && *outLen >= 0;
}

}  // namespace

const EVP_MD* CEngineTcUtility::SignDigest() const
{
    if (m_EngineInfo.nAgrithType == 1) return EVP_get_digestbyname("SHA1");
    // The engine's own SM3 carries the signer's Z value when it has one.
    return engutil::Sm3DigestFor(m_pEngine);
}

int CEngineTcUtility::Signature(const void* pDataIn, int nInLen, void* pDataOut, int* OutLen)
{
    return Signature_impl(pDataIn, nInLen, pDataOut, OutLen, false);
}

// Signs with the private key the engine returns for kSignKeyName, loaded and freed within each
// call. The unnamed bool is ignored, so Signature and QGSM_Signature produce signatures the same
// way.
int CEngineTcUtility::Signature_impl(const void* pDataIn, int nInLen, void* pDataOut, int* OutLen, bool)
{
    if (!Sizes(pDataIn, nInLen, pDataOut, OutLen)) return V4_E_ENGINE_PARAM;
    // Without an engine the key stays null, so a missing engine and a missing key both end as
    // V4_E_NO_KEY.
    EVP_PKEY* key = m_pEngine ? ENGINE_load_private_key(m_pEngine, kSignKeyName, nullptr, nullptr) : nullptr;
    if (!key) {
        TvnWriteLog(V4LOG_ERROR, "EngineUtility signature :get sign cert  failed!");
        return V4_E_NO_KEY;
    }
    const EVP_MD* md = SignDigest();
    TvnWriteLog(V4LOG_DEBUG, "EngineUtility signature :sign cert  is sm2 : type=%d!", EVP_PKEY_get_base_id(key));
    TvnWriteLog(V4LOG_DEBUG, "Eng : %lx, dig : %s", reinterpret_cast<unsigned long>(m_pEngine),
                m_EngineInfo.szDegest);
    CMdCtx md_ctx;
    char err[256];
    int result = 0;
    size_t len = static_cast<size_t>(*OutLen);
    // The first failing step sets the result and skips the rest, and every outcome reaches the
    // single release of the key. *OutLen changes only after all three steps succeed.
    if (EVP_DigestSignInit(md_ctx.m_ctx, nullptr, md, m_pEngine, key) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EngineUtility EVP_SignInit_ex failed [%d]: %s!", __LINE__,
                    engutil::NextErrorText(err, sizeof(err)));
        result = V4_E_SIGN_INIT;
    } else if (EVP_DigestSignUpdate(md_ctx.m_ctx, pDataIn, static_cast<size_t>(nInLen)) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EngineUtility EVP_SignUpdate failed [%d]: %s!", __LINE__,
                    engutil::NextErrorText(err, sizeof(err)));
        result = V4_E_SIGN_UPDATE;
    } else if (EVP_DigestSignFinal(md_ctx.m_ctx, static_cast<unsigned char*>(pDataOut), &len) != 1) {
        TvnWriteLog(V4LOG_ERROR, "EngineUtility EVP_SignFinal failed [%d]: %s!", __LINE__,
                    engutil::NextErrorText(err, sizeof(err)));
        result = V4_E_SIGN_FINAL;
    } else {
        *OutLen = static_cast<int>(len);
    }
    EVP_PKEY_free(key);
    return result;
}

// Checks a signature with the caller's key, or with the engine's signing key when pevpPubKey is
// null. Returns 0 only for a match; a wrong signature and a failed step both give V4_E_VERIFY.
int CEngineTcUtility::Verify(void* pOriData, int nInLen, void* pSignedData, int nSignLen, EVP_PKEY* pevpPubKey)
{
    if (!pOriData || nInLen < 0 || !pSignedData || nSignLen <= 0) return V4_E_ENGINE_PARAM;
    EVP_PKEY* key = pevpPubKey;
    if (!key && m_pEngine) key = ENGINE_load_public_key(m_pEngine, kSignKeyName, nullptr, nullptr);
    if (!key) return V4_E_NO_KEY;
    CMdCtx md_ctx;
    bool ok;
    // An engine attached to the key tells where it came from. Such a key needs the engine's own
    // method and digest, a plain one goes through OpenSSL alone.
    if (EVP_PKEY_get0_engine(key)) {
        ok = EVP_DigestVerifyInit(md_ctx.m_ctx, nullptr, SignDigest(), m_pEngine, key) == 1;
    } else {
        // A key of the caller's (from a certificate) verifies in software;
        // SM2 with the default signer id the device signs with.
        EVP_PKEY_CTX* pctx = nullptr;
        bool sm2 = EVP_PKEY_is_a(key, "SM2");
        const EVP_MD* md = m_EngineInfo.nAgrithType == 1 ? EVP_sha1() : EVP_sm3();
        // The digest here is OpenSSL's plain SM3, so the signer id has to be set on pctx for the Z
        // value to enter the hash. This must happen before the first update. The 16 is the id's
        // length without terminator.
        ok = EVP_DigestVerifyInit(md_ctx.m_ctx, &pctx, md, nullptr, key) == 1 &&
             (!sm2 || EVP_PKEY_CTX_set1_id(pctx, kDefaultSignerId, 16) == 1);
    }
    // Each step runs only if the one before succeeded. The comparison with 1 matters because the
    // final call can also return negative values, which would count as true.
    ok = ok && EVP_DigestVerifyUpdate(md_ctx.m_ctx, pOriData, static_cast<size_t>(nInLen)) == 1 &&
              EVP_DigestVerifyFinal(md_ctx.m_ctx, static_cast<unsigned char*>(pSignedData),
                                    static_cast<size_t>(nSignLen)) == 1;
    if (!ok) {
        char err[1024];
        TvnWriteLog(V4LOG_ERROR, "EngineUtility verify failed: %s", engutil::NextErrorText(err, sizeof(err)));
    }
    // The key loaded here is ours to free; a caller's key stays the caller's.
    if (key != pevpPubKey) EVP_PKEY_free(key);
    return ok ? 0 : V4_E_VERIFY;
}

namespace {

// One EVP encrypt or decrypt with a context on key and engine.
int PkeyCalc(EVP_PKEY* key, ENGINE* engine, bool encrypt, const void* in, int inLen, void* out, int* outLen)
{
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, engine) : nullptr;
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "EVP_PKEY_CTX_new failed!");
        return -2;
    }
    // Tells OpenSSL how much room the output has; EVP_PKEY_encrypt or EVP_PKEY_decrypt replaces it
    // with the length written. *outLen is updated on success only.
    size_t len = static_cast<size_t>(*outLen);
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    // A failed init is turned into 0, so the operation never runs on an unprepared context.
    int rc = encrypt ? (EVP_PKEY_encrypt_init(ctx) == 1 ? EVP_PKEY_encrypt(ctx, dst, &len, src, inLen) : 0)
                     : (EVP_PKEY_decrypt_init(ctx) == 1 ? EVP_PKEY_decrypt(ctx, dst, &len, src, inLen) : 0);
    EVP_PKEY_CTX_free(ctx);
    // OpenSSL reports failure as 0 or as a negative value such as -2 for an unsupported operation;
    // below 1 covers both.
    if (rc < 1) {
        TvnWriteLog(V4LOG_ERROR, encrypt ? "EVP_PKEY_encrypt failed!" : "EVP_PKEY_decrypt failed!");
        return -3;
    }
    *outLen = static_cast<int>(len);
    return 0;
}

}  // namespace

int CEngineTcUtility::PrivateKeyCalc(void* pDataIn, int nInLen, void* pDataOut, int* OutLen)
{
    if (!Sizes(pDataIn, nInLen, pDataOut, OutLen) || !m_bSigPubKey) return -1;
    // Both PkeyCalc failures, -2 for the context and -3 for the operation, become -2 here. -1 is
    // left for bad arguments or a missing key.
    return PkeyCalc(m_bSigPubKey, m_pEngine, false, pDataIn, nInLen, pDataOut, OutLen) == 0 ? 0 : -2;
}

int CEngineTcUtility::PublicKeyCalc(void* pDataIn, int nInLen, void* pDataOut, int* OutLen, EVP_PKEY* pPublicEvpKey)
{
    // The caller's key takes precedence and stays the caller's; m_bSigPubKey is the fallback.
    EVP_PKEY* key = pPublicEvpKey ? pPublicEvpKey : m_bSigPubKey;
    if (!Sizes(pDataIn, nInLen, pDataOut, OutLen) || !key) return -1;
    return PkeyCalc(key, m_pEngine, true, pDataIn, nInLen, pDataOut, OutLen) == 0 ? 0 : -2;
}

// Encrypts for flag 1 and decrypts for any other value, with the engine's key for kEncKeyName. The
// login is tested before the parameters, so without one V4_E_NOT_LOGINED is returned even for bad
// arguments.
int CEngineTcUtility::SM2Enc(const char* inBuf, int inLen, void* outBuf, int* outLen, int flag)
{
    if (!IsLogined()) return V4_E_NOT_LOGINED;
    if (!Sizes(inBuf, inLen, outBuf, outLen)) return V4_E_ENGINE_PARAM;
    bool encrypt = flag == 1;
    EVP_PKEY* key = encrypt ? ENGINE_load_public_key(m_pEngine, kEncKeyName, nullptr, nullptr)
                            : ENGINE_load_private_key(m_pEngine, kEncKeyName, nullptr, nullptr);
    if (!key) {
        TvnWriteLog(V4LOG_ERROR, encrypt ? "ENGINE_load_public_key failed!" : "ENGINE_load_private_key failed!");
        return V4_E_NO_KEY;
    }
    int rc = PkeyCalc(key, m_pEngine, encrypt, inBuf, inLen, outBuf, outLen);
    EVP_PKEY_free(key);
    return rc;
}

// Encrypts for the holder of a certificate. The public key comes from the certificate, so there is
// no login test, but the operation is still created on m_pEngine. A result of -2 means no usable
// key or no context, -3 a failed encryption.
int CEngineTcUtility::SM2Enc(const char* pCertPem, size_t nCertPem, const char* inBuf, int inLen, void* outBuf,
                             int* outLen)
{
    if (!pCertPem || nCertPem == 0 || !Sizes(inBuf, inLen, outBuf, outLen)) {
        TvnWriteLog(V4LOG_ERROR, "SM2Dec error, invalid parameter!");
        return V4_E_ENGINE_PARAM;
    }
    EVP_PKEY* key = GetCertEvpPubKey(pCertPem, static_cast<int>(nCertPem));
    if (!key) {
        TvnWriteLog(V4LOG_ERROR, "SM2Dec get public key fail!");
        return -2;
    }
    int rc = PkeyCalc(key, m_pEngine, true, inBuf, inLen, outBuf, outLen);
    EVP_PKEY_free(key);
    return rc;
}

#include "SigVerfiy.h"

#include "SKFLib.h"
#include "TvnSoftCtrlCmd.h"
#include "TvnSoftDefine.h"

#include <RsaPkeyMethod.h>
#include <TvnLog.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <vector>

namespace {

RSA_METHOD* g_rsaMeth = nullptr;
EVP_PKEY_METHOD* g_pkeyMeth = nullptr;

// The device's signature length for the data, or 0 (logged).
ULONG DeviceSignLength(SKFAPI_CTX* ctx, const unsigned char* from, size_t flen)
{
    ULONG len = 0;
    ULONG rc = skfx.m_funSKF_RSASignData(ctx->hCont, const_cast<BYTE*>(from), static_cast<ULONG>(flen), nullptr, &len);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "pkey_rsa_sign: skf rsasigndata get len failed ret %0X", rc);
        return 0;
    }
    TvnWriteLog(V4LOG_DEBUG, "pkey_rsa_sign: skf rsasigndata get len success nSiglen=%d", len);
    return len;
}

bool DeviceReady(SKFAPI_CTX* ctx)
{
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "pkey_ec_rsa_verify capi_ctx is null");
        return false;
    }
    if (!ctx->bLoaddll || !skfx.CheckLib()) {
        TvnWriteLog(V4LOG_ERROR, "pkey_rsa_sign: usbkey/tf dll not load");
        return false;
    }
    return true;
}

// The device pads (PKCS#1 type 1) and signs `from` as given; the result is
// as long as the device's signature, which is the key's modulus length.
int tvn_RSA_eay_private_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int)
{
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx) {
        TvnWriteLog(V4LOG_ERROR, "pkey_ec_rsa_verify capi_ctx is null");
        return -1;
    }
    if (!DeviceReady(ctx)) return -2;
    ULONG len = DeviceSignLength(ctx, from, static_cast<size_t>(flen));
    // `to` holds the key's modulus size: a longer signature would not fit.
    if (len == 0 || len > static_cast<ULONG>(RSA_size(rsa))) return -1;
    ULONG rc = skfx.m_funSKF_RSASignData(ctx->hCont, const_cast<BYTE*>(from), static_cast<ULONG>(flen), to, &len);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "pkey_rsa_sign: skf rsasigndata failed ret %0X", rc);
        return -1;
    }
    TvnWriteLog(V4LOG_DEBUG, "pkey_rsa_sign: skf rsasigndata success nSiglen=%d", len);
    return static_cast<int>(len);
}

// What the device pads and signs: the DigestInfo of the digest when the
// caller signs through a digest (as TLS does), else the caller's data.
bool DeviceInput(EVP_PKEY_CTX* pctx, const unsigned char* tbs, size_t tbslen, std::vector<unsigned char>* out)
{
    const EVP_MD* md = nullptr;
    if (EVP_PKEY_CTX_get_signature_md(pctx, &md) <= 0 || md == nullptr) {
        out->assign(tbs, tbs + tbslen);
        return true;
    }
    return DigestInfoOf(md, tbs, tbslen, out);
}

// The device pads with PKCS#1 v1.5 only: any other padding (PSS) is
// refused here rather than signed wrongly. A size query needs no device
// call and may come without data.
int tvn_rsa_sign(EVP_PKEY_CTX* pctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen)
{
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!DeviceReady(ctx) || !siglen) return 0;
    int padding = RSA_PKCS1_PADDING;
    if (EVP_PKEY_CTX_get_rsa_padding(pctx, &padding) > 0 && padding != RSA_PKCS1_PADDING) {
        TvnWriteLog(V4LOG_ERROR, "pkey_rsa_sign: padding %d not offered by the device", padding);
        ERR_raise(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
        return 0;
    }
    RsaPtr rsa = KeyOfCtx(pctx);
    if (!sig && rsa) {
        *siglen = static_cast<size_t>(RSA_size(rsa.get()));
        return 1;
    }
    std::vector<unsigned char> input;
    if (!tbs || !DeviceInput(pctx, tbs, tbslen, &input)) return 0;
    TvnWriteLog(V4LOG_INFO, "pkey_rsa_sign: m_len=%d", static_cast<int>(input.size()));
    ULONG len = DeviceSignLength(ctx, input.data(), input.size());
    if (len == 0) {
        Cmd_Logout(ctx);
        return 0;
    }
    if (sig) {
        if (*siglen < len) return 0;
        len = static_cast<ULONG>(*siglen);
        ULONG rc = skfx.m_funSKF_RSASignData(ctx->hCont, input.data(), static_cast<ULONG>(input.size()), sig, &len);
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "pkey_rsa_sign: skf rsasigndata failed ret %0X", rc);
            return 0;
        }
    }
    *siglen = len;
    return 1;
}

// Decryption with a device key is not offered: it fails rather than
// answering success with no plaintext.
int tvn_rsa_decrypt(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t)
{
    TvnWriteLog(V4LOG_ERROR, "tvn_rsa_decrypt: decryption with the device key is not offered");
    return 0;
}

struct CMethods {
    ~CMethods()
    {
        RSA_meth_free(g_rsaMeth);
        EVP_PKEY_meth_free(g_pkeyMeth);
    }
} g_methods;

}  // namespace

bool MakeRsaSkfMethods()
{
    if (!g_rsaMeth) {
        g_rsaMeth = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (!g_rsaMeth || !RSA_meth_set_flags(g_rsaMeth, 0) ||
            !RSA_meth_set_priv_enc(g_rsaMeth, tvn_RSA_eay_private_encrypt))
            return false;
    }
    if (!g_pkeyMeth) g_pkeyMeth = NewRsaPkeyMethod(0, tvn_rsa_sign, tvn_rsa_decrypt);
    return g_pkeyMeth != nullptr;
}

const RSA_METHOD* RSA_tvn_SSLeay()
{
    return g_rsaMeth;
}

EVP_PKEY_METHOD* TvnRsaPkeyMethod()
{
    return g_pkeyMeth;
}

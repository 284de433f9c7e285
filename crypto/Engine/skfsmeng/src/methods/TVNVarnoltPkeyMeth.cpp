/*
 * Carries SM2 signing, verification, encryption, decryption and key agreement between OpenSSL's
 * method tables and an SKF device. Signing, decryption and agreement use the keys in the container
 * of g_pstSKFCtx; encryption runs in the software SM2 library, and verification runs on the device
 * or in that library, as bHardAlg says. Both tables, one for EVP_PKEY contexts and one for EC
 * keys, lead to the same TCS_ECDSA_sign and TCS_ECDSA_verify. Device calls run under the context's
 * m_cmdLock with a library reference from CSkfBinding. A 32-byte number sits in the last 32 bytes
 * of a 64-byte device field.
 */
#include "TVNVarnoltPkeyMeth.h"

#include "SKFLib.h"
#include "TVNVarnoltCtrlCmd.h"
#include "TVNVarnoltKeyConv.h"

#include <Sm2ErrTables.h>
#include <TvnLog.h>
#include <engine/SslGmKeyExchange.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The GM/T 0009 default user identity.
const unsigned char kDefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
// Selects the parameters for both InitGroup and sm3_algrithm_userid; the two must use the same
// set.
const int kSm2CurveId = 6;
const size_t kCipherOverhead = 100;  // C1 (64), C3 (32), L (4)

// Per-context state: gen_group is owned and freed by pkey_ec_cleanup, md is a borrowed pointer
// that is never freed here.
struct EC_PKEY_CTX {
    EC_GROUP* gen_group;
    const EVP_MD* md;
};

// Borrowed EC key of the context, no reference added. Null for a missing context or key, or for a
// key that is neither EC nor SM2, so the cast cannot hit another key type.
EC_KEY* KeyOf(EVP_PKEY_CTX* ctx)
{
    EVP_PKEY* pkey = ctx ? EVP_PKEY_CTX_get0_pkey(ctx) : nullptr;
    if (!pkey) return nullptr;
    int id = EVP_PKEY_get_id(pkey);
    return (id == EVP_PKEY_EC || id == EVP_PKEY_SM2) ? static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)) : nullptr;
}

void InitGroup(SM13_EC_GROUP* group)
{
    SM13_ECCParameter param;
    SM2_Get_Paramter(&param, kSm2CurveId);
    SM2_ECC_InitParameter(&param, group);
}

int pkey_ec_init(EVP_PKEY_CTX* ctx)
{
    // Zeroed memory means no curve and no digest yet; paramgen, copy and cleanup rely on the null
    // group.
    auto* d = static_cast<EC_PKEY_CTX*>(OPENSSL_zalloc(sizeof(EC_PKEY_CTX)));
    if (!d) return 0;
    EVP_PKEY_CTX_set_data(ctx, d);
    return 1;
}

int pkey_ec_copy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src)
{
    if (!pkey_ec_init(dst)) return 0;
    auto* s = static_cast<EC_PKEY_CTX*>(EVP_PKEY_CTX_get_data(src));
    auto* d = static_cast<EC_PKEY_CTX*>(EVP_PKEY_CTX_get_data(dst));
    if (!s) return 1;
    // The group is duplicated because each context frees its own in cleanup; sharing the pointer
    // would free it twice.
    if (s->gen_group && !(d->gen_group = EC_GROUP_dup(s->gen_group))) return 0;
    d->md = s->md;
    return 1;
}

void pkey_ec_cleanup(EVP_PKEY_CTX* ctx)
{
    auto* d = static_cast<EC_PKEY_CTX*>(EVP_PKEY_CTX_get_data(ctx));
    if (!d) return;
    EC_GROUP_free(d->gen_group);
    OPENSSL_free(d);
    // Clearing the pointer makes a second cleanup return early instead of freeing again.
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

// Answers 1 when a control is accepted, 0 with an error raised when its value is refused, and -2
// for a control it does not know, which is OpenSSL's code for an unsupported command.
int pkey_ec_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2)
{
    auto* d = static_cast<EC_PKEY_CTX*>(EVP_PKEY_CTX_get_data(ctx));
    switch (type) {
    case EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID: {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(p1);
        if (!g || !d) {
            EC_GROUP_free(g);
            ERR_raise(ERR_LIB_EC, EC_R_INVALID_CURVE);
            return 0;
        }
        // The old group goes only after the new one exists, so a bad curve leaves the earlier
        // choice in place.
        EC_GROUP_free(d->gen_group);
        d->gen_group = g;
        return 1;
    }
    case EVP_PKEY_CTRL_MD: {
        int t = p2 ? EVP_MD_get_type(static_cast<const EVP_MD*>(p2)) : NID_undef;
        // Looked up by name at run time, since the SM3 object may be known to OpenSSL or be
        // created by the engine. If it is not registered the lookup gives NID_undef, and a null
        // digest would then compare equal to it; the extra NID_undef test below keeps that case
        // refused.
        int sm3 = OBJ_sn2nid("SM3");
        if (t != NID_sha1 && t != NID_sha224 && t != NID_sha256 && t != NID_sha384 && t != NID_sha512 &&
            (t == NID_undef || t != sm3)) {
            ERR_raise(ERR_LIB_EC, EC_R_INVALID_DIGEST_TYPE);
            return 0;
        }
        if (d) d->md = static_cast<const EVP_MD*>(p2);
        return 1;
    }
    // Accepted without action: these controls announce a step and nothing here depends on them.
    case EVP_PKEY_CTRL_PEER_KEY:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_CMS_SIGN: return 1;
    default: return -2;
    }
}

int pkey_ec_ctrl_str(EVP_PKEY_CTX* ctx, const char* type, const char* value)
{
    if (!type || strcmp(type, "ec_paramgen_curve") != 0) return -2;
    // The curve's short name is tried first, then its long name; a null value ends as NID_undef
    // and is refused.
    int nid = value ? OBJ_sn2nid(value) : NID_undef;
    if (nid == NID_undef && value) nid = OBJ_ln2nid(value);
    if (nid == NID_undef) {
        ERR_raise(ERR_LIB_EC, EC_R_INVALID_CURVE);
        return 0;
    }
    return pkey_ec_ctrl(ctx, EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID, nid, nullptr);
}

int pkey_ec_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey)
{
    auto* d = static_cast<EC_PKEY_CTX*>(EVP_PKEY_CTX_get_data(ctx));
    if (!d || !d->gen_group) {
        ERR_raise(ERR_LIB_EC, EC_R_NO_PARAMETERS_SET);
        return 0;
    }
    EC_KEY* ec = EC_KEY_new();
    if (!ec) return 0;
    // EC_KEY_set_group copies the group, so the context keeps its own. The assignment hands ec
    // over only on success, which is why the failure branch frees it.
    if (EC_KEY_set_group(ec, d->gen_group) != 1 || EVP_PKEY_assign_EC_KEY(pkey, ec) != 1) {
        EC_KEY_free(ec);
        return 0;
    }
    return 1;
}

// r || s of a device signature blob into a DER ECDSA-Sig-Value.
ECDSA_SIG* BlobToSig(const ECCSIGNATUREBLOB& blob)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The device fields are 64 bytes wide with the number right-aligned, so the 32 significant
    // bytes start at offset 32.
    BIGNUM* r = BN_bin2bn(blob.r + 32, 32, nullptr);
    BIGNUM* s = BN_bin2bn(blob.s + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes r and s only when it succeeds. On failure all three are still separate
    // and are freed one by one; null is fine for each.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        ECDSA_SIG_free(sig);
        BN_free(r);
        BN_free(s);
        return nullptr;
    }
    return sig;
}

// The device's signature of a digest, or null.
ECDSA_SIG* DeviceSign(const unsigned char* dgst, size_t len, EC_KEY* key)
{
    // Without an open device context there is nothing to sign with; callers see null and report
    // failure.
    if (!g_pstSKFCtx) return nullptr;
    ECCSIGNATUREBLOB blob;
    memset(&blob, 0, sizeof(blob));
    unsigned int n = 0;
    // Only 1 means success: TCS_ECDSA_sign also returns negative codes and positive device error
    // codes. The key is passed along but not used there; the container's key signs.
    if (TCS_ECDSA_sign(g_pstSKFCtx, 0, dgst, static_cast<unsigned>(len), reinterpret_cast<unsigned char*>(&blob), &n,
                       key) != 1)
        return nullptr;
    return BlobToSig(blob);
}

// DER of sig into out (room for ECDSA_size); sig is freed. The length or 0.
int SigToDer(ECDSA_SIG* sig, unsigned char* out)
{
    if (!sig) return 0;
    unsigned char* p = out;
    // i2d_ECDSA_SIG advances the pointer it is given, so a copy is passed.
    int n = i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    return n > 0 ? n : 0;
}

int pkey_ec_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen)
{
    EC_KEY* key = KeyOf(ctx);
    if (!key || !siglen) return 0;
    // Largest DER size for the key's curve. For 256-bit numbers that is 72: two headers of 2
    // bytes, two numbers of up to 33 bytes (a leading zero when the top bit is set), and 2 for the
    // sequence.
    size_t room = static_cast<size_t>(ECDSA_size(key));
    if (!sig) {
        *siglen = room;
        return 1;
    }
    // Checked before the device is asked, because SigToDer has no length limit of its own. The
    // final length may be smaller than this room.
    if (*siglen < room) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    int n = SigToDer(DeviceSign(tbs, tbslen, key), sig);
    if (n <= 0) return 0;
    *siglen = static_cast<size_t>(n);
    return 1;
}

int pkey_ec_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                   size_t tbslen)
{
    if (!g_pstSKFCtx) return 0;
    // A null key from KeyOf is refused inside with -1. The result is 1 for a good signature and
    // negative otherwise, so callers must compare with 1.
    return TCS_ECDSA_verify(0, tbs, static_cast<int>(tbslen), sig, static_cast<int>(siglen), KeyOf(ctx));
}

int pkey_ec_enc(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen)
{
    return Ecc256PubkeyEncrypt(ctx ? EVP_PKEY_CTX_get0_pkey(ctx) : nullptr, out, outlen, in, inlen);
}

int pkey_ec_dec(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen)
{
    return Ecc256PrikeyDecrypt(ctx, out, outlen, in, inlen);
}

// Device key agreement (responder), then the agreed key unwrapped by the
// container's encryption key. The agreed key's handle is always closed.
int pkey_ec_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen)
{
    SKFAPI_CTX* sctx = g_pstSKFCtx;
    if (!sctx || !ctx || !keylen) return 0;
    // Length query: answered before the exchange data is looked at, so it needs no prepared key
    // exchange.
    if (!key) {
        *keylen = SSL_GM_PREMASTER_LEN;
        return 1;
    }
    // The caller must have attached the exchange record as application data beforehand.
    // local_tmp_key needs its group already set, because the device's temporary point is stored
    // into it further down.
    auto* keyex = static_cast<SSL_GM_KEYEXCHANGE*>(EVP_PKEY_CTX_get_app_data(ctx));
    if (!keyex || !keyex->local_tmp_key || !EC_KEY_get0_group(keyex->local_tmp_key)) return 0;
    SM13_ECC_PUBLIC_KEY check;
    ECCPUBLICKEYBLOB peerEnc, peerTmp, ownTmp;
    // All peer values are converted before the device is touched. The result in check is not used
    // again; that call only has to succeed.
    if (ec_key_to_sm13_public_key(keyex->peer_enc_key, &check) != 0 ||
        ec_key_to_skf_public_key(keyex->peer_enc_key, &peerEnc) != 0 ||
        ec_key_to_skf_public_key_ex(keyex->peer_tmp_x, keyex->peer_tmp_y, &peerTmp) != 0) {
        printf("[QuillGate]::EC_KEY to sfkf pubkey failed\n");
        return 0;
    }
    // Held to the end, so the agreement, export, decryption and closing of the handle run as one
    // sequence on the container.
    std::lock_guard<std::recursive_mutex> g(sctx->m_cmdLock);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!skf || !skf->m_funSKF_GenerateAgreementDataAndKeyWithECCEx) {
        printf("[QuillGate]::SKF_GenerateAgreementDataAndKeyWithECCEx is Null\n");
        return 0;
    }
    // Looked up before the agreement, so that no key handle is created that could not be exported
    // and decrypted afterwards.
    if (!skf->m_funSKF_ECCExportSessionKeyByHandleEx || !skf->m_funSKF_ECCPrvKeyDecrypt) {
        printf("[QuillGate]::SKF key export or decryption is Null\n");
        return 0;
    }
    memset(&ownTmp, 0, sizeof(ownTmp));
    HANDLE agreed = nullptr;
    BYTE ownId[16], peerId[16];
    memcpy(ownId, kDefaultId, 16);
    memcpy(peerId, kDefaultId, 16);
    ULONG rc = skf->m_funSKF_GenerateAgreementDataAndKeyWithECCEx(sctx->hCont, 0, SGD_SMS4_ECB, &peerEnc, &peerTmp,
                                                                   &ownTmp, ownId, 16, peerId, 16, &agreed);
    if (rc != SAR_OK) {
        printf("[QuillGate]::GenerateAgreementData failed! error:%0x\n", static_cast<unsigned>(rc));
        return 0;
    }
    // From here on each failure falls through to the common cleanup instead of returning, because
    // the agreed handle must be closed.
    int result = 0;
    unsigned char xy[64];
    SkfBlobToXY(&ownTmp, xy);
    // A throwaway key that turns the device's X || Y into an EC_POINT; EC_KEY_set_public_key
    // copies the point, so tmp can be freed at the end.
    EC_KEY* tmp = NewSm2EcKey(xy, nullptr);
    ECCPUBLICKEYBLOB encPub;
    ULONG pubLen = sizeof(encPub);
    // Room for the blob's head and 256 bytes of ciphertext, since the blob's declared size does
    // not cover its variable tail.
    std::vector<BYTE> cipher(SKF_ECCCIPHERBLOB_HEAD + 256, 0);
    BYTE plain[SSL_GM_PREMASTER_LEN];
    ULONG plainLen = sizeof(plain);
    if (!tmp || EC_KEY_set_public_key(keyex->local_tmp_key, EC_KEY_get0_public_key(tmp)) != 1) {
        printf("[QuillGate]::temporary key not set\n");
    } else if ((rc = skf->m_funSKF_ExportPublicKey(sctx->hCont, FALSE, reinterpret_cast<BYTE*>(&encPub), &pubLen)) !=
               SAR_OK) {
        printf("[QuillGate]::SKF_ExportPublicKey failed rv=%0X\n", static_cast<unsigned>(rc));
    } else if ((rc = skf->m_funSKF_ECCExportSessionKeyByHandleEx(
                    agreed, &encPub, reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()))) != SAR_OK) {
        printf("[QuillGate]::SKF_ECCExportSessionKeyByHandleEx failed rv=%0X\n", static_cast<unsigned>(rc));
    } else if ((rc = skf->m_funSKF_ECCPrvKeyDecrypt(sctx->hCont, reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()),
                                                    plain, &plainLen)) != SAR_OK ||
               plainLen > sizeof(plain)) {
        printf("[QuillGate]::SKF_ECCPrvKeyDecrypt failed rv=%0X\n", static_cast<unsigned>(rc));
    } else if (*keylen < plainLen) {
        printf("[QuillGate]::derive buffer too small\n");
    } else {
        memcpy(key, plain, plainLen);
        *keylen = plainLen;
        result = 1;
    }
    // The agreed key is wiped from the stack on the success and failure paths alike.
    OPENSSL_cleanse(plain, sizeof(plain));
    EC_KEY_free(tmp);
    skf->m_funSKF_CloseHandle(agreed);
    return result;
}

// Each record is built once on first request. If the allocation fails the once-flag is still
// spent, so the getter keeps answering null.
EVP_PKEY_METHOD* g_meth = nullptr;
EC_KEY_METHOD* g_ecMeth = nullptr;
std::once_flag g_methOnce, g_ecOnce;

// The records leave with the library; nothing outside the engine keeps them.
struct CFreeMethods {
    ~CFreeMethods()
    {
        EVP_PKEY_meth_free(g_meth);
        // EC_KEY_METHOD_free reads the record it is given, so null has to be kept away;
        // EVP_PKEY_meth_free accepts null.
        if (g_ecMeth) EC_KEY_METHOD_free(g_ecMeth);
    }
} g_freeMethods;

// The ECDSA glue of keys the engine makes.
ECDSA_SIG* ecdsa_do_sign(const unsigned char* dgst, int dgst_len, const BIGNUM*, const BIGNUM*, EC_KEY* eckey)
{
    // A negative length would turn into a huge size_t, so it is stopped here.
    return dgst_len < 0 ? nullptr : DeviceSign(dgst, static_cast<size_t>(dgst_len), eckey);
}

int ecdsa_sign(int, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen, const BIGNUM* kinv,
               const BIGNUM* r, EC_KEY* eckey)
{
    // kinv and r are ignored further down: the device chooses its own random value.
    int n = SigToDer(ecdsa_do_sign(dgst, dlen, kinv, r, eckey), sig);
    if (n <= 0) return 0;
    *siglen = static_cast<unsigned>(n);
    return 1;
}

// Precomputed signing values cannot be handed to the device, so this step reports failure.
int ecdsa_sign_setup(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**)
{
    return 0;
}

int ecdsa_do_verify(const unsigned char* dgst, int dgst_len, const ECDSA_SIG* sig, EC_KEY* eckey)
{
    // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, so it is released with
    // OPENSSL_free after the check.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    if (len <= 0) return -1;
    int rc = TCS_ECDSA_verify(0, dgst, dgst_len, der, len, eckey);
    OPENSSL_free(der);
    return rc;
}

int ecdsa_verify(int, const unsigned char* dgst, int dgst_len, const unsigned char* sigbuf, int sig_len, EC_KEY* eckey)
{
    return TCS_ECDSA_verify(0, dgst, dgst_len, sigbuf, sig_len, eckey);
}

// X || Y of the key; false for a null key or one that is not on the SM2 curve.
bool PointXY(const EC_KEY* key, unsigned char xy[64])
{
    return key && EcKeyPoint(key, xy);
}

}  // namespace

// The shared method record for NID_sm2, null for other NIDs. It stays owned by this library, so
// callers must not free it.
EVP_PKEY_METHOD* TvnSm2PkeyMethod(int nid)
{
    if (nid != NID_sm2) return nullptr;
    std::call_once(g_methOnce, [] {
        // The null arguments below are optional init steps; no operation here needs one.
        EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(NID_sm2, 0);
        if (!m) return;
        EVP_PKEY_meth_set_init(m, pkey_ec_init);
        EVP_PKEY_meth_set_copy(m, pkey_ec_copy);
        EVP_PKEY_meth_set_cleanup(m, pkey_ec_cleanup);
        EVP_PKEY_meth_set_paramgen(m, nullptr, pkey_ec_paramgen);
        EVP_PKEY_meth_set_sign(m, nullptr, pkey_ec_sign);
        EVP_PKEY_meth_set_verify(m, nullptr, pkey_ec_verify);
        EVP_PKEY_meth_set_encrypt(m, nullptr, pkey_ec_enc);
        EVP_PKEY_meth_set_decrypt(m, nullptr, pkey_ec_dec);
        EVP_PKEY_meth_set_derive(m, nullptr, pkey_ec_derive);
        EVP_PKEY_meth_set_ctrl(m, pkey_ec_ctrl, pkey_ec_ctrl_str);
        g_meth = m;
    });
    return g_meth;
}

const EC_KEY_METHOD* TvnSm2EcKeyMethod()
{
    std::call_once(g_ecOnce, [] {
        // Starts as a copy of OpenSSL's EC method, so key generation and the other operations stay
        // with OpenSSL while signing and verifying are replaced.
        EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
        if (!m) return;
        EC_KEY_METHOD_set_sign(m, ecdsa_sign, ecdsa_sign_setup, ecdsa_do_sign);
        EC_KEY_METHOD_set_verify(m, ecdsa_verify, ecdsa_do_verify);
        g_ecMeth = m;
    });
    return g_ecMeth;
}

extern "C" {

// Signs with the container's key and writes a whole ECCSIGNATUREBLOB to sigret, which must have
// room for it; this is not DER. Returns 1 on success, a negative code for bad input or an unloaded
// library, or the device's own error code.
int TCS_ECDSA_sign(SKFAPI_CTX* capi_ctx, int, const unsigned char* m, unsigned int m_len, unsigned char* sigret,
                   unsigned int* siglen, EC_KEY*)
{
    TvnWriteLog(V4LOG_DEBUG, "TCS_ECDSA_sign  enter!");
    if (!capi_ctx) {
        TvnWriteLog(V4LOG_ERROR, "TCS_ECDSA_sign: capi_ctx is null");
        return -1;
    }
    if (!m || !sigret || !siglen) return -1;
    std::lock_guard<std::recursive_mutex> g(capi_ctx->m_cmdLock);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    if (!capi_ctx->bLoaddll || !skf) {
        TvnWriteLog(V4LOG_ERROR, "TCS_ECDSA_sign: usbkey/tf dll not load");
        return -316;
    }
    ECCSIGNATUREBLOB blob;
    memset(&blob, 0, sizeof(blob));
    ULONG rc = skf->m_funSKF_ECCSignData(capi_ctx->hCont, const_cast<BYTE*>(m), m_len, &blob);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "TCS_ECDSA_sign: skf eccsigndata failed ret %0X", rc);
        // A refused signature also ends with Cmd_Logout on this context, still under the lock.
        Cmd_Logout(capi_ctx);
        return static_cast<int>(rc);
    }
    TvnWriteLog(V4LOG_DEBUG, "TCS_ECDSA_sign  sign success!");
    *siglen = sizeof(blob);
    memcpy(sigret, &blob, sizeof(blob));
    return 1;
}

// Returns 1 for a valid signature and a negative code for each failure: -1 bad input or no
// context, -3 unreadable DER, -4 bad r, -5 bad s, -7 signature refused, -8 unusable public key.
int TCS_ECDSA_verify(int, const unsigned char* dgst, int dgst_len, const unsigned char* sigbuf, int sig_len,
                     EC_KEY* eckey)
{
    if (!dgst || !sigbuf || !eckey || dgst_len <= 0 || sig_len <= 0) {
        TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_PARAM_INVALID);
        return -1;
    }
    SKFAPI_CTX* ctx = g_pstSKFCtx;
    if (!ctx) return -1;
    // The digest is the 32-byte e; a shorter one is no SM2 digest.
    if (dgst_len < 32) {
        TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_PARAM_INVALID);
        return -1;
    }
    SM13_ECC_SIGNATURE rs;
    // The length picks the form. 64 bytes are r || s; 128 bytes are two 64-byte device fields,
    // with r at 32 to 63 and s at 96 to 127; other lengths are parsed as DER.
    if (sig_len == 64) {
        memcpy(rs.r, sigbuf, 32);
        memcpy(rs.s, sigbuf + 32, 32);
    } else if (sig_len == 128) {
        memcpy(rs.r, sigbuf + 32, 32);
        memcpy(rs.s, sigbuf + 96, 32);
    } else {
        const unsigned char* p = sigbuf;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, sig_len);
        if (!sig) {
            TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_PARAM_INVALID);
            return -3;
        }
        // Pads short numbers to 32 bytes, for example a 31-byte r gets one leading zero byte. Zero
        // or a number wider than 32 bytes fails.
        bool rOk = ref_bn2bin(ECDSA_SIG_get0_r(sig), rs.r, 32) == 1;
        bool sOk = ref_bn2bin(ECDSA_SIG_get0_s(sig), rs.s, 32) == 1;
        ECDSA_SIG_free(sig);
        if (!rOk || !sOk) {
            TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_PARAM_INVALID);
            return rOk ? -5 : -4;
        }
    }
    unsigned char xy[64];
    if (!PointXY(eckey, xy)) {
        TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_EAY_2_REF_FAILED);
        return -8;
    }
    if (ctx->bHardAlg) {
        std::lock_guard<std::recursive_mutex> g(ctx->m_cmdLock);
        SkfLibRef skf = CSkfBinding::Instance().Get();
        ECCPUBLICKEYBLOB pub;
        XYToSkfBlob(xy, &pub);
        ECCSIGNATUREBLOB sig;
        memset(&sig, 0, sizeof(sig));
        memcpy(sig.r + 32, rs.r, 32);
        memcpy(sig.s + 32, rs.s, 32);
        // A missing library counts as SAR_FAIL and takes the same path as a refused signature.
        ULONG rc = skf ? skf->m_funSKF_ECCVerify(ctx->hDev, &pub, const_cast<BYTE*>(dgst),
                                                 static_cast<ULONG>(dgst_len), &sig)
                       : SAR_FAIL;
        if (rc != SAR_OK) {
            TvnWriteLog(V4LOG_ERROR, "TCS_ECDSA_verify:SKF_ECCVerify nRet=0x%x", rc);
            TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_SIGN_FAILED);
            return -7;
        }
        TvnWriteLog(V4LOG_DEBUG, "TCS_ECDSA_verify:SKF_ECCVerify ok");
        return 1;
    }
    // The software path takes no digest length; the 32-byte minimum checked above covers it.
    SM13_EC_GROUP group;
    InitGroup(&group);
    SM13_ECC_PUBLIC_KEY pub;
    memcpy(pub.Qx, xy, 32);
    memcpy(pub.Qy, xy + 32, 32);
    if (SM2_ECDSA_Verification(&group, dgst, &pub, &rs) != 1) {
        TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_SIGN_FAILED);
        return -7;
    }
    return 1;
}

// Output is C1, C3, L and then the ciphertext, inlen + 100 bytes: 16 bytes of input need 116.
// Returns 1 on success or for a size query, 0 when the buffer is too small, -1 for bad input and
// -2 when the key gives no SM2 point.
int Ecc256PubkeyEncrypt(EVP_PKEY* pkey, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen)
{
    // The upper limit keeps the total with its overhead within a signed int.
    if (!pkey || !outlen || !in || inlen == 0 || inlen > 0x7fffffff - kCipherOverhead) return -1;
    unsigned char xy[64];
    int len = 0;
    if (SKFPubKey_eay2ref(pkey, xy, &len) != 1) return -2;
    size_t need = inlen + kCipherOverhead;
    if (!out) {
        *outlen = need;
        return 1;
    }
    if (*outlen < need) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    SM13_EC_GROUP group;
    InitGroup(&group);
    SM13_ECC_PUBLIC_KEY pub;
    memcpy(pub.Qx, xy, 32);
    memcpy(pub.Qy, xy + 32, 32);
    // The library writes the whole blob; it gets room of its own so that
    // nothing past the caller's size is touched.
    std::vector<unsigned char> blob(need + 4, 0);
    SM2_ECES_Encryption(&group, in, static_cast<int>(inlen), &pub, reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data()));
    // L is stored in the machine's own byte order; Ecc256PrikeyDecrypt reads it back the same way.
    reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data())->L = static_cast<uint32_t>(inlen);
    memcpy(out, blob.data(), need);
    *outlen = need;
    return 1;
}

// Takes the layout Ecc256PubkeyEncrypt writes and decrypts it with the container's key; ctx is
// only tested for null, and its key is not consulted.
int Ecc256PrikeyDecrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen)
{
    SKFAPI_CTX* sctx = g_pstSKFCtx;
    if (!ctx || !sctx || !outlen || !in) return 0;
    // The blob's length field must agree with what came in.
    if (inlen < kCipherOverhead) return 0;
    uint32_t l = 0;
    // L follows C1 and C3 at offset 96. memcpy avoids an unaligned read. For 116 bytes of input L
    // must be 16.
    memcpy(&l, in + 96, 4);
    if (l == 0 || l != inlen - kCipherOverhead) return 0;
    if (!out) {
        *outlen = l;
        return 1;
    }
    std::lock_guard<std::recursive_mutex> g(sctx->m_cmdLock);
    SkfLibRef skf = CSkfBinding::Instance().Get();
    // Either function will do; SKF_ECCPrvKeyDecryptEx is preferred when both are present.
    auto decrypt = skf ? skf->m_funSKF_ECCPrvKeyDecryptEx : nullptr;
    auto decryptE = skf ? skf->m_funSKFE_ECCDecrypt : nullptr;
    if (!decrypt && !decryptE) {
        TvnWriteLog(V4LOG_ERROR, "Now, not suport the skf interface: SKF_ECCPrvKeyDecryptEx!!!!");
        return 0;
    }
    // At least 256 bytes of ciphertext room even for short input, more when l needs it.
    std::vector<BYTE> blob(SKF_ECCCIPHERBLOB_HEAD + (l > 256 ? l : 256), 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    // Rebuilds the device's blob: coordinates move to the right half of their 64-byte fields,
    // while the hash and ciphertext are copied as they are.
    memcpy(c->XCoordinate + 32, in, 32);
    memcpy(c->YCoordinate + 32, in + 32, 32);
    memcpy(c->HASH, in + 64, 32);
    c->CipherLen = l;
    memcpy(c->Cipher, in + kCipherOverhead, l);
    // Clamped so that a large size_t does not wrap to a small value when narrowed. The device then
    // reports the real length back through room.
    ULONG room = *outlen > 0xffffffffu ? 0xffffffffu : static_cast<ULONG>(*outlen);
    ULONG rc = decrypt ? decrypt(sctx->hCont, 0, c, out, &room) : decryptE(sctx->hCont, FALSE, c, out, &room);
    if (rc != SAR_OK) {
        TvnWriteLog(V4LOG_ERROR, "Engine SKF_Decrypt fail, nRet:%d!", static_cast<int>(rc));
        return 0;
    }
    *outlen = room;
    return 1;
}

// Returns 0 on success, unlike the signing functions, where 1 is success; pkey_ec_derive tests for
// this.
int ec_key_to_sm13_public_key(EC_KEY* key, SM13_ECC_PUBLIC_KEY* out)
{
    if (!key || !out) return -1;
    memset(out, 0, sizeof(*out));
    unsigned char xy[64];
    if (!PointXY(key, xy)) return -2;
    memcpy(out->Qx, xy, 32);
    memcpy(out->Qy, xy + 32, 32);
    return 0;
}

int ec_key_to_skf_public_key(EC_KEY* key, ECCPUBLICKEYBLOB* out)
{
    if (!key || !out) return -1;
    unsigned char xy[64];
    if (!PointXY(key, xy)) return -2;
    XYToSkfBlob(xy, out);
    return 0;
}

// The same conversion from bare coordinates. A null, zero or over-wide coordinate gives a negative
// code; the point is not checked against the curve here.
int ec_key_to_skf_public_key_ex(BIGNUM* x, BIGNUM* y, ECCPUBLICKEYBLOB* out)
{
    if (!x || !y || !out) return -1;
    memset(out, 0, sizeof(*out));
    out->BitLen = 256;
    if (!ref_bn2bin(x, out->XCoordinate + 32, 32)) return -2;
    if (!ref_bn2bin(y, out->YCoordinate + 32, 32)) return -3;
    return 0;
}

// Writes the SM3 user-identity hash for the key's public point and the curve parameters into
// userid. Returns 0 on success and -3 on each failure, including a key that gives no SM2 point.
int sm3_algrithm_userid(EVP_PKEY* pkey, unsigned char* userid)
{
    unsigned char xy[64];
    int len = 0;
    if (!userid || SKFPubKey_eay2ref(pkey, xy, &len) != 1) return -3;
    SM13_ECCParameter param;
    SM2_Get_Paramter(&param, kSm2CurveId);
    SM13_ECC_PUBLIC_KEY pub;
    memcpy(pub.Qx, xy, 32);
    memcpy(pub.Qy, xy + 32, 32);
    if (SM3_algrithm_userid_hash(&pub, &param, userid) != 0) {
        printf("gen hash failed!!file:%s:%d\n", __FILE__, __LINE__);
        return -3;
    }
    return 0;
}

}  // extern "C"

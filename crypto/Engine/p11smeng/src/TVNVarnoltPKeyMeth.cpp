/*
 * Builds the two method tables through which OpenSSL reaches the token: signing and decryption go
 * to TokenSign and TokenDecrypt, while verification, encryption, key agreement and the Z value are
 * computed in software. The software SM2 steps first turn the OpenSSL key into raw coordinates
 * with RawPublic and set up a curve group of their own. The token calls receive no key from the
 * context, so the token's session decides which key is used. Key-method records are kept per
 * engine, whereas the EC method is one shared object, made on first request and dropped by
 * P11FreeMethods.
 */
#include "TVNVarnoltPKeyMeth.h"

#include "P11Token.h"
#include "Sm2Formats.h"
#include "TVNVarnoltRefEay.h"

#include <EngineOwnedMethods.h>
#include <Sm2ErrTables.h>
#include <smalgo.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

EC_KEY_METHOD* g_ecMeth = nullptr;

const size_t kDigestLen = 32;
const size_t kSessionKeyLen = 32;

bool RawPublic(EVP_PKEY* key, SM13_ECC_PUBLIC_KEY& pub)
{
    unsigned char xy[64];
    unsigned int len = 0;
    if (PubKey_eay2ref(key, xy, &len) != 1) return false;
    memcpy(pub.x, xy, 32);
    memcpy(pub.y, xy + 32, 32);
    return true;
}

// The group is initialised from param, so param has to be filled first. Param stays a member
// because the Z value is computed from it, not from the group.
struct SGroup {
    SM13_ECCParameter param;
    SM13_EC_GROUP group;
    SGroup()
    {
        SM2_Get_Paramter(&param, 6);
        SM2_ECC_InitParameter(&param, &group);
    }
};

// Software verification of a raw or DER signature over a 32-byte digest.
int Verify(const unsigned char* dgst, size_t dlen, const unsigned char* sig, size_t siglen, EVP_PKEY* key)
{
    // Only 1 means a valid signature. Failures are negative (-1 arguments, -3 signature format, -8
    // public key, -7 mismatch), so a caller must compare with 1 and not test for non-zero.
    if (!dgst || !sig || !key || dlen != kDigestLen || siglen == 0) {
        TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_PARAM_INVALID);
        return -1;
    }
    SM13_ECC_SIGNATURE rs;
    // Only rs.r is passed, yet the conversion has to deliver both halves: this relies on s lying
    // directly behind r in the structure.
    if (!SigToRaw(sig, siglen, rs.r)) {
        TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_PARAM_INVALID);
        return -3;
    }
    SM13_ECC_PUBLIC_KEY pub;
    if (!RawPublic(key, pub)) {
        printf("PubKey_eay2ref failed!file:%s:%d\n", __FILE__, __LINE__);
        TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_EAY_2_REF_FAILED);
        return -8;
    }
    SGroup g;
    if (SM2_ECDSA_Verification(&g.group, dgst, &pub, &rs) == 1) return 1;
    printf("verify sign failed(SM2_ECDSA_Verification)!file:%s:%d\n", __FILE__, __LINE__);
    TSEERROR(TSE_F_ECDSA_VERIFY, TSE_R_ECDSA_VERIFY_SIGN_FAILED);
    return -7;
}

// The contexts carry no data of their own, so init, copy and cleanup have nothing to do. Copy
// still has to report success, or OpenSSL could not duplicate a context.
int PkeyInit(EVP_PKEY_CTX*)
{
    return 1;
}

int PkeyCopy(EVP_PKEY_CTX*, const EVP_PKEY_CTX*)
{
    return 1;
}

void PkeyCleanup(EVP_PKEY_CTX*) {}

int PkeySign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen)
{
    // The longest DER form of two 32-byte numbers: each takes 2 header bytes and up to 33 content
    // bytes (a zero goes in front when the top bit is set), so 2 + 2 * 35 = 72.
    const size_t maxDer = 72;
    if (!siglen) return 0;
    if (!sig) {
        *siglen = maxDer;
        return 1;
    }
    // The full 72 bytes are demanded before the token is asked, even though a signature often
    // turns out shorter; *siglen then receives the real length.
    if (*siglen < maxDer) {
        ERR_raise(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    (void)ctx;
    if (!tbs || tbslen != kDigestLen) return 0;
    unsigned char rs[64];
    CK_ULONG rsLen = sizeof(rs);
    if (TokenSign(tbs, tbslen, rs, &rsLen) != 1 || rsLen != sizeof(rs)) return 0;
    std::vector<unsigned char> der = RawSigToDer(rs);
    if (der.empty() || der.size() > *siglen) return 0;
    memcpy(sig, der.data(), der.size());
    *siglen = der.size();
    return 1;
}

int PkeyVerify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen)
{
    return Verify(tbs, tbslen, sig, siglen, EVP_PKEY_CTX_get0_pkey(ctx));
}

int PkeyEncrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen)
{
    // The size depends on inlen, so even a size query needs the real input. The result is the
    // library's raw cipher blob, header plus one byte per input byte, not DER.
    if (!outlen || !in || inlen == 0 || inlen > SM13_ECC_CIPHER_MAX_LEN) return 0;
    size_t need = inlen + SM13_ECC_CIPHER_BLOB_HEADER;
    if (!out) {
        *outlen = need;
        return 1;
    }
    SM13_ECC_PUBLIC_KEY pub;
    if (*outlen < need || !RawPublic(EVP_PKEY_CTX_get0_pkey(ctx), pub)) return 0;
    SGroup g;
    SM2_ECES_Encryption(&g.group, in, static_cast<int>(inlen), &pub, reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(out));
    *outlen = need;
    return 1;
}

int PkeyDecrypt(EVP_PKEY_CTX*, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen)
{
    std::vector<unsigned char> block;
    size_t plain = 0;
    // Only session keys: the token takes 32-byte plaintexts.
    if (!outlen || !CipherToTokenBlock(in, inlen, block, &plain) || plain != kSessionKeyLen) return 0;
    // The size query is answered from the parsed ciphertext alone, without a token operation.
    if (!out) {
        *outlen = plain;
        return 1;
    }
    if (*outlen < plain) return 0;
    CK_ULONG n = *outlen;
    if (TokenDecrypt(block.data(), block.size(), out, &n) != 1) return 0;
    *outlen = n;
    return 1;
}

int PkeyDerive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen)
{
    EVP_PKEY* own = EVP_PKEY_CTX_get0_pkey(ctx);
    EVP_PKEY* peer = EVP_PKEY_CTX_get0_peerkey(ctx);
    const EC_KEY* ownEc = own ? EVP_PKEY_get0_EC_KEY(own) : nullptr;
    const EC_KEY* peerEc = peer ? EVP_PKEY_get0_EC_KEY(peer) : nullptr;
    if (!ownEc || !peerEc || !keylen) {
        ERR_raise(ERR_LIB_EC, EC_R_KEYS_NOT_SET);
        return 0;
    }
    // Bits rounded up to bytes: 256 bits give (256 + 7) / 8 = 32.
    if (!key) {
        *keylen = (static_cast<size_t>(EC_GROUP_get_degree(EC_KEY_get0_group(ownEc))) + 7) / 8;
        return 1;
    }
    // This uses the private number inside ownEc, so a key that holds only a public point cannot
    // derive. Without a derivation function the result is the bare X coordinate, cut to *keylen if
    // that is smaller.
    int n = ECDH_compute_key(key, *keylen, EC_KEY_get0_public_key(peerEc), ownEc, nullptr);
    if (n <= 0) return n;
    *keylen = static_cast<size_t>(n);
    return 1;
}

int PkeyCtrl(EVP_PKEY_CTX*, int type, int, void*)
{
    // The accepted controls store nothing; they return 1 so that OpenSSL's digest-sign and derive
    // setup can go on. For the others -2 is OpenSSL's code for an unsupported control.
    switch (type) {
    case EVP_PKEY_CTRL_MD:
    case EVP_PKEY_CTRL_PEER_KEY:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_SET1_ID:
        return 1;
    default:
        return -2;
    }
}

// A signing or verifying digest is SM3(Z || M): Z goes in once, at the
// start of each digest, from the key's point and the default identity.
int PkeyDigestCustom(EVP_PKEY_CTX* ctx, EVP_MD_CTX* mctx)
{
    SM13_ECC_PUBLIC_KEY pub;
    if (!RawPublic(EVP_PKEY_CTX_get0_pkey(ctx), pub)) {
        TSEERROR(TSE_F_DEGEST_UPDATE, TSE_F_DEGEST_UPDATE_PUB_EAY_2_REF);
        return 0;
    }
    SGroup g;
    unsigned char z[32];
    // This call reports success with 0, unlike the SM2 calls above, which are compared with 1.
    if (SM3_algrithm_userid_hash(&pub, &g.param, z) != 0) {
        printf("gen hash failed!!file:%s:%d\n", __FILE__, __LINE__);
        TSEERROR(TSE_F_DEGEST_UPDATE, TSE_F_DEGEST_UPDATE_GEN_HASH_FAILED);
        return 0;
    }
    // PkeySign adds no Z itself. A caller that signs a ready digest directly does not pass here
    // and must have put Z into it.
    return EVP_DigestUpdate(mctx, z, sizeof(z));
}

int PkeyCtrlStr(EVP_PKEY_CTX*, const char*, const char*)
{
    return -2;
}

// ECDSA method: the token signs; verification is software.
int EcSignSetup(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**)
{
    // There is no nonce to prepare outside the token, so a setup request fails, and EcSignSig
    // ignores the two precomputed numbers.
    return 0;
}

ECDSA_SIG* EcSignSig(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY*)
{
    printf("Call ecdsa_do_sign start\n");
    unsigned char rs[64];
    CK_ULONG len = sizeof(rs);
    if (dlen < 0 || TokenSign(dgst, static_cast<size_t>(dlen), rs, &len) != 1 || len != sizeof(rs)) return nullptr;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then all three objects are
    // freed separately, and the free functions accept null.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig, r, s)) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

// Shorter numbers are padded with leading zeros; one that needs more than 32 bytes makes
// BN_bn2binpad return -1, and the pair is refused.
bool Fixed32Pair(const ECDSA_SIG* sig, unsigned char* rs)
{
    const BIGNUM* r = ECDSA_SIG_get0_r(sig);
    const BIGNUM* s = ECDSA_SIG_get0_s(sig);
    return r && s && BN_bn2binpad(r, rs, 32) == 32 && BN_bn2binpad(s, rs + 32, 32) == 32;
}

int EcVerifySig(const unsigned char* dgst, int dlen, const ECDSA_SIG* sig, EC_KEY* eckey)
{
    printf("ecdsa_do_verify\n");
    unsigned char rs[64];
    if (!sig || dlen <= 0 || !Fixed32Pair(sig, rs)) return -1;
    EVP_PKEY* key = EVP_PKEY_new();
    int rc = -6;
    // Verify wants an EVP_PKEY, so the EC key is wrapped in a temporary one. The extra reference
    // is what EVP_PKEY_free gives back; without it the caller's key would lose its own.
    if (key && EC_KEY_up_ref(eckey) && EVP_PKEY_assign_EC_KEY(key, eckey) == 1)
        rc = Verify(dgst, static_cast<size_t>(dlen), rs, sizeof(rs), key);
    EVP_PKEY_free(key);
    return rc;
}

}  // namespace

EVP_PKEY_METHOD* P11NewPkeyMethod()
{
    // With flags 0 OpenSSL does not work out output sizes by itself, so the sign, encrypt, decrypt
    // and derive functions answer a null output buffer with the size.
    EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(NID_sm2, 0);
    if (!m) return nullptr;
    EVP_PKEY_meth_set_init(m, PkeyInit);
    EVP_PKEY_meth_set_copy(m, PkeyCopy);
    EVP_PKEY_meth_set_cleanup(m, PkeyCleanup);
    EVP_PKEY_meth_set_sign(m, nullptr, PkeySign);
    EVP_PKEY_meth_set_verify(m, nullptr, PkeyVerify);
    EVP_PKEY_meth_set_encrypt(m, nullptr, PkeyEncrypt);
    EVP_PKEY_meth_set_decrypt(m, nullptr, PkeyDecrypt);
    EVP_PKEY_meth_set_derive(m, nullptr, PkeyDerive);
    EVP_PKEY_meth_set_ctrl(m, PkeyCtrl, PkeyCtrlStr);
    EVP_PKEY_meth_set_digest_custom(m, PkeyDigestCustom);
    return m;
}

namespace {
CEngineOwnedMethods<EVP_PKEY_METHOD> g_pkeyMeths(P11NewPkeyMethod);
}  // namespace

EVP_PKEY_METHOD* P11PkeyMethod(ENGINE* e)
{
    return g_pkeyMeths.Get(e);
}

const EC_KEY_METHOD* P11EcKeyMethod()
{
    if (g_ecMeth) return g_ecMeth;
    // The new method starts as a copy of OpenSSL's, so key generation and ECDH keep working
    // unchanged.
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    if (!m) return nullptr;
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                EC_KEY*) = nullptr;
    int (*verify)(int, const unsigned char*, int, const unsigned char*, int, EC_KEY*) = nullptr;
    // OpenSSL's DER-level sign and verify functions are kept: they encode and decode the signature
    // and call the key's own EcSignSig and EcVerifySig for the rest.
    EC_KEY_METHOD_get_sign(EC_KEY_OpenSSL(), &sign, nullptr, nullptr);
    EC_KEY_METHOD_get_verify(EC_KEY_OpenSSL(), &verify, nullptr);
    EC_KEY_METHOD_set_sign(m, sign, EcSignSetup, EcSignSig);
    EC_KEY_METHOD_set_verify(m, verify, EcVerifySig);
    g_ecMeth = m;
    return m;
}

void P11ForgetPkeyMethod(ENGINE* e)
{
    g_pkeyMeths.Forget(e);
}

void P11FreeMethods()
{
    // No EC key may still use the method at this point. Clearing the pointer lets P11EcKeyMethod
    // build a new one later.
    EC_KEY_METHOD_free(g_ecMeth);
    g_ecMeth = nullptr;
}

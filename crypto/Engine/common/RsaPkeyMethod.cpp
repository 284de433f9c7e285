/*
 * Supplies the callbacks of an OpenSSL RSA key method and assembles them in NewRsaPkeyMethod, with
 * signing and decryption passed in by the caller. Init attaches a settings object to the context,
 * the control callback changes it, the operations read it, and cleanup frees it. Each operation
 * gets the key through KeyOfCtx and holds its own reference while it works. A control that is
 * unknown or does not fit the current settings returns -2.
 */
#include "RsaPkeyMethod.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>

namespace {

struct SRsaPkeyCtx {
    int nbits = 1024;
    // Owned by this object: cleanup frees it and a copy duplicates it.
    BIGNUM* pub_exp = nullptr;
    int pad_mode = RSA_PKCS1_PADDING;
    // Borrowed, never freed here. Null makes verification compare the caller's data as it stands.
    const EVP_MD* md = nullptr;
    int saltlen = -2;
};

// A context OpenSSL made without this method's init has no data: the
// defaults apply.
int PadModeOf(EVP_PKEY_CTX* ctx)
{
    auto* data = static_cast<SRsaPkeyCtx*>(EVP_PKEY_CTX_get_data(ctx));
    return data ? data->pad_mode : RSA_PKCS1_PADDING;
}

}  // namespace

// The returned reference is independent of the context and is released when the pointer goes out
// of scope.
RsaPtr KeyOfCtx(EVP_PKEY_CTX* ctx)
{
    EVP_PKEY* key = EVP_PKEY_CTX_get0_pkey(ctx);
    return RsaPtr(key ? EVP_PKEY_get1_RSA(key) : nullptr);
}

int RsaPkeyInit(EVP_PKEY_CTX* ctx)
{
    // An exception must not travel through OpenSSL's C code, so a failed allocation is reported as
    // 0.
    auto* data = new (std::nothrow) SRsaPkeyCtx;
    if (!data) return 0;
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

void RsaPkeyCleanup(EVP_PKEY_CTX* ctx)
{
    auto* data = static_cast<SRsaPkeyCtx*>(EVP_PKEY_CTX_get_data(ctx));
    if (!data) return;
    BN_free(data->pub_exp);
    delete data;
    // Clearing the pointer makes a second cleanup return early.
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

int RsaPkeyCopy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src)
{
    if (!RsaPkeyInit(dst)) return 0;
    auto* s = static_cast<SRsaPkeyCtx*>(EVP_PKEY_CTX_get_data(const_cast<EVP_PKEY_CTX*>(src)));
    auto* d = static_cast<SRsaPkeyCtx*>(EVP_PKEY_CTX_get_data(dst));
    if (!s) return 1;
    d->nbits = s->nbits;
    // Both contexts free their exponent at cleanup, so sharing the pointer would free it twice.
    if (s->pub_exp && !(d->pub_exp = BN_dup(s->pub_exp))) return 0;
    d->pad_mode = s->pad_mode;
    d->md = s->md;
    return 1;
}

int RsaPkeyCtrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2)
{
    auto* data = static_cast<SRsaPkeyCtx*>(EVP_PKEY_CTX_get_data(ctx));
    if (!data) return -2;
    int op = EVP_PKEY_CTX_get_operation(ctx);
    switch (type) {
    case EVP_PKEY_CTRL_RSA_PADDING:
        if (p1 < RSA_PKCS1_PADDING || p1 > RSA_PKCS1_PSS_PADDING) return -2;
        // PSS is a signature padding and OAEP an encryption padding, so each is accepted only
        // while the context is set up for such an operation. The operation must be initialised
        // before the padding is chosen.
        if (p1 == RSA_PKCS1_PSS_PADDING && !(op & (EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY))) return -2;
        if (p1 == RSA_PKCS1_OAEP_PADDING && !(op & (EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT))) return -2;
        // Raw RSA has no place for a digest. The EVP_PKEY_CTRL_MD case keeps the same rule when
        // the two settings arrive in the other order.
        if (p1 == RSA_NO_PADDING && data->md) return -2;
        // SHA-1 is filled in only if no digest was chosen, and it stays set if the padding is
        // changed later.
        if ((p1 == RSA_PKCS1_PSS_PADDING || p1 == RSA_PKCS1_OAEP_PADDING) && !data->md) data->md = EVP_sha1();
        data->pad_mode = p1;
        return 1;
    case EVP_PKEY_CTRL_GET_RSA_PADDING:
        *static_cast<int*>(p2) = data->pad_mode;
        return 1;
    case EVP_PKEY_CTRL_RSA_PSS_SALTLEN:
        // PSS padding has to be selected first; a salt length sent before it is refused.
        if (p1 < -2 || data->pad_mode != RSA_PKCS1_PSS_PADDING) return -2;
        data->saltlen = p1;
        return 1;
    case EVP_PKEY_CTRL_RSA_KEYGEN_BITS:
        if (p1 < 256) return -2;
        data->nbits = p1;
        return 1;
    case EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP:
        if (!p2) return -2;
        // The context takes ownership of p2, so the caller must not free it after success.
        BN_free(data->pub_exp);
        data->pub_exp = static_cast<BIGNUM*>(p2);
        return 1;
    case EVP_PKEY_CTRL_MD:
        if (data->pad_mode == RSA_NO_PADDING) return -2;
        // A null p2 is accepted and removes the digest.
        data->md = static_cast<const EVP_MD*>(p2);
        return 1;
    case EVP_PKEY_CTRL_GET_MD:
        *static_cast<const EVP_MD**>(p2) = data->md;
        return 1;
    // These notifications need no work, but they must succeed or OpenSSL's digest, PKCS#7 and CMS
    // code would stop.
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_CMS_ENCRYPT:
    case EVP_PKEY_CTRL_CMS_DECRYPT:
    case EVP_PKEY_CTRL_CMS_SIGN:
        return 1;
    default:
        return -2;
    }
}

// Builds the structure with OpenSSL's ASN.1 types and a NULL algorithm parameter. A 32-byte
// SHA-256 digest gives 51 bytes: a 19-byte prefix, then the digest.
bool DigestInfoOf(const EVP_MD* md, const unsigned char* digest, size_t len, std::vector<unsigned char>* out)
{
    if (!md || !digest || !out || len != static_cast<size_t>(EVP_MD_get_size(md))) return false;
    X509_SIG* info = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* octets = nullptr;
    unsigned char* der = nullptr;
    int n = -1;
    if (info) {
        // Both pointers refer to parts inside info and are released with it.
        X509_SIG_getm(info, &alg, &octets);
        if (X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) &&
            ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(len)))
            n = i2d_X509_SIG(info, &der);
    }
    X509_SIG_free(info);
    if (n <= 0) return false;
    out->assign(der, der + n);
    OPENSSL_free(der);
    return true;
}

// The whole recovered block must equal the data, or the DigestInfo of the
// data when a digest is set: a hash of another algorithm or length is
// refused.
int RsaPkeyVerify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                   size_t tbslen)
{
    RsaPtr rsa = KeyOfCtx(ctx);
    if (!rsa) return 0;
    auto* data = static_cast<SRsaPkeyCtx*>(EVP_PKEY_CTX_get_data(ctx));
    // Declared at this level because tbs may point into it until the final comparison.
    std::vector<unsigned char> info;
    if (data && data->md && data->pad_mode == RSA_PKCS1_PADDING) {
        if (!DigestInfoOf(data->md, tbs, tbslen, &info)) {
            ERR_raise(ERR_LIB_RSA, RSA_R_INVALID_DIGEST_LENGTH);
            return 0;
        }
        tbs = info.data();
        tbslen = info.size();
    }
    // Besides refusing a signature of the wrong size, this makes buf as large as the key, which is
    // room enough for any recovered block.
    if (siglen != static_cast<size_t>(RSA_size(rsa.get()))) {
        ERR_raise(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH);
        return 0;
    }
    auto* buf = static_cast<unsigned char*>(OPENSSL_malloc(siglen));
    if (!buf) {
        ERR_raise(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    int n = RSA_public_decrypt(static_cast<int>(siglen), sig, buf, rsa.get(), RSA_PKCS1_PADDING);
    // Lengths are compared before memcmp reads. With a 1024-bit key and SHA-256, siglen is 128 and
    // n must be 51.
    int ok = n >= 0 && static_cast<size_t>(n) == tbslen && memcmp(buf, tbs, tbslen) == 0;
    if (!ok) ERR_raise(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
    OPENSSL_clear_free(buf, siglen);
    return ok;
}

int RsaPkeyEncrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen)
{
    RsaPtr rsa = KeyOfCtx(ctx);
    if (!rsa || !outlen) return 0;
    size_t size = static_cast<size_t>(RSA_size(rsa.get()));
    // For a 1024-bit key, a null out yields 128 and success. A 100-byte buffer also gets 128 back,
    // but with 0 for failure.
    if (!out || *outlen < size) {
        *outlen = size;
        return out ? 0 : 1;
    }
    int n = RSA_public_encrypt(static_cast<int>(inlen), in, out, rsa.get(), PadModeOf(ctx));
    if (n < 0) return n;
    *outlen = static_cast<size_t>(n);
    return 1;
}

int RsaPkeyDecrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen)
{
    RsaPtr rsa = KeyOfCtx(ctx);
    if (!rsa || !outlen) return 0;
    size_t size = static_cast<size_t>(RSA_size(rsa.get()));
    // The buffer must be as large as the key even for a short plaintext: with a 1024-bit key, 64
    // bytes are refused for a 16-byte secret. After decryption outlen drops to the real length.
    if (!out || *outlen < size) {
        *outlen = size;
        return out ? 0 : 1;
    }
    int n = RSA_private_decrypt(static_cast<int>(inlen), in, out, rsa.get(), PadModeOf(ctx));
    if (n < 0) return n;
    *outlen = static_cast<size_t>(n);
    return 1;
}

// The null arguments are the optional per-operation init slots, plus the string form of the
// control. The caller receives the new method, or null if it cannot be allocated.
EVP_PKEY_METHOD* NewRsaPkeyMethod(int flags, SignFn sign, DecryptFn decrypt)
{
    EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(EVP_PKEY_RSA, flags);
    if (!m) return nullptr;
    EVP_PKEY_meth_set_init(m, RsaPkeyInit);
    EVP_PKEY_meth_set_copy(m, RsaPkeyCopy);
    EVP_PKEY_meth_set_cleanup(m, RsaPkeyCleanup);
    EVP_PKEY_meth_set_sign(m, nullptr, sign);
    EVP_PKEY_meth_set_verify(m, nullptr, RsaPkeyVerify);
    EVP_PKEY_meth_set_encrypt(m, nullptr, RsaPkeyEncrypt);
    EVP_PKEY_meth_set_decrypt(m, nullptr, decrypt);
    EVP_PKEY_meth_set_ctrl(m, RsaPkeyCtrl, nullptr);
    return m;
}

// The RSA key method the RSA engines build on: OpenSSL 1.0's RSA key-method
// context (bits, public exponent, padding, digest, salt length) and its
// control, whole-block PKCS#1 verification and public-key encryption. Each
// engine supplies its own signing and decryption.
#ifndef QG_ENGINE_COMMON_RSAPKEYMETHOD_H
#define QG_ENGINE_COMMON_RSAPKEYMETHOD_H

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// The RSA key of the context's key, or null.
RsaPtr KeyOfCtx(EVP_PKEY_CTX* ctx);

int RsaPkeyInit(EVP_PKEY_CTX* ctx);
int RsaPkeyCopy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src);
void RsaPkeyCleanup(EVP_PKEY_CTX* ctx);
int RsaPkeyCtrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2);
// The DER DigestInfo (algorithm of md, the digest) that PKCS#1 v1.5 signs;
// false when the digest is not md's size.
bool DigestInfoOf(const EVP_MD* md, const unsigned char* digest, size_t len, std::vector<unsigned char>* out);

// 1 only when the signature is the key's size and the whole recovered
// PKCS#1 type-1 block equals tbs, or, with a digest set on the context, the
// DigestInfo of tbs as that digest.
int RsaPkeyVerify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                  size_t tbslen);
// Public encryption / private decryption with the context's padding; a
// null output asks for the size.
int RsaPkeyEncrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen);
int RsaPkeyDecrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen);

using SignFn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
using DecryptFn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
// A key method for the RSA key type with these slots and no others.
EVP_PKEY_METHOD* NewRsaPkeyMethod(int flags, SignFn sign, DecryptFn decrypt);

#endif

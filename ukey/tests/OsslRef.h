// OpenSSL as the tests' reference for RSA keys given by their components.
#ifndef UKEY_OSSL_REF_H
#define UKEY_OSSL_REF_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <vector>

namespace ukeytest {

using RsaParts = std::map<int, std::vector<uint8_t>>;

// An RSA key from the components 1 e, 2 n and, for a private key, 8 d,
// 3 p, 4 q, 6 dP, 7 dQ, 5 q^-1 mod p.
inline EVP_PKEY* RsaKey(const RsaParts& parts, bool withPrivate)
{
    // The caller owns the returned key and releases it with EVP_PKEY_free.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps only pointers to the numbers, so they must live until the parameters have
    // been built.
    std::vector<BIGNUM*> nums;
    auto push = [&](const char* name, int n) {
        // A missing component makes at() throw std::out_of_range instead of producing a partial
        // key.
        const auto& v = parts.at(n);
        // Components are unsigned and have their high byte first.
        nums.push_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, name, nums.back());
    };
    push(OSSL_PKEY_PARAM_RSA_N, 2);
    push(OSSL_PKEY_PARAM_RSA_E, 1);
    if (withPrivate) {
        push(OSSL_PKEY_PARAM_RSA_D, 8);
        push(OSSL_PKEY_PARAM_RSA_FACTOR1, 3);
        push(OSSL_PKEY_PARAM_RSA_FACTOR2, 4);
        push(OSSL_PKEY_PARAM_RSA_EXPONENT1, 6);
        push(OSSL_PKEY_PARAM_RSA_EXPONENT2, 7);
        push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 5);
    }
    // This copies the values out of the builder, which is why the builder and numbers can be freed
    // afterwards.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // The selection must match what was pushed: a key pair with the private parts, otherwise the
    // public key alone.
    EVP_PKEY_fromdata(ctx, &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : nums) BN_free(b);
    return key;
}

enum class ERsaOp { Encrypt, Decrypt, Sign, VerifyRecover };

// One PKCS#1 v1.5 operation on raw data (no digest info).
inline std::vector<uint8_t> RsaPkcs1(const RsaParts& parts, ERsaOp op, const std::vector<uint8_t>& in)
{
    // Encrypt and VerifyRecover use the public key, so components 1 and 2 are enough for them.
    bool priv = op == ERsaOp::Decrypt || op == ERsaOp::Sign;
    EVP_PKEY* key = RsaKey(parts, priv);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // 512 bytes hold the result for a modulus of up to 4096 bits.
    std::vector<uint8_t> out(512);
    // Goes in as the buffer's capacity and comes back as the number of bytes produced.
    size_t n = out.size();
    int ok = 0;
    // In each case padding is set after the init call, which fixes the operation, and the chain
    // stops at the first failure.
    switch (op) {
    case ERsaOp::Encrypt:
        ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
        break;
    case ERsaOp::Decrypt:
        ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
        break;
    // No digest is set on the context, so the input is padded and signed exactly as given.
    case ERsaOp::Sign:
        ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_sign(ctx, out.data(), &n, in.data(), in.size()) == 1;
        break;
    // Returns the signed data with its padding removed, for the caller to compare.
    case ERsaOp::VerifyRecover:
        ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_verify_recover(ctx, out.data(), &n, in.data(), in.size()) == 1;
        break;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    // Empty stands for failure, so an empty decrypted message looks the same to the caller.
    if (!ok) return {};
    out.resize(n);
    return out;
}

}  // namespace ukeytest

#endif

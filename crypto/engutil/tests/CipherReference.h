// Test data and OpenSSL's own SM3 and SM4 as the reference results.
#ifndef QG_ENGUTIL_TEST_CIPHERREFERENCE_H
#define QG_ENGUTIL_TEST_CIPHERREFERENCE_H

#include <openssl/evp.h>

#include <vector>

namespace skftest {

using Bytes = std::vector<unsigned char>;

// The array is 17 bytes with its NUL, but SM4 reads exactly 16, so only the characters take part.
inline constexpr char kKey[] = "0123456789abcdef";
inline constexpr char kIv[] = "fedcba9876543210";

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on. The pattern repeats only after 256 bytes, so
// swapped or repeated neighbouring blocks show up in a comparison.
inline Bytes Data(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// OpenSSL's SM4 (CBC with an IV, ECB without), padding as asked.
inline Bytes OpenSslSm4(bool enc, const char* iv, const Bytes& in, bool pad)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, iv ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr,
                      reinterpret_cast<const unsigned char*>(kKey), reinterpret_cast<const unsigned char*>(iv),
                      enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // A failing update skips the final step. Without padding the final step fails on a partial
    // block, and any failure gives an empty result.
    bool ok = EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// SM3 digests are 32 bytes long, so the output has a fixed size.
inline Bytes OpenSslSm3(const Bytes& in)
{
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

inline const char* C(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

}  // namespace skftest

#endif

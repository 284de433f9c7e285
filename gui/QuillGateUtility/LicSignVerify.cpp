/*
 * Verifies a signature by recovering the digest from it with an RSA public key and comparing that
 * with the digest the caller supplies. LicCertVerify drives the work: key9 chooses and builds the
 * key, CompressFromAscii turns both hex texts into bytes, and OpenSSL undoes the signature.
 * Failures on the way lead to a negative result, and 0 is returned only after the final comparison
 * matches.
 */
#include "LicSignVerify.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

#include <QByteArray>

#include "rootsettings.h"

namespace {

// Sizes in bytes. The signature area is larger than the built-in modulus, which leaves room for a
// key of up to 2048 bits from the settings.
const int kDigestArea = 32;
const int kSignatureArea = 256;
const int kModulusLength = 128;
const int kDigestLength = 16;

// The product's data-signing key (public half; the private half stays with
// the configuration server and the package builder).
const unsigned char kProductModulus[kModulusLength] = {
    0xa4, 0x9b, 0xf5, 0x42, 0xcb, 0xe6, 0x11, 0xcf, 0x8c, 0x60, 0x3e, 0x7f,
    0xb6, 0xfc, 0x35, 0x43, 0xe7, 0x8d, 0x91, 0x3f, 0xf9, 0xf5, 0xd5, 0x66,
    0xd8, 0x61, 0xf7, 0xa0, 0x5e, 0x5c, 0x40, 0x9f, 0xa7, 0x4e, 0x99, 0xf6,
    0x12, 0xd0, 0x73, 0xb9, 0x69, 0xfd, 0x34, 0xab, 0xe7, 0xcf, 0xb1, 0x98,
    0xc8, 0x82, 0xc0, 0xf8, 0x8f, 0xa0, 0x2c, 0x70, 0x7b, 0x8d, 0xc1, 0x4e,
    0x72, 0xeb, 0x48, 0xbb, 0x62, 0xb1, 0x13, 0x30, 0xe7, 0x21, 0xde, 0xf2,
    0xf1, 0x87, 0x79, 0xbe, 0x30, 0x4b, 0x21, 0x34, 0xc1, 0xd2, 0xf6, 0xf2,
    0x28, 0x12, 0x44, 0x38, 0xae, 0x08, 0x5a, 0xed, 0x32, 0x79, 0x50, 0xac,
    0x24, 0x12, 0xa2, 0x2a, 0x85, 0x37, 0xc3, 0x37, 0xf7, 0x2a, 0x66, 0xfa,
    0xa6, 0x8b, 0xef, 0x96, 0xc7, 0xb9, 0xfc, 0x36, 0xf9, 0x3e, 0xfd, 0xa6,
    0x80, 0x71, 0xf0, 0xf9, 0x04, 0x22, 0x72, 0xc7,
};
const unsigned char kProductExponent[3] = {0x01, 0x00, 0x01};

// Builds an RSA public key from big-endian modulus and exponent bytes. Returns null if any step
// fails; otherwise the caller owns the key.
EVP_PKEY* publicKeyFrom(const QByteArray& modulus, const QByteArray& exponent)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.constData()), modulus.size(), nullptr);
    BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.constData()), exponent.size(), nullptr);
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // The chain stops at the first failure. Both numbers must stay allocated until
    // OSSL_PARAM_BLD_to_param has run, because the builder only refers to them.
    if (bld != nullptr && n != nullptr && e != nullptr && ctx != nullptr
        && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1
        && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1
        && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
            key = nullptr;
        }
    }
    // Success and failure both come through here. These OpenSSL functions accept null, so whatever
    // was not created needs no check.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    BN_free(n);
    BN_free(e);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Lower and upper case letters give the same value: 'a' is 97 - 87 = 10, and 'A' is 65 - 87 =
    // -22, which the two remainders bring to 10. The result stays within 0 to 15 for other
    // characters too.
    return ((c - 87) % 16 + 16) % 16;
}

}  // namespace

int key9(EVP_PKEY** key, unsigned char* sample)
{
    QByteArray modulus = RootSettings::hexValue(QStringLiteral("sign_modulus"));
    QByteArray exponent = RootSettings::hexValue(QStringLiteral("sign_exponent"));
    // Modulus and exponent are replaced together, so a setting with one half missing is never
    // mixed with the built-in key.
    if (modulus.isEmpty() || exponent.isEmpty()) {
        modulus = QByteArray(reinterpret_cast<const char*>(kProductModulus), kModulusLength);
        exponent = QByteArray(reinterpret_cast<const char*>(kProductExponent), sizeof(kProductExponent));
    }
    *key = publicKeyFrom(modulus, exponent);
    // At most 128 bytes are copied, so a longer modulus cannot overrun sample; a shorter one
    // leaves the tail as the caller had it.
    memcpy(sample, modulus.constData(), qMin(modulus.size(), kModulusLength));
    return kModulusLength;
}

// Writes two lower case digits per byte and no ending zero, so out needs room for 2 * count
// characters. The byte 0xa4 becomes "a4".
int ExpandToAscii(const unsigned char* bytes, int count, char* out)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return 2 * count;
}

// An odd trailing character gives the high half of a last byte whose low
// half is 0: nothing past the given length is read.
int CompressFromAscii(const char* text, int length, unsigned char* out)
{
    // Rounds up: "abc" with length 3 gives 2 bytes, 0xab and 0xc0.
    int count = (length + 1) / 2;
    for (int i = 0; i < count; ++i) {
        int high = hexValue(text[2 * i]);
        int low = 2 * i + 1 < length ? hexValue(text[2 * i + 1]) : 0;
        out[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return count;
}

// Texts longer than their work areas are refused: nothing is decoded past them.
int LicCertVerify(const char* digestHex, int digestLen, const char* sigHex, int sigLen)
{
    if (digestHex == nullptr || sigHex == nullptr) {
        return -1;
    }
    // The limits are in characters, two for each byte: 64 for the digest and 512 for the
    // signature.
    if (digestLen < 0 || sigLen < 0 || digestLen > 2 * kDigestArea || sigLen > 2 * kSignatureArea) {
        return -2;
    }
    unsigned char digest[kDigestArea] = {0};
    unsigned char signature[kSignatureArea] = {0};
    unsigned char block[kSignatureArea] = {0};
    unsigned char sample[kModulusLength] = {0};
    EVP_PKEY* key = nullptr;
    key9(&key, sample);
    CompressFromAscii(digestHex, digestLen, digest);
    int sigBytes = CompressFromAscii(sigHex, sigLen, signature);

    // Starts as invalid, so a missing key or a failed OpenSSL call needs no branch of its own.
    int result = -2;
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    size_t needed = 0;
    // The call with a null output only asks for the size needed. A key whose output could exceed
    // block is refused before anything is written.
    if (ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1
        && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1
        && EVP_PKEY_verify_recover(ctx, nullptr, &needed, signature, sigBytes) == 1 && needed <= sizeof(block)) {
        size_t outLen = sizeof(block);
        // The recovered length is checked before the bytes: a shorter or longer recovered value is
        // refused even if it begins with the right digest.
        if (EVP_PKEY_verify_recover(ctx, block, &outLen, signature, sigBytes) == 1 && outLen == kDigestLength
            && memcmp(block, digest, kDigestLength) == 0) {
            result = 0;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return result;
}

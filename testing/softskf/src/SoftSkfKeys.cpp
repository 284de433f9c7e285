/*
 * Converts SM2 public keys and signatures between the fixed-width SKF records and OpenSSL's own
 * forms, and signs, verifies and computes Z on top of that. In the records each 32-byte number
 * sits at offset 32 of its field, so all the copies here use that offset. Verification first
 * rebuilds an OpenSSL key from the record, while signing takes an OpenSSL key directly. The
 * functions share no state and report failure by false or null.
 */
#include "SoftSkfKeys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

namespace softskf {

namespace {

// SignerZ hashes 16 characters of this; the terminating null is not part of the identity.
const char kDefaultId[] = "1234567812345678";

// The curve's a, b, Gx and Gy, big-endian, as Z hashes them.
const BYTE kCurve[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

}  // namespace

// Asks OpenSSL for the encoded point and accepts only the uncompressed form: 0x04, then X and Y, 1
// + 32 + 32 = 65 bytes. The blob is left untouched on failure.
bool PublicBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB* blob)
{
    BYTE point[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point), &len) != 1 ||
        len != 65 || point[0] != 0x04)
        return false;
    // Zeroing first leaves the bytes in front of each right-aligned coordinate at zero.
    memset(blob, 0, sizeof(*blob));
    blob->BitLen = 256;
    memcpy(blob->XCoordinate + 32, point + 1, 32);
    memcpy(blob->YCoordinate + 32, point + 33, 32);
    return true;
}

// Returns a new public-only key that the caller must free with EVP_PKEY_free, or null when the bit
// length is not 256 or OpenSSL refuses the data. The first 32 bytes of each coordinate field are
// ignored.
EVP_PKEY* KeyFromBlob(const ECCPUBLICKEYBLOB* blob)
{
    if (blob->BitLen != 256) return nullptr;
    BYTE point[65];
    point[0] = 0x04;
    memcpy(point + 1, blob->XCoordinate + 32, 32);
    memcpy(point + 33, blob->YCoordinate + 32, 32);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)), OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// OpenSSL returns the signature as a DER sequence of r and s, which is parsed and split into the
// two fields. With no digest set on the context, e is signed without further hashing.
bool SignDigest(EVP_PKEY* key, const BYTE* e, ECCSIGNATUREBLOB* sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Two 32-byte integers, each with a possible sign byte, take at most 2 + 2 * (2 + 33) = 72
    // bytes in DER.
    BYTE der[80];
    size_t derLen = sizeof(der);
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &derLen, e, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return false;
    const BYTE* p = der;
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    if (!s) return false;
    memset(sig, 0, sizeof(*sig));
    // Padding to a fixed width matters because DER drops leading zeros: an r of 31 significant
    // bytes still has to end at the field's last byte.
    ok = BN_bn2binpad(ECDSA_SIG_get0_r(s), sig->r + 32, 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(s), sig->s + 32, 32) == 32;
    ECDSA_SIG_free(s);
    return ok;
}

// Does the reverse of SignDigest: r and s are packed into DER, the form EVP_PKEY_verify expects.
// False means either a signature that does not match or a failure on the way.
bool VerifyDigest(const ECCPUBLICKEYBLOB* pub, const BYTE* e, const ECCSIGNATUREBLOB* sig)
{
    EVP_PKEY* key = KeyFromBlob(pub);
    if (!key) return false;
    ECDSA_SIG* s = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig->r + 32, 32, nullptr);
    BIGNUM* sv = BN_bin2bn(sig->s + 32, 32, nullptr);
    bool ok = false;
    unsigned char* der = nullptr;
    if (s && r && sv && ECDSA_SIG_set0(s, r, sv) == 1) {
        // ECDSA_SIG_set0 has taken ownership of both numbers, so the pointers are cleared to keep
        // the BN_free calls below from freeing them a second time.
        r = sv = nullptr;
        int derLen = i2d_ECDSA_SIG(s, &der);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        ok = derLen > 0 && ctx && EVP_PKEY_verify_init(ctx) == 1 &&
             EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), e, 32) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    BN_free(r);
    BN_free(sv);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(key);
    return ok;
}

// SM3 over the identity's bit length, the identity, the curve constants and the public key, in
// exactly this order; another order gives a different Z.
bool SignerZ(const ECCPUBLICKEYBLOB* pub, const BYTE* id, ULONG idLen, BYTE z[32])
{
    if (!id || idLen == 0) {
        id = reinterpret_cast<const BYTE*>(kDefaultId);
        idLen = 16;
    }
    // The bit length must fit two bytes: 8191 * 8 = 65528 does, 8192 * 8 = 65536 does not.
    if (idLen > 8191) return false;
    // Big-endian bit count: the 16-byte default identity gives 128, stored as 00 80.
    BYTE entl[2] = {static_cast<BYTE>((idLen * 8) >> 8), static_cast<BYTE>(idLen * 8)};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned n = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_sm3(), nullptr) == 1 && EVP_DigestUpdate(md, entl, 2) == 1 &&
              EVP_DigestUpdate(md, id, idLen) == 1 && EVP_DigestUpdate(md, kCurve, sizeof(kCurve)) == 1 &&
              EVP_DigestUpdate(md, pub->XCoordinate + 32, 32) == 1 &&
              EVP_DigestUpdate(md, pub->YCoordinate + 32, 32) == 1 && EVP_DigestFinal_ex(md, z, &n) == 1;
    EVP_MD_CTX_free(md);
    return ok && n == 32;
}

}  // namespace softskf

// OpenSSL keys <-> fixed-size reference records of SM2 and RSA keys.
#include "SoftKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

namespace {

const int kCoord = 32;
// 1024 bits are 128 bytes. The exponent gets the same width as the modulus, so a whole record
// takes 4 + 2 * 128 = 260 bytes.
const int kRsaBytes = 128;
const unsigned kRsaRecord = 4 + 2 * kRsaBytes;

// The SM2 curve of the linked OpenSSL, by name (numeric ids differ between builds).
EC_KEY* NewSm2Key() { return EC_KEY_new_by_curve_name(NID_sm2); }

// EC keys, including those OpenSSL types as SM2 keys.
bool IsEcKind(EVP_PKEY* key)
{
    return EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2");
}

}  // namespace

// out must have room for 64 bytes: len is only written, not read as a capacity. On failure both
// stay untouched.
int SM2_PubKey_eay2ref(EVP_PKEY* key, void* out, unsigned* len)
{
    if (key == nullptr || out == nullptr || len == nullptr) return -1;
    if (!IsEcKind(key)) return -13;
    // The encoded point is 04 | x | y, each coordinate padded to the field size.
    unsigned char* point = nullptr;
    // The expected size is 1 + 2 * 32 = 65. A failed call gives n = 0 with point still null, and
    // the length test comes first so that point[0] is not read then. A compressed point of 33
    // bytes ends as -11, like the failed call.
    size_t n = EVP_PKEY_get1_encoded_public_key(key, &point);
    int ret = 1;
    if (n != static_cast<size_t>(1 + 2 * kCoord) || point[0] != 0x04) {
        ret = n > static_cast<size_t>(1 + 2 * kCoord) ? -12 : -11;
    } else {
        memcpy(out, point + 1, 2 * kCoord);
        *len = 2 * kCoord;
    }
    OPENSSL_free(point);
    return ret;
}

// *key must be an EVP_PKEY the caller has allocated; it is filled, not replaced, and stays the
// caller's on failure too.
int SM2_PubKey_ref2eay(void* ref, int len, EVP_PKEY** key)
{
    if (ref == nullptr || key == nullptr) return -1;
    if (len != 2 * kCoord) return -30;
    if (*key == nullptr) return -2;
    EC_KEY* ec = NewSm2Key();
    if (ec == nullptr) return -12;
    const unsigned char* r = static_cast<const unsigned char*>(ref);
    BIGNUM* x = BN_bin2bn(r, kCoord, nullptr);
    BIGNUM* y = BN_bin2bn(r + kCoord, kCoord, nullptr);
    int ret = 1;
    if (x == nullptr) {
        ret = -7;
    } else if (y == nullptr) {
        ret = -8;
    } else if (EC_KEY_set_public_key_affine_coordinates(ec, x, y) != 1) {
        ret = -7;  // not a point of the curve
    } else if (EVP_PKEY_set1_EC_KEY(*key, ec) != 1) {
        ret = -15;
    }
    // EVP_PKEY_set1_EC_KEY takes its own reference to ec, so the local one is released on success
    // as well. BN_free ignores null.
    BN_free(x);
    BN_free(y);
    EC_KEY_free(ec);
    return ret;
}

int SM2_PriKey_eay2ref(EVP_PKEY* key, void* out, unsigned* len)
{
    if (key == nullptr || out == nullptr || len == nullptr) return -1;
    if (!IsEcKind(key)) return -14;
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return -12;
    // Pads with zeros on the left, so a scalar with leading zero bytes still fills 32 bytes; one
    // that is too wide gives -13.
    int written = BN_bn2binpad(d, static_cast<unsigned char*>(out), kCoord);
    BN_clear_free(d);
    if (written != kCoord) return -13;
    *len = kCoord;
    return 1;
}

int SM2_PriKey_ref2eay(void* ref, int len, EVP_PKEY** key)
{
    if (ref == nullptr || key == nullptr) return -1;
    if (len != kCoord) return -30;
    if (*key == nullptr) return -11;
    EC_KEY* ec = NewSm2Key();
    if (ec == nullptr) return -4;
    BIGNUM* d = BN_bin2bn(static_cast<const unsigned char*>(ref), kCoord, nullptr);
    // The record carries only the scalar d, so the public point is computed below as d times the
    // curve's generator. Without it the key would have no public half to export or verify with.
    EC_POINT* pub = EC_POINT_new(EC_KEY_get0_group(ec));
    int ret = 1;
    if (d == nullptr) {
        ret = -5;
    } else if (pub == nullptr) {
        ret = -6;
    } else if (EC_KEY_set_private_key(ec, d) != 1 ||
               EC_POINT_mul(EC_KEY_get0_group(ec), pub, d, nullptr, nullptr, nullptr) != 1 ||
               EC_KEY_set_public_key(ec, pub) != 1) {
        ret = -22;
    } else if (EVP_PKEY_set1_EC_KEY(*key, ec) != 1) {
        ret = -23;
    }
    EC_POINT_free(pub);
    // The clearing variant wipes the private scalar before its memory is released.
    BN_clear_free(d);
    EC_KEY_free(ec);
    return ret;
}

int PubKey_eay2ref(EVP_PKEY* key, void* out, unsigned* len)
{
    if (key == nullptr || out == nullptr || len == nullptr) return -1;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return -13;
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    if (rsa == nullptr) return -2;
    int bits = RSA_bits(rsa);
    // The record's fields are fixed at 128 bytes, so a 2048-bit key is turned away with -3.
    if (bits != 1024) return -3;
    unsigned char* o = static_cast<unsigned char*>(out);
    // The bit count is in the machine's byte order: 1024 is stored as 00 04 00 00 on a
    // little-endian one. The numbers after it are big-endian with zeros on the left, so exponent
    // 65537 becomes 125 zero bytes and 01 00 01.
    memcpy(o, &bits, 4);
    if (BN_bn2binpad(RSA_get0_n(rsa), o + 4, kRsaBytes) != kRsaBytes ||
        BN_bn2binpad(RSA_get0_e(rsa), o + 4 + kRsaBytes, kRsaBytes) != kRsaBytes) {
        return 0;
    }
    *len = kRsaRecord;
    return 1;
}

// Success is 0 here, not 1 as in the converters above. The caller owns the new EC_KEY and frees it
// with EC_KEY_free; *key is written only on success.
int SM2_PublicKey_pem2eay(unsigned char* pem, unsigned len, EC_KEY** key)
{
    if (pem == nullptr || key == nullptr) return -1;
    // The caller's length bounds the text; without one it is zero-terminated.
    int size = len > 0 ? static_cast<int>(len) : static_cast<int>(strlen(reinterpret_cast<char*>(pem)));
    BIO* bio = BIO_new_mem_buf(pem, size);
    if (bio == nullptr) return -1;
    EC_KEY* ec = PEM_read_bio_EC_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (ec == nullptr) return -2;
    *key = ec;
    return 0;
}

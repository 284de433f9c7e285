/*
 * Does SM2, SM3, SM4, RSA, DES, MD5 and SHA-1 work on plain byte strings through OpenSSL. Keys,
 * points, signatures and ciphertexts go in and out as raw fixed-width fields, while OpenSSL wants
 * key objects, big numbers and DER, so the helpers at the top convert between the two and the
 * public functions call them around each operation. Identity hashes and key agreement have no such
 * wrapper here and are computed from curve arithmetic and SM3. No state is kept between calls, and
 * a failure that is detected comes back as false or as an empty result.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "SimCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/des.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <string.h>

#include <memory>

namespace simkey {

namespace {

Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    // The buffer starts at the largest digest size OpenSSL knows and is cut to the length actually
    // written, so one helper serves 16, 20 and 32 byte digests.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Big-endian, padded with zeros on the left: the number 5 with len 4 gives 00 00 00 05. The value
// must fit in len bytes.
Bytes BnBytes(const BIGNUM* bn, int len)
{
    Bytes out(len);
    BN_bn2binpad(bn, out.data(), len);
    return out;
}

// Builds an OpenSSL key from a 64-byte X || Y, a private number, or both; a null pointer leaves
// that half out. The caller frees the key, which is null when OpenSSL refuses the material.
EVP_PKEY* Sm2Key(const Bytes* pub, const Bytes* pri)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // The builder only keeps pointers to the point and the number until OSSL_PARAM_BLD_to_param
    // copies them, so both must outlive the branches that fill them.
    Bytes point;
    BIGNUM* d = nullptr;
    if (pub != nullptr) {
        // 0x04 marks an uncompressed point; the callers' keys come without it.
        point.push_back(0x04);
        point.insert(point.end(), pub->begin(), pub->end());
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    if (pri != nullptr) {
        d = BN_bin2bn(pri->data(), static_cast<int>(pri->size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, pri != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(d);
    return key;
}

// Minimal DER for the SM2 ciphertext SEQUENCE { INTEGER x, INTEGER y,
// OCTET STRING hash, OCTET STRING cipher }.
void DerLength(Bytes* out, size_t n)
{
    // Lengths below 128 take one byte; longer ones take a count byte and then the length: 200
    // becomes 81 C8 and 300 becomes 82 01 2C. Two length bytes are the limit, so a body may have
    // at most 65535 bytes.
    if (n < 0x80) {
        out->push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out->push_back(0x81);
        out->push_back(static_cast<uint8_t>(n));
    } else {
        out->push_back(0x82);
        out->push_back(static_cast<uint8_t>(n >> 8));
        out->push_back(static_cast<uint8_t>(n));
    }
}

void DerItem(Bytes* out, uint8_t tag, const Bytes& body)
{
    out->push_back(tag);
    DerLength(out, body.size());
    out->insert(out->end(), body.begin(), body.end());
}

// DER integers are signed and as short as possible. Leading zeros go, though one byte is kept for
// the value zero, and a 00 is put in front when the top bit is set, since the number would
// otherwise read as negative: 00 00 90 becomes 00 90.
Bytes DerInteger(const uint8_t* p, size_t n)
{
    size_t i = 0;
    while (i + 1 < n && p[i] == 0) ++i;
    Bytes v;
    if (p[i] & 0x80) v.push_back(0);
    v.insert(v.end(), p + i, p + n);
    return v;
}

// Reads one item at *pos if it has the given tag and lies wholly within the input; on false, *pos
// and body are unchanged. For a SEQUENCE (0x30) *pos moves only past the header, so the next calls
// read its members; for other tags it moves past the item. A null body skips the copy.
bool DerRead(const Bytes& in, size_t* pos, uint8_t tag, Bytes* body)
{
    if (*pos + 2 > in.size() || in[*pos] != tag) return false;
    size_t p = *pos + 1, n = in[p++];
    // Long form: the low seven bits count the length bytes that follow, so 82 01 2C gives 1 * 256
    // + 44 = 300.
    if (n & 0x80) {
        int count = n & 0x7F;
        n = 0;
        for (int i = 0; i < count && p < in.size(); ++i) n = n << 8 | in[p++];
    }
    if (p + n > in.size()) return false;
    if (body != nullptr) body->assign(in.begin() + p, in.begin() + p + n);
    *pos = tag == 0x30 ? p : p + n;
    return true;
}

// Undoes DerInteger's variable width by keeping the last 32 bytes: a 33-byte integer loses its
// sign zero, and a 31-byte one gains a leading zero.
Bytes Fixed32(const Bytes& v)
{
    Bytes out(32, 0);
    size_t n = v.size() > 32 ? 32 : v.size();
    memcpy(out.data() + 32 - n, v.data() + v.size() - n, n);
    return out;
}

// Owns the SM2 group and a scratch context for as long as a calculation lasts, so functions using
// it need not free them on return.
struct SCurve {
    EC_GROUP* group;
    BN_CTX* bn;
    SCurve() : group(EC_GROUP_new_by_curve_name(NID_sm2)), bn(BN_CTX_new()) {}
    ~SCurve()
    {
        EC_GROUP_free(group);
        BN_CTX_free(bn);
    }
    // Turns X || Y into a point the caller must free. OpenSSL checks the curve equation while
    // decoding, so coordinates off the curve give null.
    EC_POINT* Point(const Bytes& xy)
    {
        Bytes p{0x04};
        p.insert(p.end(), xy.begin(), xy.end());
        EC_POINT* pt = EC_POINT_new(group);
        if (EC_POINT_oct2point(group, pt, p.data(), p.size(), bn) != 1) {
            EC_POINT_free(pt);
            return nullptr;
        }
        return pt;
    }
};

// x-bar = 2^127 + (x mod 2^127).
BIGNUM* XBar(const uint8_t* x32)
{
    BIGNUM* v = BN_bin2bn(x32, 32, nullptr);
    // Keeps bits 0 to 126. A number already shorter than that is left as it is, so the call's
    // result does not matter. Setting bit 127 then puts the value between 2^127 and 2^128 - 1.
    BN_mask_bits(v, 127);
    BN_set_bit(v, 127);
    return v;
}

// Hashes z followed by a four-byte big-endian counter that starts at 1, and joins the digests
// until klen bytes are there. For klen 48 that is two SM3 blocks, 64 bytes, cut to 48.
Bytes Kdf(const Bytes& z, int klen)
{
    Bytes out;
    for (uint32_t ct = 1; static_cast<int>(out.size()) < klen; ++ct) {
        Bytes in = z;
        for (int i = 3; i >= 0; --i) in.push_back(static_cast<uint8_t>(ct >> (8 * i)));
        Bytes h = Sm3(in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(klen);
    return out;
}

// A missing part gives null, which the callers test before calculating. BN_free and BN_clear_free
// accept null, so they can release every part without checking again.
BIGNUM* Part(const std::map<int, Bytes>& parts, int n)
{
    auto it = parts.find(n);
    if (it == parts.end()) return nullptr;
    return BN_bin2bn(it->second.data(), static_cast<int>(it->second.size()), nullptr);
}

}  // namespace

// Any mode other than ECB or CBC runs as OFB. Padding is off, so ECB and CBC need whole 16-byte
// blocks and give an empty result for anything else; OFB takes any length. ECB does not use the
// iv.
Bytes Sm4(const char* mode, bool encrypt, const uint8_t* key, const uint8_t* iv, const Bytes& data)
{
    const EVP_CIPHER* c = strcmp(mode, "ECB") == 0 ? EVP_sm4_ecb() : strcmp(mode, "CBC") == 0 ? EVP_sm4_cbc() : EVP_sm4_ofb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Bytes();
    out.resize(n + m);
    return out;
}

Bytes Sm3(const Bytes& data)
{
    return Digest(EVP_sm3(), data);
}

Bytes Md5(const Bytes& data)
{
    return Digest(EVP_md5(), data);
}

Bytes Sha1(const Bytes& data)
{
    return Digest(EVP_sha1(), data);
}

// One 8-byte block under one 8-byte key. The unchecked key setup accepts keys with wrong parity
// bits and weak keys, so any eight bytes will do as a key.
Bytes Des(const uint8_t* key8, const uint8_t* in8, bool encrypt)
{
    DES_cblock k, i, o;
    memcpy(k, key8, 8);
    memcpy(i, in8, 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_ecb_encrypt(&i, &o, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    return Bytes(o, o + 8);
}

namespace {

// DES of the folded MD5 of the PIN, and the decimal reduction of nibbles.
Bytes PinCipher(const std::string& pin, const uint8_t* transformKey)
{
    Bytes d = Md5(Bytes(pin.begin(), pin.end()));
    uint8_t fold[8];
    // An MD5 has 16 bytes and a DES block 8, so the two halves are XORed together.
    for (int i = 0; i < 8; ++i) fold[i] = d[i] ^ d[i + 8];
    return Des(transformKey, fold, true);
}

// Makes both nibbles decimal digits by taking 6 from A to F, which become 4 to 9: 0xAF gives 0x49
// and 0x3C gives 0x36.
uint8_t Decimal(uint8_t b)
{
    int hi = b >> 4, lo = b & 15;
    if (hi > 9) hi -= 6;
    if (lo > 9) lo -= 6;
    return static_cast<uint8_t>(hi << 4 | lo);
}

}  // namespace

// Uses bytes 1 to 6 of the cipher block; the first and last bytes are dropped.
Bytes PinCipher6(const std::string& pin, const uint8_t* transformKey)
{
    Bytes c = PinCipher(pin, transformKey);
    Bytes out;
    for (int i = 1; i <= 6; ++i) out.push_back(Decimal(c[i]));
    return out;
}

// Uses bytes 1 to 7, one more than PinCipher6, so the first six bytes of both results agree; the
// other nine stay zero.
Bytes PinCipher16(const std::string& pin, const uint8_t* transformKey)
{
    Bytes c = PinCipher(pin, transformKey);
    Bytes out(16, 0);
    for (int i = 1; i <= 7; ++i) out[i - 1] = Decimal(c[i]);
    return out;
}

// Gives the public key as 64 bytes and the private key as 32. Both outputs are written only when
// both values could be read, so a failure leaves them as they were.
bool Sm2Generate(Bytes* pub, Bytes* pri)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (key == nullptr) return false;
    uint8_t point[65];
    size_t n = 0;
    BIGNUM* d = nullptr;
    bool ok = EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n) == 1 && n == 65 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1;
    if (ok) {
        pub->assign(point + 1, point + 65);
        *pri = BnBytes(d, 32);
    }
    BN_clear_free(d);
    EVP_PKEY_free(key);
    return ok;
}

// Signs the digest as given, without hashing it or adding an identity hash; that is up to the
// caller. Returns r || s, 64 bytes, or nothing on failure.
Bytes Sm2Sign(const Bytes& pri, const Bytes& digest)
{
    EVP_PKEY* key = Sm2Key(nullptr, &pri);
    Bytes out;
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // Two integers of at most 33 bytes with their headers and the outer one make 72 bytes, so 128
    // is enough.
    uint8_t der[128];
    size_t n = sizeof der;
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &n, digest.data(), digest.size()) == 1) {
        const uint8_t* p = der;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
        if (sig != nullptr) {
            // DER drops leading zeros, so r and s are padded back to 32 bytes each to keep s at
            // offset 32.
            Bytes r = BnBytes(ECDSA_SIG_get0_r(sig), 32), s = BnBytes(ECDSA_SIG_get0_s(sig), 32);
            out = r;
            out.insert(out.end(), s.begin(), s.end());
            ECDSA_SIG_free(sig);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

bool Sm2Verify(const Bytes& pub, const Bytes& digest, const Bytes& sig)
{
    // The sizes come first because the code below reads 32 bytes at offsets 0 and 32 of the
    // signature.
    if (sig.size() != 64 || pub.size() != 64) return false;
    EVP_PKEY* key = Sm2Key(&pub, nullptr);
    if (key == nullptr) return false;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so freeing it frees them too.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    uint8_t* der = nullptr;
    int n = i2d_ECDSA_SIG(s, &der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, n, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(key);
    return ok;
}

// The result is 64 bytes of point, the cipher as long as the plain text, and a 32-byte hash: 16
// bytes of input give 112.
Bytes Sm2Encrypt(const Bytes& pub, const Bytes& plain)
{
    EVP_PKEY* key = Sm2Key(&pub, nullptr);
    if (key == nullptr) return Bytes();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The DER form adds at most 112 bytes while lengths fit two bytes: 70 for the coordinates, 34
    // for the hash, and 4 for each of the two remaining headers.
    Bytes der(plain.size() + 200);
    size_t n = der.size();
    Bytes out;
    if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, der.data(), &n, plain.data(), plain.size()) == 1) {
        der.resize(n);
        size_t pos = 0;
        Bytes x, y, hash, c;
        if (DerRead(der, &pos, 0x30, nullptr) && DerRead(der, &pos, 0x02, &x) && DerRead(der, &pos, 0x02, &y) &&
            DerRead(der, &pos, 0x04, &hash) && DerRead(der, &pos, 0x04, &c)) {
            out = Fixed32(x);
            Bytes fy = Fixed32(y);
            out.insert(out.end(), fy.begin(), fy.end());
            // The key's order: C1 || C2 || C3.
            out.insert(out.end(), c.begin(), c.end());
            // OpenSSL's sequence has the hash before the cipher, so the two swap places here;
            // Sm2Decrypt swaps them back.
            out.insert(out.end(), hash.begin(), hash.end());
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

Bytes Sm2Decrypt(const Bytes& pri, const Bytes& cipher)
{
    // 64 bytes of point and 32 of hash are the least there can be; the offsets below depend on it.
    if (cipher.size() < 96) return Bytes();
    Bytes body, der;
    DerItem(&body, 0x02, DerInteger(cipher.data(), 32));
    DerItem(&body, 0x02, DerInteger(cipher.data() + 32, 32));
    DerItem(&body, 0x04, Bytes(cipher.end() - 32, cipher.end()));
    DerItem(&body, 0x04, Bytes(cipher.begin() + 64, cipher.end() - 32));
    // The sequence's length stands in front of its content, so the body must be complete before it
    // is wrapped.
    DerItem(&der, 0x30, body);
    EVP_PKEY* key = Sm2Key(nullptr, &pri);
    if (key == nullptr) return Bytes();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(cipher.size());
    size_t n = out.size();
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) return Bytes();
    out.resize(n);
    return out;
}

// The identity hash that SM2 puts before a message or into a key agreement: SM3 over the
// identity's length in bits, the identity, a, b, the generator and the public key.
Bytes Sm2Z(const Bytes& id, const Bytes& pub)
{
    SCurve c;
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP_get_curve(c.group, p, a, b, c.bn);
    Bytes in;
    // The length field has two bytes and counts bits: a 16-byte identity gives 128, written 00 80,
    // and 8191 bytes is the longest that fits.
    size_t bits = id.size() * 8;
    in.push_back(static_cast<uint8_t>(bits >> 8));
    in.push_back(static_cast<uint8_t>(bits));
    in.insert(in.end(), id.begin(), id.end());
    for (const BIGNUM* v : {(const BIGNUM*)a, (const BIGNUM*)b}) {
        Bytes x = BnBytes(v, 32);
        in.insert(in.end(), x.begin(), x.end());
    }
    uint8_t g[65];
    EC_POINT_point2oct(c.group, EC_GROUP_get0_generator(c.group), POINT_CONVERSION_UNCOMPRESSED, g, sizeof g, c.bn);
    in.insert(in.end(), g + 1, g + 65);
    in.insert(in.end(), pub.begin(), pub.end());
    BN_free(p);
    BN_free(a);
    BN_free(b);
    return Sm3(in);
}

// Both sides reach the same point from their own private and the other's public values, but the
// derived bytes also depend on the order of zFirst and zSecond, so both must pass the two hashes
// in the same order. Only the first 32 bytes of ownTempX are read. A peer key that is not on the
// curve gives an empty result.
Bytes Sm2Agree(const Bytes& ownPri, const Bytes& ownTempX, const Bytes& ownTempPri, const Bytes& peerPub,
               const Bytes& peerTempPub, const Bytes& zFirst, const Bytes& zSecond, int klen)
{
    SCurve c;
    BIGNUM* n = BN_new();
    EC_GROUP_get_order(c.group, n, c.bn);
    BIGNUM* d = BN_bin2bn(ownPri.data(), 32, nullptr);
    BIGNUM* r = BN_bin2bn(ownTempPri.data(), 32, nullptr);
    BIGNUM* x1 = XBar(ownTempX.data());
    BIGNUM* x2 = XBar(peerTempPub.data());
    BIGNUM* t = BN_new();
    // t = d + x1 * r mod n, joining the long-term and the temporary private key.
    BN_mod_mul(t, x1, r, n, c.bn);
    BN_mod_add(t, t, d, n, c.bn);
    EC_POINT* pb = c.Point(peerPub);
    EC_POINT* rb = c.Point(peerTempPub);
    Bytes key;
    if (pb != nullptr && rb != nullptr) {
        EC_POINT* sum = EC_POINT_new(c.group);
        // The shared point is t * (PB + x2 * RB). The standard's cofactor is 1 for this curve, so
        // no further multiplication is needed.
        EC_POINT_mul(c.group, sum, nullptr, rb, x2, c.bn);
        EC_POINT_add(c.group, sum, sum, pb, c.bn);
        EC_POINT_mul(c.group, sum, nullptr, sum, t, c.bn);
        uint8_t u[65];
        EC_POINT_point2oct(c.group, sum, POINT_CONVERSION_UNCOMPRESSED, u, sizeof u, c.bn);
        Bytes z(u + 1, u + 65);
        z.insert(z.end(), zFirst.begin(), zFirst.end());
        z.insert(z.end(), zSecond.begin(), zSecond.end());
        key = Kdf(z, klen);
        EC_POINT_free(sum);
    }
    EC_POINT_free(pb);
    EC_POINT_free(rb);
    for (BIGNUM* v : {n, d, r, x1, x2, t}) BN_clear_free(v);
    return key;
}

bool RsaGenerate(int bits, std::map<int, Bytes>* parts)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (key == nullptr) return false;
    // These numbers are the map's keys, which RsaPublic and RsaPrivate look up, so they must
    // change together.
    static const struct {
        int n;
        const char* name;
    } kNames[] = {{1, OSSL_PKEY_PARAM_RSA_E},          {2, OSSL_PKEY_PARAM_RSA_N},
                  {3, OSSL_PKEY_PARAM_RSA_FACTOR1},    {4, OSSL_PKEY_PARAM_RSA_FACTOR2},
                  {5, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}, {6, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                  {7, OSSL_PKEY_PARAM_RSA_EXPONENT2},  {8, OSSL_PKEY_PARAM_RSA_D}};
    bool ok = true;
    for (const auto& k : kNames) {
        BIGNUM* v = nullptr;
        if (EVP_PKEY_get_bn_param(key, k.name, &v) != 1) {
            ok = false;
            break;
        }
        // Fixed widths, leading zeros kept: for 2048 bits, e has 4 bytes, n and d have 256, and
        // the primes and the other CRT values have 128.
        int len = k.n == 1 ? 4 : (k.n == 2 || k.n == 8) ? bits / 8 : bits / 16;
        (*parts)[k.n] = BnBytes(v, len);
        BN_clear_free(v);
    }
    EVP_PKEY_free(key);
    return ok;
}

// The bare operation in^e mod n, with no padding added or checked. The input's value must be below
// n; otherwise, or when part 1 or 2 is missing, the result is empty. The output is as long as n.
Bytes RsaPublic(const std::map<int, Bytes>& parts, const Bytes& in)
{
    BIGNUM *e = Part(parts, 1), *n = Part(parts, 2);
    Bytes out;
    if (e != nullptr && n != nullptr) {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* m = BN_bin2bn(in.data(), static_cast<int>(in.size()), nullptr);
        BIGNUM* r = BN_new();
        if (BN_cmp(m, n) < 0 && BN_mod_exp(r, m, e, n, ctx) == 1) out = BnBytes(r, BN_num_bytes(n));
        BN_free(m);
        BN_free(r);
        BN_CTX_free(ctx);
    }
    BN_free(e);
    BN_free(n);
    return out;
}

// The private operation by the Chinese remainder theorem, from parts 3 to 7 only; d and n are not
// read. k is the output length and must hold the modulus.
Bytes RsaPrivate(const std::map<int, Bytes>& parts, const Bytes& in, int k)
{
    BIGNUM *p = Part(parts, 3), *q = Part(parts, 4), *qinv = Part(parts, 5), *dp = Part(parts, 6), *dq = Part(parts, 7);
    Bytes out;
    if (p && q && qinv && dp && dq) {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *c = BN_bin2bn(in.data(), static_cast<int>(in.size()), nullptr), *m1 = BN_new(), *m2 = BN_new(),
               *h = BN_new();
        BN_mod_exp(m1, c, dp, p, ctx);
        BN_mod_exp(m2, c, dq, q, ctx);
        // With p = 5, q = 3, qinv = 2 and input 13, where dp = 3 and dq = 1: m1 = 2, m2 = 1, h =
        // (2 - 1) * 2 mod 5 = 2, and the answer is 2 * 3 + 1 = 7. BN_mod_sub keeps h from going
        // negative when m1 is below m2.
        BN_mod_sub(h, m1, m2, p, ctx);
        BN_mod_mul(h, h, qinv, p, ctx);
        BN_mul(h, h, q, ctx);
        BN_add(h, h, m2);
        out = BnBytes(h, k);
        for (BIGNUM* v : {c, m1, m2, h}) BN_clear_free(v);
        BN_CTX_free(ctx);
    }
    for (BIGNUM* v : {p, q, qinv, dp, dq}) BN_clear_free(v);
    return out;
}

}  // namespace simkey

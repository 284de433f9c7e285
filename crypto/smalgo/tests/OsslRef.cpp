/*
 * Runs SM3, HMAC-SM3, SM4 and SM2 through OpenSSL and converts between its objects and fixed
 * 32-byte big-endian fields. SM2 keys are generated by OpenSSL or assembled from raw bytes by
 * FromData, and a CSm2Key holds the result until it is destroyed. Signing and verifying share
 * DigestContext, which must be paired with FreeDigestContext. Encryption yields DER, which the
 * small reader and writer here turn into the flat blob layout and back. Checked failures throw,
 * while a rejected signature or ciphertext comes back as false.
 */
#include "OsslRef.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <stdexcept>

namespace osslref {

namespace {

// Callers pass the finished comparison because OpenSSL reports failure as zero, a negative number
// or a null pointer, depending on the call.
void Check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// Uncompressed point encoding: the byte 4, then x and y, 1 + 32 + 32 = 65 bytes.
Bytes PointBytes(const SM13_ECC_PUBLIC_KEY& pub)
{
    Bytes pt(65);
    pt[0] = 4;
    memcpy(pt.data() + 1, pub.Qx, 32);
    memcpy(pt.data() + 33, pub.Qy, 32);
    return pt;
}

// With d null the result is a public key only; otherwise d is 32 big-endian bytes and point must
// be its public point. The caller owns the returned key.
EVP_PKEY* FromData(const unsigned char* d, const Bytes& point)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = d ? BN_bin2bn(d, 32, nullptr) : nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    if (bn) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    // The builder keeps pointers to what was pushed, so point and bn must stay alive until this
    // call has copied them.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    Check(ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1,
          "fromdata");
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    return key;
}

// The identity goes into the key context before the init call, because SM2 hashes it ahead of the
// message. EVP_MD_CTX_set_pkey_ctx leaves pctx owned by the caller, so freeing mctx alone would
// leak it.
EVP_MD_CTX* DigestContext(EVP_PKEY* key, const std::string& id, bool sign)
{
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    Check(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) > 0, "set1_id");
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    int ok = sign ? EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key)
                  : EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key);
    Check(ok == 1, "digest init");
    return mctx;
}

// The key context is reachable only through mctx, so it is fetched and freed first.
void FreeDigestContext(EVP_MD_CTX* mctx)
{
    EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(mctx));
    EVP_MD_CTX_free(mctx);
}

// Tiny DER writer and reader for SEQUENCE { INTEGER, INTEGER, OCTET STRING, OCTET STRING }.
void PutLength(Bytes& out, size_t len)
{
    if (len < 128) {
        out.push_back((unsigned char)len);
        return;
    }
    // Long form: a count byte with the top bit set, then the length in big-endian order. 300 is
    // 0x012C: 2C goes in, then 01 before it, giving 82 01 2C.
    Bytes l;
    while (len) {
        l.insert(l.begin(), (unsigned char)len);
        len >>= 8;
    }
    out.push_back((unsigned char)(0x80 | l.size()));
    out.insert(out.end(), l.begin(), l.end());
}

void PutItem(Bytes& out, unsigned char tag, const Bytes& body)
{
    out.push_back(tag);
    PutLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// DER wants the shortest form, so leading zeros are dropped, though the last byte stays and zero
// becomes a single 00. len must be at least 1.
Bytes Integer(const unsigned char* be, size_t len)
{
    size_t i = 0;
    while (i + 1 < len && be[i] == 0) ++i;
    Bytes b(be + i, be + len);
    // A set top bit would read as a negative number, so 80 becomes 00 80.
    if (b[0] & 0x80) b.insert(b.begin(), 0);
    return b;
}

// On success body holds the contents and pos stands just past the item, ready for the next call.
// After a false return pos may already be past the header, so parsing cannot resume from it.
// Length bytes that run past the end throw from at().
bool GetItem(const Bytes& in, size_t& pos, unsigned char tag, Bytes& body)
{
    if (pos + 2 > in.size() || in[pos] != tag) return false;
    size_t len = in[pos + 1];
    pos += 2;
    if (len & 0x80) {
        size_t n = len & 0x7f;
        len = 0;
        // For 82 01 2C, n is 2 and len goes 0, 1, 300.
        for (size_t i = 0; i < n; ++i) len = (len << 8) | in.at(pos++);
    }
    if (pos + len > in.size()) return false;
    body.assign(in.begin() + (long)pos, in.begin() + (long)(pos + len));
    pos += len;
    return true;
}

// Undoes Integer by aligning to the right: a 33-byte value loses its leading sign byte (skip = 1),
// and a 31-byte one lands at offset 1 behind a zero.
void Coordinate(const Bytes& integer, unsigned char* out32)
{
    memset(out32, 0, 32);
    size_t skip = integer.size() > 32 ? integer.size() - 32 : 0;
    memcpy(out32 + 32 - (integer.size() - skip), integer.data() + skip, integer.size() - skip);
}

}  // namespace

Bytes Sm3(const Bytes& data)
{
    Bytes md(32);
    unsigned int len = 0;
    Check(EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sm3(), nullptr) == 1, "digest");
    return md;
}

Bytes HmacSm3(const Bytes& key, const Bytes& data)
{
    Bytes md(32);
    unsigned int len = 0;
    Check(HMAC(EVP_sm3(), key.data(), (int)key.size(), data.data(), data.size(), md.data(), &len) != nullptr, "hmac");
    return md;
}

Bytes Sm4(const char* mode, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    // Any mode other than "CBC" selects ECB.
    const EVP_CIPHER* cipher = strcmp(mode, "CBC") == 0 ? EVP_sm4_cbc() : EVP_sm4_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block, since OpenSSL may ask for room beyond the input length.
    Bytes out(data.size() + 16);
    int len1 = 0, len2 = 0;
    Check(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1,
          "cipher init");
    // Without padding the data must be whole 16-byte blocks, or the final call fails and Check
    // throws.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Check(EVP_CipherUpdate(ctx, out.data(), &len1, data.data(), (int)data.size()) == 1, "cipher update");
    Check(EVP_CipherFinal_ex(ctx, out.data() + len1, &len2) == 1, "cipher final");
    EVP_CIPHER_CTX_free(ctx);
    out.resize((size_t)(len1 + len2));
    return out;
}

CSm2Key::CSm2Key() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")) { Check(m_key != nullptr, "keygen"); }

CSm2Key::CSm2Key(const SM13_ECC_PRIVATE_KEY& d) : m_key(nullptr)
{
    // the public point from OpenSSL's own scalar multiplication
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* q = EC_POINT_new(group);
    BIGNUM* bn = BN_bin2bn(d.Ka, 32, nullptr);
    // The third argument is the scalar for the generator; with no second point or scalar the
    // result is just d * G.
    Check(EC_POINT_mul(group, q, bn, nullptr, nullptr, nullptr) == 1, "point mul");
    Bytes pt(65);
    EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, pt.data(), pt.size(), nullptr);
    m_key = FromData(d.Ka, pt);
    BN_free(bn);
    EC_POINT_free(q);
    EC_GROUP_free(group);
}

CSm2Key::~CSm2Key() { EVP_PKEY_free(m_key); }

SM13_ECC_PRIVATE_KEY CSm2Key::Private() const
{
    // Starting from null makes OpenSSL allocate the number, which is then ours to free.
    BIGNUM* bn = nullptr;
    Check(EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1, "private key");
    SM13_ECC_PRIVATE_KEY d;
    // Pads on the left with zeros, so a short scalar still fills all 32 bytes.
    BN_bn2binpad(bn, d.Ka, 32);
    BN_clear_free(bn);
    return d;
}

SM13_ECC_PUBLIC_KEY CSm2Key::Public() const
{
    unsigned char pt[65];
    size_t len = 0;
    // A length of 65 admits only the uncompressed form, whose coordinates start at offsets 1 and
    // 33.
    Check(EVP_PKEY_get_octet_string_param(m_key, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof(pt), &len) == 1 && len == 65,
          "public key");
    SM13_ECC_PUBLIC_KEY q;
    memcpy(q.Qx, pt + 1, 32);
    memcpy(q.Qy, pt + 33, 32);
    return q;
}

SM13_ECC_SIGNATURE CSm2Key::Sign(const Bytes& msg, const std::string& id) const
{
    EVP_MD_CTX* mctx = DigestContext(m_key, id, true);
    // Each INTEGER takes at most 2 + 33 bytes, so with the SEQUENCE header a signature needs at
    // most 72.
    unsigned char der[80];
    size_t len = sizeof(der);
    Check(EVP_DigestSign(mctx, der, &len, msg.data(), msg.size()) == 1, "sign");
    FreeDigestContext(mctx);
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)len);
    Check(sig != nullptr, "signature DER");
    SM13_ECC_SIGNATURE out;
    // r and s are borrowed from sig, so they are copied out before it is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.r, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.s, 32);
    ECDSA_SIG_free(sig);
    return out;
}

bool CSm2Key::Verify(const Bytes& msg, const std::string& id, const SM13_ECC_SIGNATURE& rs) const
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // sig takes ownership of both numbers and frees them with itself.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.r, 32, nullptr), BN_bin2bn(rs.s, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* mctx = DigestContext(m_key, id, false);
    int ok = EVP_DigestVerify(mctx, der, (size_t)len, msg.data(), msg.size());
    FreeDigestContext(mctx);
    OPENSSL_free(der);
    // Zero (mismatch) and negative values (errors) both count as not verified.
    return ok == 1;
}

Bytes CSm2Key::Encrypt(const Bytes& msg) const
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
    size_t len = 0;
    Check(EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &len, msg.data(), msg.size()) == 1,
          "encrypt size");
    Bytes out(len);
    Check(EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size()) == 1, "encrypt");
    EVP_PKEY_CTX_free(ctx);
    // The size query gives an upper bound; the second call sets len to the bytes really written.
    out.resize(len);
    return out;
}

// msg is meaningful only when this returns true.
bool CSm2Key::Decrypt(const Bytes& der, Bytes& msg) const
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
    size_t len = 0;
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &len, der.data(), der.size()) == 1;
    if (ok) {
        msg.resize(len);
        ok = EVP_PKEY_decrypt(ctx, msg.data(), &len, der.data(), der.size()) == 1;
        msg.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Blob offsets: x at 0, y at 32, C3 at 64, L at 96, C2 from 100. L is not read, as C2 runs to the
// end of the blob; exactly 100 bytes means an empty C2.
Bytes BlobToDer(const Bytes& blob)
{
    Check(blob.size() >= 100, "blob size");
    Bytes body;
    PutItem(body, 0x02, Integer(blob.data(), 32));
    PutItem(body, 0x02, Integer(blob.data() + 32, 32));
    PutItem(body, 0x04, Bytes(blob.begin() + 64, blob.begin() + 96));
    PutItem(body, 0x04, Bytes(blob.begin() + 100, blob.end()));
    Bytes der;
    PutItem(der, 0x30, body);
    return der;
}

Bytes DerToBlob(const Bytes& der)
{
    Bytes seq, x, y, c3, c2;
    // pos walks the outer DER and in walks the SEQUENCE contents; the && chain below reads the
    // fields in their encoded order.
    size_t pos = 0, in = 0;
    Check(GetItem(der, pos, 0x30, seq), "SM2Cipher");
    Check(GetItem(seq, in, 0x02, x) && GetItem(seq, in, 0x02, y) && GetItem(seq, in, 0x04, c3) &&
              GetItem(seq, in, 0x04, c2) && c3.size() == 32,
          "SM2Cipher fields");
    Bytes blob(100 + c2.size());
    Coordinate(x, blob.data());
    Coordinate(y, blob.data() + 32);
    memcpy(blob.data() + 64, c3.data(), 32);
    // L is stored in the machine's own byte order; 19 bytes of C2 make a 119-byte blob.
    uint32_t l = (uint32_t)c2.size();
    memcpy(blob.data() + 96, &l, 4);
    memcpy(blob.data() + 100, c2.data(), c2.size());
    return blob;
}

// The caller must release the key with EVP_PKEY_free.
EVP_PKEY* PublicSm2Key(const SM13_ECC_PUBLIC_KEY& pub) { return FromData(nullptr, PointBytes(pub)); }

}  // namespace osslref

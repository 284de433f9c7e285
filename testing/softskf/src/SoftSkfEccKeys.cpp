// Keys wrapped under the container's SM2 keys: decryption (the vendor entry
// point engines use), session-key import and enveloped key-pair import,
// over OpenSSL's SM2 (GM/T 0009 DER ciphertext) and SM4.
#include "SoftSkfKeys.h"
#include "SoftSkfState.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace softskf;

namespace {

// Brings keys and data into a container under SM2 protection, wraps symmetric keys for a peer, and
// agrees new secrets by SM2 key exchange. Incoming blobs are re-encoded as DER and decrypted by
// OpenSSL; the result is returned, stored behind a symmetric key handle, or used to open an
// enveloped private key. Export runs the opposite way, from DER to blob. Slot 0 of m_keys serves
// session-key import and agreement, while slot 1 unwraps a new pair for slot 0 and so has to be
// filled first.
ASN1_TYPE* Integer(const BYTE* be, int len)
{
    BIGNUM* bn = BN_bin2bn(be, len, nullptr);
    ASN1_INTEGER* i = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    ASN1_TYPE* t = i ? ASN1_TYPE_new() : nullptr;
    // ASN1_TYPE_set hands i over to t, so i is freed separately only when no t was made.
    if (t) ASN1_TYPE_set(t, V_ASN1_INTEGER, i);
    else ASN1_INTEGER_free(i);
    return t;
}

// One exit covers a failed allocation and a failed copy alike, because the OpenSSL free functions
// accept null.
ASN1_TYPE* Octets(const BYTE* p, int len)
{
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    ASN1_TYPE* t = o ? ASN1_TYPE_new() : nullptr;
    if (!t || ASN1_OCTET_STRING_set(o, p, len) != 1) {
        ASN1_OCTET_STRING_free(o);
        ASN1_TYPE_free(t);
        return nullptr;
    }
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, o);
    return t;
}

// The device blob as the DER SM2Cipher OpenSSL reads.
Bytes CipherDer(const ECCCIPHERBLOB* c)
{
    ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
    // Coordinate fields hold the 256-bit value right-aligned in 64 bytes, so the number starts at
    // byte 32. The order x, y, hash, cipher is that of the DER sequence and must not change.
    ASN1_TYPE* parts[4] = {Integer(c->XCoordinate + 32, 32), Integer(c->YCoordinate + 32, 32), Octets(c->HASH, 32),
                           Octets(c->Cipher, static_cast<int>(c->CipherLen))};
    bool ok = seq != nullptr;
    for (ASN1_TYPE* t : parts) {
        if (ok && t && sk_ASN1_TYPE_push(seq, t) > 0) continue;
        ASN1_TYPE_free(t);
        ok = false;
    }
    Bytes der;
    unsigned char* p = nullptr;
    // With p null, i2d allocates the output itself, which is why p is released with OPENSSL_free
    // after the copy. A failure leaves der empty, and callers test for that.
    int n = ok ? i2d_ASN1_SEQUENCE_ANY(seq, &p) : -1;
    if (n > 0) der.assign(p, p + n);
    OPENSSL_free(p);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return der;
}

// The plaintext of a device cipher blob under key; false when it fails.
bool Unwrap(EVP_PKEY* key, const ECCCIPHERBLOB* c, Bytes* plain)
{
    Bytes der = CipherDer(c);
    if (der.empty()) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_decrypt(ctx, nullptr, &len, der.data(), der.size()) == 1;
    if (ok) {
        // The size query may give more than the real length. The second call lowers len and the
        // resize trims to it, which matters because the import functions insist on exactly 16
        // bytes.
        plain->assign(len, 0);
        ok = EVP_PKEY_decrypt(ctx, plain->data(), &len, der.data(), der.size()) == 1;
        plain->resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// An SM2 key from its private number; the public point must match pub.
EVP_PKEY* KeyFromPrivate(const BYTE d[32], const ECCPUBLICKEYBLOB& pub)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* bn = BN_bin2bn(d, 32, nullptr);
    EC_POINT* p = g ? EC_POINT_new(g) : nullptr;
    unsigned char oct[65];
    // Computes d times the generator and compares it with pub. oct holds the byte 0x04, then x at
    // 1 to 32 and y at 33 to 64. A zero d gives the point at infinity, which encodes to a single
    // byte, so the length test rejects it.
    bool ok = bn && p && EC_POINT_mul(g, p, bn, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof(oct), nullptr) == 65 &&
              memcmp(oct + 1, pub.XCoordinate + 32, 32) == 0 && memcmp(oct + 33, pub.YCoordinate + 32, 32) == 0;
    EVP_PKEY* key = nullptr;
    if (ok) {
        // PKCS#8 through OpenSSL's own encoder keeps the key a plain SM2 key.
        EC_KEY* ec = EC_KEY_new_by_curve_name(NID_sm2);
        EVP_PKEY* tmp = EVP_PKEY_new();
        if (ec && tmp && EC_KEY_set_private_key(ec, bn) == 1 && EC_KEY_set_public_key(ec, p) == 1 &&
            EVP_PKEY_set1_EC_KEY(tmp, ec) == 1) {
            unsigned char* der = nullptr;
            int n = i2d_PrivateKey(tmp, &der);
            // d2i moves the pointer it is given, so q advances while der keeps the start of the
            // buffer for the wipe and free.
            const unsigned char* q = der;
            if (n > 0) key = d2i_AutoPrivateKey(nullptr, &q, n);
            OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
        }
        EVP_PKEY_free(tmp);
        EC_KEY_free(ec);
    }
    EC_POINT_free(p);
    BN_clear_free(bn);
    EC_GROUP_free(g);
    return key;
}

// The device cipher blob of OpenSSL's DER SM2Cipher; false when it does not
// fit room cipher bytes.
bool CipherBlob(const Bytes& der, ECCCIPHERBLOB* c, ULONG room)
{
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    bool ok = seq && sk_ASN1_TYPE_num(seq) == 4;
    if (ok) {
        memset(c->XCoordinate, 0, 64);
        memset(c->YCoordinate, 0, 64);
        BIGNUM* x = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, 0)->value.integer, nullptr);
        BIGNUM* y = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, 1)->value.integer, nullptr);
        ASN1_OCTET_STRING* h = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
        ASN1_OCTET_STRING* m = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
        // BN_bn2binpad pads with leading zeros and fails when a number needs more than 32 bytes,
        // so a 31-byte x is still right-aligned. The length checks must stay ahead of the copies,
        // and c->Cipher must really have room bytes.
        ok = x && y && BN_bn2binpad(x, c->XCoordinate + 32, 32) == 32 && BN_bn2binpad(y, c->YCoordinate + 32, 32) == 32 &&
             ASN1_STRING_length(h) == 32 && static_cast<ULONG>(ASN1_STRING_length(m)) <= room;
        if (ok) {
            memcpy(c->HASH, ASN1_STRING_get0_data(h), 32);
            c->CipherLen = static_cast<ULONG>(ASN1_STRING_length(m));
            memcpy(c->Cipher, ASN1_STRING_get0_data(m), c->CipherLen);
        }
        BN_free(x);
        BN_free(y);
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return ok;
}

// 2^w + (x mod 2^w), w = 127 for the 256-bit curve.
void Shorten(BIGNUM* x)
{
    // Keeps the low 127 bits, then sets bit 127. In small, with w = 3, 45 (binary 101101) becomes
    // 8 + 5 = 13 (1101). BN_mask_bits may report failure for a number that is already shorter, but
    // leaves it unchanged, so its result is not tested.
    BN_mask_bits(x, 127);
    BN_set_bit(x, 127);
}

// Joins SM3(z || counter) blocks, the counter big-endian and starting at 1, until len bytes exist.
// For len 48 the first round adds 32 bytes and the second min(32, 16) = 16. A len of 0 succeeds
// with an empty result.
bool Kdf(const Bytes& z, size_t len, Bytes* out)
{
    out->clear();
    for (uint32_t ct = 1; out->size() < len; ++ct) {
        BYTE c[4] = {BYTE(ct >> 24), BYTE(ct >> 16), BYTE(ct >> 8), BYTE(ct)};
        BYTE h[32];
        unsigned n = 0;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        bool ok = md && EVP_DigestInit_ex(md, EVP_sm3(), nullptr) == 1 && EVP_DigestUpdate(md, z.data(), z.size()) == 1 &&
                  EVP_DigestUpdate(md, c, 4) == 1 && EVP_DigestFinal_ex(md, h, &n) == 1;
        EVP_MD_CTX_free(md);
        if (!ok) return false;
        out->insert(out->end(), h, h + std::min<size_t>(32, len - out->size()));
    }
    return true;
}

// Builds the uncompressed encoding and lets OpenSSL decode it, so a coordinate pair that is not on
// the curve is refused and yields null. The caller frees the point.
EC_POINT* Point(const EC_GROUP* g, const ECCPUBLICKEYBLOB* b)
{
    BYTE oct[65] = {0x04};
    memcpy(oct + 1, b->XCoordinate + 32, 32);
    memcpy(oct + 33, b->YCoordinate + 32, 32);
    EC_POINT* p = EC_POINT_new(g);
    if (p && EC_POINT_oct2point(g, p, oct, sizeof(oct), nullptr) != 1) {
        EC_POINT_free(p);
        return nullptr;
    }
    return p;
}

// SM2 key exchange, responder side: this container's encryption key and a
// fresh temporary key against the sponsor's two public keys.
bool Agree(EVP_PKEY* own, const ECCPUBLICKEYBLOB* pa, const ECCPUBLICKEYBLOB* ra, const BYTE* idA, ULONG idALen,
           const BYTE* idB, ULONG idBLen, size_t klen, ECCPUBLICKEYBLOB* rbOut, Bytes* key)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* bn = BN_CTX_new();
    BIGNUM *db = nullptr, *rb = BN_new(), *x2 = BN_new(), *x1 = BN_new(), *tb = BN_new(), *xv = BN_new(),
           *yv = BN_new();
    EC_POINT *paP = g ? Point(g, pa) : nullptr, *raP = g ? Point(g, ra) : nullptr;
    EC_POINT *rbP = g ? EC_POINT_new(g) : nullptr, *v = g ? EC_POINT_new(g) : nullptr;
    const BIGNUM* n = g ? EC_GROUP_get0_order(g) : nullptr;
    ECCPUBLICKEYBLOB pb;
    Bytes z(64);
    BYTE za[32], zb[32];
    // Allocations are checked together before the fresh private number rb is drawn and its point
    // rbP = rb * G computed. BN_priv_rand_range can return 0, which has no usable point.
    // EVP_PKEY_get_bn_param allocates db because it starts out null.
    bool ok = g && bn && rb && x2 && x1 && tb && xv && yv && paP && raP && rbP && v &&
              EVP_PKEY_get_bn_param(own, "priv", &db) == 1 && PublicBlob(own, &pb) &&
              BN_priv_rand_range(rb, n) == 1 && !BN_is_zero(rb) &&
              EC_POINT_mul(g, rbP, rb, nullptr, nullptr, bn) == 1 &&
              EC_POINT_get_affine_coordinates(g, rbP, x2, nullptr, bn) == 1;
    if (ok) {
        memset(rbOut, 0, sizeof(*rbOut));
        rbOut->BitLen = 256;
        BIGNUM* y2 = BN_new();
        ok = y2 && EC_POINT_get_affine_coordinates(g, rbP, nullptr, y2, bn) == 1 &&
             BN_bn2binpad(x2, rbOut->XCoordinate + 32, 32) == 32 && BN_bn2binpad(y2, rbOut->YCoordinate + 32, 32) == 32;
        BN_free(y2);
        // Shortening works in place, so the full x2 had to be written to rbOut first: the sponsor
        // needs the real coordinate.
        Shorten(x2);
        // tb = (db + x2 * rb) mod n, with x2 already shortened, joins the long-term and the
        // temporary private number.
        ok = ok && BN_mod_mul(tb, x2, rb, n, bn) == 1 && BN_mod_add(tb, tb, db, n, bn) == 1 &&
             EC_POINT_get_affine_coordinates(g, raP, x1, nullptr, bn) == 1;
        Shorten(x1);
        // Computes v = tb * (paP + x1 * raP) in three steps. The sponsor reaches the same point
        // from its own private numbers and this side's public points. Infinity has no affine
        // coordinates, so it ends the exchange.
        ok = ok && EC_POINT_mul(g, v, nullptr, raP, x1, bn) == 1 && EC_POINT_add(g, v, v, paP, bn) == 1 &&
             EC_POINT_mul(g, v, nullptr, v, tb, bn) == 1 && !EC_POINT_is_at_infinity(g, v) &&
             EC_POINT_get_affine_coordinates(g, v, xv, yv, bn) == 1 && BN_bn2binpad(xv, z.data(), 32) == 32 &&
             BN_bn2binpad(yv, z.data() + 32, 32) == 32 && SignerZ(pa, idA, idALen, za) && SignerZ(&pb, idB, idBLen, zb);
    }
    if (ok) {
        // The hash input is xv, yv, za, zb, 32 bytes each and 128 in all. The sponsor's value goes
        // before the responder's on both sides; swapping them would give a different key.
        z.insert(z.end(), za, za + 32);
        z.insert(z.end(), zb, zb + 32);
        ok = Kdf(z, klen, key);
    }
    BN_clear_free(db);
    BN_clear_free(rb);
    BN_clear_free(tb);
    for (BIGNUM* b : {x2, x1, xv, yv}) BN_free(b);
    for (EC_POINT* p : {paP, raP, rbP, v}) EC_POINT_free(p);
    BN_CTX_free(bn);
    EC_GROUP_free(g);
    return ok;
}

}  // namespace

extern "C" {

ULONG SKF_GenerateAgreementDataAndKeyWithECCEx(HANDLE hContainer, BYTE bFlag, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                               BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle)
{
    SOFTSKF_ENTER(st, "SKF_GenerateAgreementDataAndKeyWithECCEx");
    CHandle* h = nullptr;
    ULONG rc;
    // On null, rc carries the reason and is returned unchanged. h is filled in as well because
    // AddSymKey needs the container's handle record.
    CContainer* c = LoggedContainer(st, hContainer, &rc, &h);
    if (!c) return rc;
    if (!pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !phKeyHandle)
        return SAR_INVALIDPARAMERR;
    // Slot 0 is the long-term key of the exchange. Since this side is the responder, the sponsor's
    // ID is passed to Agree first and pbID second.
    if (!c->m_keys[0].m_p) return SAR_KEYNOTFOUNTERR;
    Bytes key;
    // The extension agrees the 48-byte pre-master secret of the national TLS.
    if (!Agree(c->m_keys[0].m_p, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pbSponsorID, ulSponsorIDLen,
               pbID, ulIDLen, 48, pTempECCPubKeyBlob, &key))
        return SAR_FAIL;
    // The shared state keeps the latest agreed secret; each successful call replaces the one
    // before.
    st.m_lastAgreed = key;
    *phKeyHandle = AddSymKey(st, *h, ulAlgId, key);
    return SAR_OK;
}

ULONG SKF_ECCExportSessionKeyByHandleEx(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData)
{
    SOFTSKF_ENTER(st, "SKF_ECCExportSessionKeyByHandleEx");
    CHandle* k = static_cast<CHandle*>(hSessionKey);
    // The pointer is looked up among the live handles before m_kind is read, so a stale or foreign
    // value is not dereferenced. Keep this order.
    if (!k || st.m_handles.count(k) == 0 || k->m_kind != kSymKey) return SAR_INVALIDHANDLEERR;
    if (!pPubKey || !pData) return SAR_INVALIDPARAMERR;
    EVP_PKEY* pub = KeyFromBlob(pPubKey);
    EVP_PKEY_CTX* ctx = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
    // EVP_PKEY_encrypt reads len as the capacity of der and replaces it with the length written. A
    // 48-byte key needs at most 35 + 35 + 34 + 50 = 154 content bytes plus a 3-byte header, 157 in
    // all.
    BYTE der[512];
    size_t len = sizeof(der);
    // No length comes with pData, so the caller must give it space for the whole wrapped key; up
    // to 256 cipher bytes are accepted.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_encrypt(ctx, der, &len, k->m_key.data(), k->m_key.size()) == 1 &&
              CipherBlob(Bytes(der, der + len), pData, 256);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    return ok ? SAR_OK : SAR_FAIL;
}

ULONG SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen)
{
    SOFTSKF_ENTER(st, "SKF_ECCPrvKeyDecrypt");
    CHandle* h = nullptr;
    ULONG rc;
    CContainer* c = LoggedContainer(st, hContainer, &rc, &h);
    if (!c) return rc;
    // SM2 cipher bytes are as many as the plaintext bytes, so this cap also limits the plaintext
    // to 256 bytes.
    if (!pCipher || !pulOutLen || pCipher->CipherLen == 0 || pCipher->CipherLen > 256) return SAR_INVALIDPARAMERR;
    if (!c->m_keys[0].m_p) return SAR_KEYNOTFOUNTERR;
    Bytes plain;
    if (!Unwrap(c->m_keys[0].m_p, pCipher, &plain)) return SAR_FAIL;
    // pulOutLen is capacity on entry and plaintext length on return, so the capacity is saved
    // before it is overwritten. The caller learns the needed size even when the buffer is missing
    // or too small.
    ULONG room = *pulOutLen;
    *pulOutLen = static_cast<ULONG>(plain.size());
    if (!pbOut) return SAR_OK;
    if (room < plain.size()) return SAR_BUFFER_TOO_SMALL;
    memcpy(pbOut, plain.data(), plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    return SAR_OK;
}


ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                           HANDLE* phKey)
{
    SOFTSKF_ENTER(st, "SKF_ImportSessionKey");
    CHandle* h = nullptr;
    ULONG rc;
    CContainer* c = LoggedContainer(st, hContainer, &rc, &h);
    if (!c) return rc;
    if (!pbWrapedData || !phKey || ulWrapedLen < SKF_ECCCIPHERBLOB_HEAD) return SAR_INVALIDPARAMERR;
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(pbWrapedData);
    // The subtraction cannot wrap, since the length was already found to be at least
    // SKF_ECCCIPHERBLOB_HEAD. The check keeps the blob's own CipherLen from reaching past the end
    // of the wrapped data.
    if (blob->CipherLen == 0 || blob->CipherLen > ulWrapedLen - SKF_ECCCIPHERBLOB_HEAD) return SAR_INVALIDPARAMERR;
    if (ulAlgId != SGD_SMS4_ECB && ulAlgId != SGD_SMS4_CBC) return SAR_NOTSUPPORTYETERR;
    if (!c->m_keys[0].m_p) return SAR_KEYNOTFOUNTERR;
    Bytes key;
    // An SM4 key is 16 bytes, so a plaintext of another size is refused even though it decrypted
    // correctly.
    if (!Unwrap(c->m_keys[0].m_p, blob, &key) || key.size() != 16) return SAR_FAIL;
    *phKey = AddSymKey(st, *h, ulAlgId, key);
    OPENSSL_cleanse(key.data(), key.size());
    return SAR_OK;
}

// The symmetric key is wrapped under the container's sign key; it decrypts
// the new encryption private key (SM4-ECB), whose point must match PubKey.
ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob)
{
    SOFTSKF_ENTER(st, "SKF_ImportECCKeyPair");
    CHandle* h = nullptr;
    ULONG rc;
    CContainer* c = LoggedContainer(st, hContainer, &rc, &h);
    if (!c) return rc;
    ENVELOPEDKEYBLOB* env = pEnvelopedKeyBlob;
    // The cipher part is as long as the SM4 key it wraps, hence exactly 16 bytes.
    if (!env || env->ulSymmAlgID != SGD_SMS4_ECB || env->ECCCipherBlob.CipherLen != 16) return SAR_INVALIDPARAMERR;
    if (!c->m_keys[1].m_p) return SAR_KEYNOTFOUNTERR;
    Bytes sym;
    if (!Unwrap(c->m_keys[1].m_p, &env->ECCCipherBlob, &sym) || sym.size() != 16) return SAR_FAIL;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    BYTE d[32];
    int n1 = 0, n2 = 0;
    // The private number is the last 32 bytes of its field, exactly two SM4 blocks. Padding has to
    // be off, otherwise the final step would look for padding bytes in the key itself and normally
    // fail.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, sym.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, d, &n1, env->cbEncryptedPriKey + 32, 32) == 1 &&
              EVP_DecryptFinal_ex(ctx, d + n1, &n2) == 1 && n1 + n2 == 32;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(sym.data(), sym.size());
    EVP_PKEY* key = ok ? KeyFromPrivate(d, env->PubKey) : nullptr;
    OPENSSL_cleanse(d, sizeof(d));
    if (!key) return SAR_FAIL;
    // Slot 0 is replaced only after unwrapping, decryption and the public point check have all
    // succeeded, so a failed import leaves the earlier encryption key in place. The slot takes
    // over key, which is not freed here.
    c->m_keys[0].Reset(key);
    return SAR_OK;
}


ULONG SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, BYTE bSign, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen)
{
    SOFTSKF_ENTER(st, "SKF_ECCPrvKeyDecryptEx");
    CHandle* h = st.Find(hContainer, kCont);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!st.App(h->m_dev, h->m_app)->m_pins[USER_TYPE].m_verified) return SAR_USER_NOT_LOGGED_IN;
    // The limit of 1048576 bytes also keeps CipherLen within the int that CipherDer casts it to.
    if (!pCipher || !pulOutLen || pCipher->CipherLen == 0 || pCipher->CipherLen > (1u << 20))
        return SAR_INVALIDPARAMERR;
    // Zero bSign selects slot 0 and any other value slot 1, unlike SKF_ECCPrvKeyDecrypt, which
    // uses slot 0 regardless.
    EVP_PKEY* key = st.Cont(h->m_dev, h->m_app, h->m_cont)->m_keys[bSign ? 1 : 0].m_p;
    if (!key) return SAR_KEYNOTFOUNTERR;
    Bytes der = CipherDer(pCipher);
    if (der.empty()) return SAR_FAIL;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    ULONG rc = SAR_FAIL;
    if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &len, der.data(), der.size()) == 1) {
        Bytes plain(len);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &len, der.data(), der.size()) == 1) {
            // The plaintext already exists at this point, so a size query returns the exact length
            // rather than OpenSSL's first estimate.
            if (!pbOut) {
                *pulOutLen = static_cast<ULONG>(len);
                rc = SAR_OK;
            } else if (*pulOutLen < len) {
                *pulOutLen = static_cast<ULONG>(len);
                rc = SAR_BUFFER_TOO_SMALL;
            } else {
                memcpy(pbOut, plain.data(), len);
                *pulOutLen = static_cast<ULONG>(len);
                rc = SAR_OK;
            }
        }
        // Sits after all the branches so that the plaintext is wiped on a size query, a short
        // buffer and a failed decryption as well as on success.
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

}  // extern "C"

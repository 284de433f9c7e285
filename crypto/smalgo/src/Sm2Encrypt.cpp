// SM2 public-key encryption (GM/T 0003.4) and its SM3 key derivation.
// The blob is C1 (X, Y) || C3 (M) || L || C2 (C).
#include "Buffer.h"
#include "Sm2Curve.h"
#include "Sm2KeyTable.h"
#include "Sm2Random.h"
#include "Sm2Scalar.h"
#include "Sm3Core.h"

#include <qg_export.h>

#include <cstdio>
#include <cstring>

namespace smalgo {

namespace {

// Bounds the retries in EncryptWith, so a curve on which each scalar is rejected ends in failure
// instead of an endless loop.
const int kMaxEncryptAttempts = 64;

// Output block i is SM3(z || i) with i as a 32-bit big-endian counter starting at 1, and the last
// block is cut to fit. For klen 40, block 1 gives 32 bytes and block 2 the first 8 of its hash.
void Kdf(const unsigned char* z, size_t zlen, size_t klen, unsigned char* out)
{
    SM3_CTX prefix;
    Sm3Init(&prefix);
    Sm3Update(&prefix, z, zlen);
    for (uint32_t ct = 1; klen > 0; ++ct) {
        // Copying the state reached after z avoids hashing z again for each block; prefix itself
        // must stay unfinished.
        SM3_CTX ctx = prefix;
        unsigned char counter[4] = {(unsigned char)(ct >> 24), (unsigned char)(ct >> 16), (unsigned char)(ct >> 8),
                                    (unsigned char)ct};
        unsigned char h[32];
        Sm3Update(&ctx, counter, 4);
        Sm3Final(&ctx, h);
        size_t take = klen < 32 ? klen : 32;
        memcpy(out, h, take);
        out += take;
        klen -= take;
    }
}

// ORs the bytes together without an early exit, so the time depends on len and not on where a
// nonzero byte sits. Returns true for len 0, so callers test the length themselves.
bool AllZero(const unsigned char* t, size_t len)
{
    unsigned char acc = 0;
    for (size_t i = 0; i < len; ++i) acc |= t[i];
    return acc == 0;
}

// C3 = SM3(x2 || M || y2)
void CheckValue(const unsigned char* x2y2, const unsigned char* msg, size_t len, unsigned char* c3)
{
    SM3_CTX ctx;
    Sm3Init(&ctx);
    Sm3Update(&ctx, x2y2, 32);
    Sm3Update(&ctx, msg, len);
    Sm3Update(&ctx, x2y2 + 32, 32);
    Sm3Final(&ctx, c3);
}

// x2 || y2 of a shared point in plain coordinates, false when either is zero.
bool SharedBytes(const Fe& x2, const Fe& y2, unsigned char* x2y2)
{
    FeToBytes(x2y2, x2);
    FeToBytes(x2y2 + 32, y2);
    return !IsZero(x2) && !IsZero(y2);
}

// x2 || y2 of k * P, false at infinity.
bool SharedPoint(const Curve& c, const Jac& p, const Fe& k, unsigned char* x2y2)
{
    Jac s;
    Fe x2, y2;
    ScalarMul(s, p, k, c);
    // Infinity has no affine coordinates; x2y2 is then left unwritten and must not be used.
    if (!ToAffine(x2, y2, s, c)) return false;
    return SharedBytes(x2, y2, x2y2);
}

// mulKey(out, k) gives k Q for the key Q, in time independent of k.
template <class MulKey>
bool EncryptWith(const Curve& c, const unsigned char* msg, size_t len, SM13_ECC_CIPHER_BLOB& blob, MulKey mulKey)
{
    const Fe kMax = MinusSmall(c.n.m, 1);
    CBuffer t(len);
    if (!t.Ok()) return false;
    for (int attempt = 0; attempt < kMaxEncryptAttempts; ++attempt) {
        Fe k;
        Jac pts[2];   // C1 = k G and the shared point k Q, made affine together
        Aff aff[2];
        unsigned char x2y2[64];
        // A failing random source ends the call at once, while an unsuitable scalar below just
        // leads to another attempt.
        if (!RandomScalar(k, kMax)) return false;
        ScalarMulBase(pts[0], k, c);
        mulKey(pts[1], k);
        if (!ToAffineBatch(aff, pts, 2, c) || !SharedBytes(aff[1].x, aff[1].y, x2y2)) continue;
        const Fe& x1 = aff[0].x;
        const Fe& y1 = aff[0].y;
        Kdf(x2y2, sizeof(x2y2), len, t.Data());
        // An all-zero key stream would copy the message into C unchanged. For a one-byte message
        // that happens about once in 256 attempts, so this retry is an ordinary path. Without the
        // len test an empty message would be rejected on each attempt.
        if (len > 0 && AllZero(t.Data(), len)) continue;
        unsigned char c3[32];
        CheckValue(x2y2, msg, len, c3);
        // The blob is first written here, after the last check that can reject an attempt, so a
        // retry leaves no partial result in it.
        for (size_t i = 0; i < len; ++i) blob.C[i] = msg[i] ^ t.Data()[i];
        FeToBytes(blob.X, x1);
        FeToBytes(blob.Y, y1);
        memcpy(blob.M, c3, 32);
        return true;
    }
    return false;
}

bool Encrypt(const Curve& c, const unsigned char* msg, size_t len, const SM13_ECC_PUBLIC_KEY& pub,
             SM13_ECC_CIPHER_BLOB& blob)
{
    Jac q;
    if (!LoadPoint(pub.Qx, pub.Qy, c, q)) return false;
    return EncryptWith(c, msg, len, blob, [&](Jac& out, const Fe& k) { ScalarMul(out, q, k, c); });
}

// Recomputes the shared point as d C1 = d k G = k Q, derives the same key stream and undoes the
// XOR. Returns 1 with len bytes in out, or 0 with out untouched.
int Decrypt(const Curve& c, const SM13_ECC_CIPHER_BLOB& blob, const SM13_ECC_PRIVATE_KEY& pri, unsigned char* out)
{
    size_t len = blob.L;
    Jac p;
    // C1 comes from the blob, so it must be shown to lie on the curve before the private scalar
    // multiplies it; results from off-curve points could reveal parts of that scalar.
    if (!LoadPoint(blob.X, blob.Y, c, p)) return 0;
    Fe d;
    FeFromBytes(d, pri.Ka);
    unsigned char x2y2[64];
    if (!SharedPoint(c, p, d, x2y2)) {
        printf("BN_is_zero failed!\n");
        return 0;
    }
    CBuffer t(len);
    if (!t.Ok()) return 0;
    Kdf(x2y2, sizeof(x2y2), len, t.Data());
    // An empty ciphertext is refused here, although encryption accepts an empty message.
    if (len == 0 || AllZero(t.Data(), len)) {
        printf("sum_t==0\n");
        return 0;
    }
    // The plaintext replaces the key stream in t and stays there until C3 has been checked.
    for (size_t i = 0; i < len; ++i) t.Data()[i] ^= blob.C[i];
    unsigned char u[32], diff = 0;
    CheckValue(x2y2, t.Data(), len, u);
    // Gathers the differences of all 32 bytes, so the time does not tell where the first mismatch
    // is.
    for (int i = 0; i < 32; ++i) diff |= u[i] ^ blob.M[i];
    if (diff != 0) {
        printf("char_equal!=0\n");
        return 0;
    }
    memcpy(out, t.Data(), len);
    return 1;
}

}  // namespace

}  // namespace smalgo

using namespace smalgo;

namespace {

// Runs encrypt on the blob; on failure leaves an all-zero C1 and C2 (never
// the message), which decryption refuses.
template <class Run>
void EncryptInto(SM13_ECC_CIPHER_BLOB* blob, const unsigned char* msg, int len, bool usable, Run encrypt)
{
    if (blob == nullptr) return;
    size_t n = len > 0 ? (size_t)len : 0;
    // Set before encrypt runs and kept on failure, where it gives the length of the zeroed C.
    blob->L = (uint32_t)n;
    // The order matters: encrypt dereferences the pointers that usable and the msg test vouch for,
    // so it must come last.
    if (!usable || (n > 0 && msg == nullptr) || !encrypt(n)) {
        memset(blob->X, 0, sizeof(blob->X));
        memset(blob->Y, 0, sizeof(blob->Y));
        memset(blob->M, 0, sizeof(blob->M));
        // Clears as many bytes as success would have filled; the caller's blob needs room for n
        // bytes of C either way.
        memset(blob->C, 0, n);
    }
}

}  // namespace

extern "C" {

QG_EXPORT void SM2_ECES_Encryption(const SM13_EC_GROUP* group, const unsigned char* msg, int len,
                                   const SM13_ECC_PUBLIC_KEY* pub, SM13_ECC_CIPHER_BLOB* blob)
{
    // Declared outside the lambda because CurveOfGroup may return a reference to it, which must
    // stay valid throughout Encrypt.
    Curve scratch;
    EncryptInto(blob, msg, len, group != nullptr && pub != nullptr,
                [&](size_t n) { return Encrypt(CurveOfGroup(*group, scratch), msg, n, *pub, *blob); });
}

QG_EXPORT void SM2_ECES_Encryption_Table(const SM2_KEY_TABLE* table, const unsigned char* msg, int len,
                                         SM13_ECC_CIPHER_BLOB* blob)
{
    // The table's comb is used with the built-in curve, so this form takes no group and loads no
    // public point.
    const Curve& c = Sm2StandardCurve();
    EncryptInto(blob, msg, len, table != nullptr, [&](size_t n) {
        return EncryptWith(c, msg, n, *blob, [&](Jac& out, const Fe& k) { ScalarMulKey(out, k, table->comb, c); });
    });
}

QG_EXPORT int SM2_ECES_Decryption(const SM13_EC_GROUP* group, const SM13_ECC_CIPHER_BLOB* blob,
                                  const SM13_ECC_PRIVATE_KEY* pri, unsigned char* msg)
{
    // A null msg is accepted when L is 0, since Decrypt then returns 0 without writing.
    if (group == nullptr || blob == nullptr || pri == nullptr || (blob->L > 0 && msg == nullptr)) return 0;
    if (blob->L > SM13_ECC_CIPHER_MAX_LEN) return 0;  // before allocating or hashing L bytes
    Curve scratch;
    return Decrypt(CurveOfGroup(*group, scratch), *blob, *pri, msg);
}

QG_EXPORT void SM2_KDF_ALGRITRHM(const unsigned char* z, int zlen, int klen, unsigned char* key)
{
    // There is no status to return: unusable arguments leave key as it was. A negative zlen counts
    // as 0, and z may then be null.
    if (klen <= 0 || key == nullptr || (zlen > 0 && z == nullptr)) return;
    Kdf(z, zlen > 0 ? (size_t)zlen : 0, (size_t)klen, key);
}

}

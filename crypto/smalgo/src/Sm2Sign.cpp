// SM2 key pairs, signatures (GM/T 0003.2) and the Z value (GM/T 0009).
#include "Sm2Curve.h"
#include "Sm2KeyTable.h"
#include "Sm2Random.h"
#include "Sm2Scalar.h"
#include "Sm2SignCache.h"
#include "Sm3Core.h"

#include <qg_export.h>

#include <cstdio>
#include <cstring>

namespace smalgo {

namespace {

const int kMaxSignAttempts = 64;

bool GenerateKeyPair(const Curve& c, SM13_ECC_PUBLIC_KEY& pub, SM13_ECC_PRIVATE_KEY& pri)
{
    Fe d, x, y;
    if (!NextKeyPair(d, x, y, c)) return false;
    FeToBytes(pub.Qx, x);
    FeToBytes(pub.Qy, y);
    FeToBytes(pri.Ka, d);
    explicit_bzero(&d, sizeof(d));
    return true;
}

// Gives r = e + x1 and s = (1 + d)^-1 (k + r) - r mod n. With n = 11, d = 2, e = 3, k = 5 and x1 =
// 1: r = 4, t = 9, the inverse of 3 is 4, so s = 36 - 4 = 10 mod 11. sig is written on success
// only; false means an unusable key, no nonce, or 64 attempts used up.
bool Sign(const Curve& c, const unsigned char* digest, const SM13_ECC_PRIVATE_KEY& pri, SM13_ECC_SIGNATURE& sig)
{
    const Mod& N = c.n;
    Fe d, dm, onePlusD, inv, e;
    FeFromBytes(d, pri.Ka);
    Reduce(d, d, N);
    ToMont(dm, d, N);
    // N.one is 1 in Montgomery form like dm, so the sum is too. d = n - 1 makes it zero, which is
    // refused because InverseOnePlusD needs an invertible value.
    ModAdd(onePlusD, N.one, dm, N);
    if (IsZero(d) || IsZero(onePlusD)) return false;
    InverseOnePlusD(inv, d, c);
    FeFromBytes(e, digest);
    Reduce(e, e, N);
    bool done = false;
    Fe k, tm;
    for (int attempt = 0; attempt < kMaxSignAttempts && !done; ++attempt) {
        Fe x1, r, t, s;
        // The nonce must be new for each attempt and each signature: two signatures with the same
        // k reveal d.
        if (!NextNonce(k, x1, c)) break;
        ModAdd(r, e, x1, N);
        ModAdd(t, r, k, N);
        // With t = 0, s would come out as -r, and VerifyWith turns down r + s = 0.
        if (IsZero(r) || IsZero(t)) continue;
        // s = (1 + d)^-1 (k - r d) = (1 + d)^-1 (k + r) - r mod n
        ToMont(tm, t, N);
        MontMul(s, inv, tm, N);
        FromMont(s, s, N);
        ModSub(s, s, r, N);
        if (IsZero(s)) continue;
        FeToBytes(sig.r, r);
        FeToBytes(sig.s, s);
        done = true;
    }
    explicit_bzero(&k, sizeof(k));
    explicit_bzero(&tm, sizeof(tm));
    explicit_bzero(&d, sizeof(d));
    explicit_bzero(&dm, sizeof(dm));
    explicit_bzero(&inv, sizeof(inv));
    return done;
}

// 1 valid, 0 invalid. mul(sum, s, t) gives s G + t Q, or false when Q
// is not a key.
template <class Mul>
int VerifyWith(const Curve& c, const unsigned char* digest, const SM13_ECC_SIGNATURE& sig, Mul mul)
{
    const Mod& N = c.n;
    Fe r, s, e, t, x1, y1, rr;
    FeFromBytes(r, sig.r);
    FeFromBytes(s, sig.s);
    // r and s are compared unreduced: reducing them first would let r + n pass as another encoding
    // of the same signature.
    if (Compare(r, N.m) >= 0) {
        printf("r>=n ret = %d\n", Compare(r, N.m));
        return 0;
    }
    if (Compare(s, N.m) >= 0) {
        printf("s>=n ret = %d\n", Compare(s, N.m));
        return 0;
    }
    if (IsZero(r) || IsZero(s)) return 0;
    ModAdd(t, r, s, N);
    // t = 0 would drop Q from s G + t Q, and the result would say nothing about the key.
    if (IsZero(t)) return 0;
    // every input here is public: variable-time multiplication is safe
    Jac sum;
    if (!mul(sum, s, t)) return 0;
    FeFromBytes(e, digest);
    Reduce(e, e, N);
    // valid when x1 = r - e mod n, or that plus n when still below p
    Fe cand;
    // With toy values p = 13, n = 11 and r - e = 1, x1 can be 1 or 12.
    ModSub(cand, r, e, N);
    if (AffineXIs(sum, cand, c)) return 1;
    u64 carry = 0;
    // A carry out of the top limb means the sum passed 2^256, so it cannot be an x-coordinate
    // below p.
    for (int i = 0; i < 4; ++i) cand.v[i] = AddCarry(cand.v[i], N.m.v[i], carry);
    if (carry == 0 && AffineXIs(sum, cand, c)) return 1;
    if (!ToAffine(x1, y1, sum, c)) return 0;
    Reduce(x1, x1, N);
    ModAdd(rr, e, x1, N);
    int cmp = Compare(rr, r);
    if (cmp != 0) {
        printf("cmp different! ret= %d\n", cmp);
        return 0;
    }
    return 1;
}

int Verify(const Curve& c, const unsigned char* digest, const SM13_ECC_PUBLIC_KEY& pub, const SM13_ECC_SIGNATURE& sig)
{
    return VerifyWith(c, digest, sig, [&](Jac& sum, const Fe& s, const Fe& t) {
        Jac q;
        if (!LoadPoint(pub.Qx, pub.Qy, c, q)) return false;
        DoubleScalarMulPublic(sum, s, q, t, c);
        return true;
    });
}

}  // namespace

}  // namespace smalgo

using namespace smalgo;

extern "C" {

QG_EXPORT void SM2_ECC_GenerateKeyPair(const SM13_EC_GROUP* group, SM13_ECC_PUBLIC_KEY* pub,
                                       SM13_ECC_PRIVATE_KEY* pri)
{
    if (group == nullptr || pub == nullptr || pri == nullptr) return;
    Curve scratch;
    if (!GenerateKeyPair(CurveOfGroup(*group, scratch), *pub, *pri)) {
        // There is no return value, so failure shows as an all-zero key pair.
        memset(pub, 0, sizeof(*pub));
        memset(pri, 0, sizeof(*pri));
    }
}

QG_EXPORT void SM2_CalcPubKeyByPriKey(SM13_ECC_PUBLIC_KEY* pub, const SM13_BIGNUM* pri)
{
    if (pub == nullptr || pri == nullptr) return;
    SM13_EC_GROUP group;
    InitGroupRecord(StandardParameters(), group);
    Curve scratch;
    const Curve& c = CurveOfGroup(group, scratch);
    Fe d, x, y;
    // pri->d holds 32-bit words, least significant first, and each pair makes one 64-bit limb:
    // d[0] = 1 and d[1] = 2 give v[0] = 0x200000001.
    for (int i = 0; i < 4; ++i) d.v[i] = (u64)pri->d[2 * i] | ((u64)pri->d[2 * i + 1] << 32);
    Jac q;
    ScalarMulBase(q, d, c);
    ToAffine(x, y, q, c);
    FeToBytes(pub->Qx, x);
    FeToBytes(pub->Qy, y);
}

QG_EXPORT void SM2_ECDSA_Signature(const SM13_EC_GROUP* group, const unsigned char* e,
                                   const SM13_ECC_PRIVATE_KEY* pri, SM13_ECC_SIGNATURE* sig)
{
    if (group == nullptr || e == nullptr || pri == nullptr || sig == nullptr) return;
    Curve scratch;
    // a key that cannot sign gives r = s = 0, which no verifier accepts
    if (!Sign(CurveOfGroup(*group, scratch), e, *pri, *sig)) memset(sig, 0, sizeof(*sig));
}

QG_EXPORT int SM2_ECDSA_Verification(const SM13_EC_GROUP* group, const unsigned char* e,
                                     const SM13_ECC_PUBLIC_KEY* pub, const SM13_ECC_SIGNATURE* sig)
{
    if (group == nullptr || e == nullptr || pub == nullptr || sig == nullptr) return 0;
    Curve scratch;
    return Verify(CurveOfGroup(*group, scratch), e, *pub, *sig);
}

QG_EXPORT int SM2_ECDSA_Verification_Table(const SM2_KEY_TABLE* table, const unsigned char* e,
                                           const SM13_ECC_SIGNATURE* sig)
{
    if (table == nullptr || e == nullptr || sig == nullptr) return 0;
    const Curve& c = Sm2StandardCurve();
    // A ready table stands in for loading the key, so this step reports no failure; there is no
    // group argument, so the curve is the built-in one.
    return VerifyWith(c, e, *sig, [&](Jac& sum, const Fe& s, const Fe& t) {
        DoubleScalarMulKeyPublic(sum, s, t, table->comb, c);
        return true;
    });
}

QG_EXPORT int SM3_algrithm_userid_hash(const SM13_ECC_PUBLIC_KEY* pub, const SM13_ECCParameter_st* param,
                                       unsigned char* z)
{
    if (pub == nullptr || param == nullptr || z == nullptr) return -1;
    static const unsigned char kDefaultId[] = "1234567812345678";
    unsigned char msg[210];
    // 0x0080 is the ID length in bits, high byte first: 16 bytes * 8 = 128. The whole input is 2 +
    // 16 + 6 * 32 = 210 bytes, and signer and verifier must build it in the same order to get the
    // same Z.
    msg[0] = 0x00;
    msg[1] = 0x80;
    memcpy(msg + 2, kDefaultId, 16);
    memcpy(msg + 18, param->a, 32);
    memcpy(msg + 50, param->b, 32);
    memcpy(msg + 82, param->Gx, 32);
    memcpy(msg + 114, param->Gy, 32);
    memcpy(msg + 146, pub->Qx, 32);
    memcpy(msg + 178, pub->Qy, 32);
    SM3_HASH(msg, (int)sizeof(msg), z);
    return 0;
}

}

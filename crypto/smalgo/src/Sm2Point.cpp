// Public point arithmetic on the SM2 curve for callers that run their own
// protocols on it (TLS key exchange, pre-master encryption): k P, k G and
// the point work of the SM2 key exchange (GM/T 0003.3).
#include "Sm2Curve.h"
#include "Sm2KeyTable.h"
#include "Sm2Random.h"
#include "Sm2Scalar.h"

#include <qg_export.h>

#include <cstring>

namespace smalgo {

namespace {

bool LoadKey(const SM13_ECC_PUBLIC_KEY& pub, const Curve& c, Jac& out) { return LoadPoint(pub.Qx, pub.Qy, c, out); }

// Affine bytes of a point; false at infinity.
bool StorePoint(SM13_ECC_PUBLIC_KEY& out, const Jac& pt, const Curve& c)
{
    Fe x, y;
    if (!ToAffine(x, y, pt, c)) return false;
    FeToBytes(out.Qx, x);
    FeToBytes(out.Qy, y);
    return true;
}

// x_hat = 2^127 + (x mod 2^127) of a plain affine x.
Fe XHat(const Fe& x) { return Fe{{x.v[0], (x.v[1] & 0x7FFFFFFFFFFFFFFFull) | 0x8000000000000000ull, 0, 0}}; }

Fe XHatOf(const unsigned char* xBytes)
{
    Fe x;
    FeFromBytes(x, xBytes);
    return XHat(x);
}

void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

// The key exchange with shared(u, t, peerR, xHatR) giving
// U = t (P_peer + xHatR R_peer) for the secret t, in time independent of t.
template <class Shared>
bool KeyExchangeWith(const Curve& c, const SM13_ECC_PRIVATE_KEY& own, const SM13_ECC_PUBLIC_KEY& peerTemp,
                     SM13_ECC_PUBLIC_KEY& ownTemp, SM13_ECC_PUBLIC_KEY& shared, Shared sharedPoint)
{
    const Mod& N = c.n;
    Jac peerR;
    if (!LoadKey(peerTemp, c, peerR)) return false;
    Fe d;
    FeFromBytes(d, own.d);
    Reduce(d, d, N);
    if (IsZero(d)) return false;
    bool ok = false;
    Jac r, u;
    Fe rk, rx, ry, xr, t;
    if (RandomScalar(rk, MinusSmall(N.m, 1))) {
        // R = r G; t = (d + x_hat(R) r) mod n; U = t (P_peer + x_hat(R_peer) R_peer)
        ScalarMulBase(r, rk, c);
        if (ToAffine(rx, ry, r, c)) {
            FeToBytes(ownTemp.Qx, rx);
            FeToBytes(ownTemp.Qy, ry);
            ToMont(xr, XHat(rx), N);
            MontMul(t, xr, rk, N);
            ModAdd(t, t, d, N);
            sharedPoint(u, t, peerR, XHatOf(peerTemp.Qx));
            ok = StorePoint(shared, u, c);
        }
    }
    Wipe(&d, sizeof(d));
    Wipe(&rk, sizeof(rk));
    Wipe(&t, sizeof(t));
    Wipe(&u, sizeof(u));
    return ok;
}

bool KeyExchange(const Curve& c, const SM13_ECC_PRIVATE_KEY& own, const SM13_ECC_PUBLIC_KEY& peerKey,
                 const SM13_ECC_PUBLIC_KEY& peerTemp, SM13_ECC_PUBLIC_KEY& ownTemp, SM13_ECC_PUBLIC_KEY& shared)
{
    Jac peerP;
    if (!LoadKey(peerKey, c, peerP)) return false;
    return KeyExchangeWith(c, own, peerTemp, ownTemp, shared,
                           [&](Jac& u, const Fe& t, const Jac& peerR, const Fe& xHatR) {
                               // Q = P_peer + x_hat(R_peer) R_peer: public values, a 128-bit scalar
                               Jac q;
                               DoubleScalarMulPublic(q, Fe{{0, 0, 0, 0}}, peerR, xHatR, c);
                               PointAdd(q, q, peerP, c);
                               ScalarMul(u, q, t, c);
                           });
}

// With P_peer's table: U = t P_peer + (t x_hat(R_peer) mod n) R_peer, both
// products in time independent of t.
bool KeyExchangeTable(const Curve& c, const SM13_ECC_PRIVATE_KEY& own, const SM2_KEY_TABLE& peerKey,
                      const SM13_ECC_PUBLIC_KEY& peerTemp, SM13_ECC_PUBLIC_KEY& ownTemp,
                      SM13_ECC_PUBLIC_KEY& shared)
{
    return KeyExchangeWith(c, own, peerTemp, ownTemp, shared,
                           [&](Jac& u, const Fe& t, const Jac& peerR, const Fe& xHatR) {
                               const Mod& N = c.n;
                               Fe xm, tx;
                               Jac a, b;
                               ToMont(xm, xHatR, N);
                               MontMul(tx, xm, t, N);
                               ScalarMulKey(a, t, peerKey.comb, c);
                               ScalarMul(b, peerR, tx, c);
                               PointAdd(u, a, b, c);
                               Wipe(&tx, sizeof(tx));
                               Wipe(&a, sizeof(a));
                               Wipe(&b, sizeof(b));
                           });
}

// 1, or 0 with both outputs zeroed.
int Agreed(bool ok, SM13_ECC_PUBLIC_KEY* ownTemp, SM13_ECC_PUBLIC_KEY* shared)
{
    if (ok) return 1;
    memset(ownTemp, 0, sizeof(*ownTemp));
    memset(shared, 0, sizeof(*shared));
    return 0;
}

}  // namespace

}  // namespace smalgo

using namespace smalgo;

extern "C" {

QG_EXPORT int SM2_POINT_Mul(const SM13_EC_GROUP* group, const SM13_ECC_PUBLIC_KEY* point, const unsigned char* k,
                            SM13_ECC_PUBLIC_KEY* out)
{
    if (group == nullptr || point == nullptr || k == nullptr || out == nullptr) return 0;
    Curve scratch;
    const Curve& c = CurveOfGroup(*group, scratch);
    Jac p, r;
    if (!LoadKey(*point, c, p)) return 0;
    Fe s;
    FeFromBytes(s, k);
    ScalarMul(r, p, s, c);
    Wipe(&s, sizeof(s));
    return StorePoint(*out, r, c) ? 1 : 0;
}

QG_EXPORT int SM2_POINT_MulBase(const SM13_EC_GROUP* group, const unsigned char* k, SM13_ECC_PUBLIC_KEY* out)
{
    if (group == nullptr || k == nullptr || out == nullptr) return 0;
    Curve scratch;
    const Curve& c = CurveOfGroup(*group, scratch);
    Fe s;
    FeFromBytes(s, k);
    Jac r;
    ScalarMulBase(r, s, c);
    Wipe(&s, sizeof(s));
    return StorePoint(*out, r, c) ? 1 : 0;
}

QG_EXPORT int SM2_KeyExchange_Agree(const SM13_EC_GROUP* group, const SM13_ECC_PRIVATE_KEY* own,
                                    const SM13_ECC_PUBLIC_KEY* peerKey, const SM13_ECC_PUBLIC_KEY* peerTemp,
                                    SM13_ECC_PUBLIC_KEY* ownTemp, SM13_ECC_PUBLIC_KEY* shared)
{
    if (group == nullptr || own == nullptr || peerKey == nullptr || peerTemp == nullptr || ownTemp == nullptr ||
        shared == nullptr)
        return 0;
    Curve scratch;
    return Agreed(KeyExchange(CurveOfGroup(*group, scratch), *own, *peerKey, *peerTemp, *ownTemp, *shared), ownTemp,
                  shared);
}

QG_EXPORT int SM2_KeyExchange_Agree_Table(const SM13_ECC_PRIVATE_KEY* own, const SM2_KEY_TABLE* peerKey,
                                          const SM13_ECC_PUBLIC_KEY* peerTemp, SM13_ECC_PUBLIC_KEY* ownTemp,
                                          SM13_ECC_PUBLIC_KEY* shared)
{
    if (own == nullptr || peerKey == nullptr || peerTemp == nullptr || ownTemp == nullptr || shared == nullptr)
        return 0;
    return Agreed(KeyExchangeTable(Sm2StandardCurve(), *own, *peerKey, *peerTemp, *ownTemp, *shared), ownTemp,
                  shared);
}

}

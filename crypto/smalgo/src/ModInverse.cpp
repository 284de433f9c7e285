#include "ModInverse.h"

namespace smalgo {

namespace {

typedef int64_t i64;
typedef __int128 i128;

const u64 kMask62 = (1ull << 62) - 1;
const int kBatches = 10;   // 620 steps: 590 suffice for inputs below 2^256

// A signed number in base 2^62: limbs 0..3 in [0, 2^62), limb 4 signed.
struct S62 {
    i64 v[5];
};

S62 ToS62(const Fe& a)
{
    S62 r;
    r.v[0] = (i64)(a.v[0] & kMask62);
    r.v[1] = (i64)(((a.v[0] >> 62) | (a.v[1] << 2)) & kMask62);
    r.v[2] = (i64)(((a.v[1] >> 60) | (a.v[2] << 4)) & kMask62);
    r.v[3] = (i64)(((a.v[2] >> 58) | (a.v[3] << 6)) & kMask62);
    r.v[4] = (i64)(a.v[3] >> 56);
    return r;
}

// For 0 <= a < 2^256.
Fe FromS62(const S62& a)
{
    u64 l[5];
    for (int i = 0; i < 5; ++i) l[i] = (u64)a.v[i];
    Fe r = {{l[0] | (l[1] << 62), (l[1] >> 2) | (l[2] << 60), (l[2] >> 4) | (l[3] << 58), (l[3] >> 6) | (l[4] << 56)}};
    return r;
}

// Brings limbs 0..3 back to [0, 2^62), the carries into limb 4.
void Normalise(S62& a)
{
    for (int i = 0; i < 4; ++i) {
        i64 c = a.v[i] >> 62;
        a.v[i] &= (i64)kMask62;
        a.v[i + 1] += c;
    }
}

// a += m where mask is all ones.
void AddMasked(S62& a, const S62& m, i64 mask)
{
    for (int i = 0; i < 5; ++i) a.v[i] += m.v[i] & mask;
    Normalise(a);
}

// For a in (-m, 2m): a mod m in [0, m).
void Reduce(S62& a, const S62& m)
{
    AddMasked(a, m, a.v[4] >> 63);
    S62 t;
    for (int i = 0; i < 5; ++i) t.v[i] = a.v[i] - m.v[i];
    Normalise(t);
    i64 keep = ~(t.v[4] >> 63);   // a - m >= 0
    for (int i = 0; i < 5; ++i) a.v[i] ^= (a.v[i] ^ t.v[i]) & keep;
}

// The product of 62 division steps on the low bits of f (odd) and g: after
// them 2^62 (f, g) = (u f + v g, q f + r g). The steps are the variant whose
// delta starts at 1/2, kept as zeta = -(delta + 1/2): when delta > 0 and g
// is odd, (f, g) becomes (g, (g - f) / 2) and delta 1 - delta; else g
// becomes (g + f) / 2 or g / 2 as it is odd or even, and delta 1 + delta.
struct Steps {
    i64 u, v, q, r;
};

Steps DivSteps62(i64& zeta, u64 f, u64 g)
{
    u64 u = 1, v = 0, q = 0, r = 1;
    u64 z = (u64)zeta;
    for (int i = 0; i < 62; ++i) {
        u64 neg = (u64)((i64)z >> 63);   // delta > 0
        u64 odd = 0 - (g & 1);
        // g odd: g - f (delta > 0) or g + f, and the row alike
        g += ((f ^ neg) - neg) & odd;
        q += ((u ^ neg) - neg) & odd;
        r += ((v ^ neg) - neg) & odd;
        // delta > 0 and g odd: f takes the old g (f + (g - f))
        u64 swap = neg & odd;
        z = (z ^ swap) - 1;
        f += g & swap;
        u += q & swap;
        v += r & swap;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    zeta = (i64)z;
    return Steps{(i64)u, (i64)v, (i64)q, (i64)r};
}

// (x, y) = (u x + v y, q x + r y) / 2^62 mod m, each sum made divisible
// by a multiple of m below 2^62 m (none when it already is, as for f and g).
// For |x|, |y| < m the results lie in (-m, 2m).
void Combine(S62& x, S62& y, const Steps& t, const S62& m, u64 mInv)
{
    i128 cx = (i128)t.u * x.v[0] + (i128)t.v * y.v[0];
    i128 cy = (i128)t.q * x.v[0] + (i128)t.r * y.v[0];
    i64 mx = (i64)((0 - (u64)cx * mInv) & kMask62);
    i64 my = (i64)((0 - (u64)cy * mInv) & kMask62);
    cx += (i128)mx * m.v[0];
    cy += (i128)my * m.v[0];
    cx >>= 62;
    cy >>= 62;
    for (int i = 1; i < 5; ++i) {
        cx += (i128)t.u * x.v[i] + (i128)t.v * y.v[i] + (i128)mx * m.v[i];
        cy += (i128)t.q * x.v[i] + (i128)t.r * y.v[i] + (i128)my * m.v[i];
        x.v[i - 1] = (i64)((u64)cx & kMask62);
        y.v[i - 1] = (i64)((u64)cy & kMask62);
        cx >>= 62;
        cy >>= 62;
    }
    x.v[4] = (i64)cx;
    y.v[4] = (i64)cy;
}

}  // namespace

void InverseModOdd(Fe& r, const Fe& a, const Fe& m)
{
    // f = d a and g = e a mod m throughout; at the end g = 0, f = +-1
    S62 f = ToS62(m), g = ToS62(a), mm = f;
    S62 d = {{0, 0, 0, 0, 0}}, e = {{1, 0, 0, 0, 0}};
    u64 mInv = m.v[0];
    for (int i = 0; i < 6; ++i) mInv *= 2 - m.v[0] * mInv;
    i64 zeta = -1;   // delta = 1/2
    for (int b = 0; b < kBatches; ++b) {
        u64 fLow = (u64)f.v[0] | ((u64)f.v[1] << 62);
        u64 gLow = (u64)g.v[0] | ((u64)g.v[1] << 62);
        Steps t = DivSteps62(zeta, fLow, gLow);
        Combine(f, g, t, mm, mInv);
        // d and e stay in [0, m)
        Combine(d, e, t, mm, mInv);
        Reduce(d, mm);
        Reduce(e, mm);
    }
    // f = -1: the inverse is m - d (d = 0 only for a = 0, where f = m)
    i64 neg = f.v[4] >> 63;
    S62 n;
    for (int i = 0; i < 5; ++i) n.v[i] = mm.v[i] - d.v[i];
    Normalise(n);
    for (int i = 0; i < 5; ++i) d.v[i] ^= (d.v[i] ^ n.v[i]) & neg;
    r = FromS62(d);
    explicit_bzero(&d, sizeof(d));
    explicit_bzero(&e, sizeof(e));
    explicit_bzero(&g, sizeof(g));
    explicit_bzero(&f, sizeof(f));
}

void MontInverseModOdd(Fe& r, const Fe& a, const Mod& M)
{
    // (a R^-1)^-1 R = a^-1 R^2: the plain inverse of a times R^3, one
    // Montgomery multiplication by R^3 away
    Fe r3, inv;
    MontMul(r3, M.rr, M.rr, M);
    InverseModOdd(inv, a, M.m);
    MontMul(r, inv, r3, M);
    explicit_bzero(&inv, sizeof(inv));
}

}  // namespace smalgo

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

// The division steps are the variant whose delta starts at 1/2, kept as
// zeta = -(delta + 1/2): when delta > 0 and g is odd, (f, g) becomes
// (g, (g - f) / 2) and delta 1 - delta; else g becomes (g + f) / 2 or g / 2
// as it is odd or even, and delta 1 + delta. After n of them
// 2^n (f, g) = (u f + v g, q f + r g), and both |u| + |v| and |q| + |r| are
// at most 2^n (each step doubles a row or adds the other to it).
struct Steps {
    i64 u, v, q, r;
};

// Runs of at most kRunMax steps work on two words, one per row: the row of
// f is f~ + 2^kFieldU U + 2^kFieldV V, with U = 2^(n-i) u and V = 2^(n-i) v
// after i of the n steps, and f~ = (u f0 + v g0) / 2^i for the low n bits
// f0, g0 of f and g, an exact integer congruent to f modulo 2^(n-i); the
// row of g alike. A step then is one word operation: a swap of the rows,
// the row of g plus or minus the row of f, and a halving of the row of g,
// exact because every field of it is even (f~ and g~ are odd, U, V, Q and R
// multiples of 2^(n-i)). |f~|, |g~| < 2^n, |U| + |V| <= 2^n (2^(n+1)
// before a halving), so for n <= kRunMax, with kFieldU = kRunMax + 1 and
// kFieldV = 2 kRunMax + 3, the fields part again by rounding and no word
// leaves (-2^62, 2^62).
const int kRunMax = 19;
const int kFieldU = kRunMax + 1;
const int kFieldV = 2 * kRunMax + 3;
const int kRuns[] = {19, 19, 19, 5};   // 62 steps per batch

Steps Unpack(u64 w1, u64 w2)
{
    // f~ + 2^kFieldU U lies in (-2^(kFieldV-1), 2^(kFieldV-1)): rounding
    // both off gives V; f~ alone rounded off gives U sign-extended
    const u64 roundU = 1ull << (kFieldU - 1), roundV = 1ull << (kFieldV - 1);
    const int top = 64 - kFieldV;
    Steps s;
    s.u = (i64)((w1 + roundU) << top) >> (top + kFieldU);
    s.v = (i64)(w1 + roundU + roundV) >> kFieldV;
    s.q = (i64)((w2 + roundU) << top) >> (top + kFieldU);
    s.r = (i64)(w2 + roundU + roundV) >> kFieldV;
    return s;
}

// n steps on the rows w1 and w2 with masks only.
void RunPortable(u64& w1, u64& w2, i64& zeta, int n)
{
    u64 z = (u64)zeta;
    for (int i = 0; i < n; ++i) {
        u64 neg = (u64)((i64)z >> 63);   // delta > 0
        u64 odd = 0 - (w2 & 1);
        // g odd: g - f (delta > 0) or g + f
        w2 += ((w1 ^ neg) - neg) & odd;
        // delta > 0 and g odd: f takes the old g (f + (g - f))
        u64 swap = neg & odd;
        z = (z ^ swap) - 1;
        w1 += w2 & swap;
        w2 = (u64)((i64)w2 >> 1);
    }
    zeta = (i64)z;
}

#if defined(__x86_64__)
// The same steps with conditional moves, which compilers do not promise
// (they turn the selections into branches): the chain from one g to the
// next is an add, a cmov and a shift instead of five mask operations.
// Only the step count decides the one branch.
void RunX86(u64& w1, u64& w2, i64& zeta, int n)
{
    u64 z = (u64)zeta, count = (u64)n, sum, diff, sign, zNext;
    __asm__(
        "1:\n\t"
        "movq %[w2], %[diff]\n\t"
        "subq %[w1], %[diff]\n\t"
        "leaq (%[w2], %[w1]), %[sum]\n\t"
        "movq %[z], %[sign]\n\t"
        "shrq $63, %[sign]\n\t"            // delta > 0
        "leaq -1(%[z]), %[zNext]\n\t"     // no swap: delta + 1
        "notq %[z]\n\t"
        "decq %[z]\n\t"                    // swap: 1 - delta
        "testq %[sign], %[sign]\n\t"
        "cmovnzq %[diff], %[sum]\n\t"     // g - f or g + f
        "testq %[sign], %[w2]\n\t"        // delta > 0 and g odd
        "cmovnzq %[w2], %[w1]\n\t"
        "cmovzq %[zNext], %[z]\n\t"
        "testq $1, %[w2]\n\t"
        "cmovnzq %[sum], %[w2]\n\t"
        "sarq $1, %[w2]\n\t"
        "decq %[count]\n\t"
        "jnz 1b\n\t"
        : [w1] "+r"(w1), [w2] "+r"(w2), [z] "+r"(z), [count] "+r"(count), [sum] "=&r"(sum), [diff] "=&r"(diff),
          [sign] "=&r"(sign), [zNext] "=&r"(zNext)
        :
        : "cc");
    zeta = (i64)z;
}
#endif

// 62 steps on the low bits of f (odd) and g.
template <bool kPortable>
Steps DivSteps62(i64& zeta, u64 f, u64 g)
{
    Steps t = {1, 0, 0, 1};
    for (int n : kRuns) {
        const u64 low = (1ull << n) - 1;
        u64 w1 = (f & low) + (1ull << (n + kFieldU));
        u64 w2 = (g & low) + (1ull << (n + kFieldV));
#if defined(__x86_64__)
        if (!kPortable)
            RunX86(w1, w2, zeta, n);
        else
#endif
            RunPortable(w1, w2, zeta, n);
        Steps s = Unpack(w1, w2);
        // the low bits for the next run (those of f and g stay exact
        // modulo 2^(64 - steps so far))
        u64 nf = (u64)s.u * f + (u64)s.v * g, ng = (u64)s.q * f + (u64)s.r * g;
        f = (u64)((i64)nf >> n);
        g = (u64)((i64)ng >> n);
        t = Steps{s.u * t.u + s.v * t.q, s.u * t.v + s.v * t.r, s.q * t.u + s.r * t.q, s.q * t.v + s.r * t.r};
    }
    return t;
}

// Kept out of line by the compiler otherwise, a few per cent slower.
#define SMALGO_INV_INLINE inline __attribute__((always_inline))

// (x, y) = (u x + v y, q x + r y) / 2^62: exact for f and g; modulo m for
// d and e (kModular), each sum made divisible by adding a multiple of m
// below 2^62 m. For d, e in [-m, m] those sums lie in [-2^62 m, 2^63 m)
// (|u| + |v| <= 2^62), the results in [-m, 2m).
template <bool kModular>
SMALGO_INV_INLINE void Combine(S62& x, S62& y, const Steps& t, const S62& m, u64 mInv)
{
    i128 cx = (i128)t.u * x.v[0] + (i128)t.v * y.v[0];
    i128 cy = (i128)t.q * x.v[0] + (i128)t.r * y.v[0];
    i64 mx = 0, my = 0;
    if (kModular) {
        mx = (i64)((0 - (u64)cx * mInv) & kMask62);
        my = (i64)((0 - (u64)cy * mInv) & kMask62);
        cx += (i128)mx * m.v[0];
        cy += (i128)my * m.v[0];
    }
    cx >>= 62;
    cy >>= 62;
    for (int i = 1; i < 5; ++i) {
        cx += (i128)t.u * x.v[i] + (i128)t.v * y.v[i];
        cy += (i128)t.q * x.v[i] + (i128)t.r * y.v[i];
        if (kModular) {
            cx += (i128)mx * m.v[i];
            cy += (i128)my * m.v[i];
        }
        x.v[i - 1] = (i64)((u64)cx & kMask62);
        y.v[i - 1] = (i64)((u64)cy & kMask62);
        cx >>= 62;
        cy >>= 62;
    }
    x.v[4] = (i64)cx;
    y.v[4] = (i64)cy;
}

// For a in [-m, 2m): a, less m when not negative, in [-m, m).
SMALGO_INV_INLINE void SubUnlessNegative(S62& a, const S62& m)
{
    i64 pos = ~(a.v[4] >> 63);
    for (int i = 0; i < 5; ++i) a.v[i] -= m.v[i] & pos;
    Normalise(a);
}

template <bool kPortable>
void Inverse(Fe& r, const Fe& a, const Fe& m)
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
        Steps t = DivSteps62<kPortable>(zeta, fLow, gLow);
        Combine<false>(f, g, t, mm, mInv);
        // d and e stay in [-m, m)
        Combine<true>(d, e, t, mm, mInv);
        SubUnlessNegative(d, mm);
        SubUnlessNegative(e, mm);
    }
    // the inverse is d, or -d where f = -1, brought to [0, m) (for a = 0,
    // f = m and d is 0 or -m)
    i64 neg = f.v[4] >> 63;
    for (int i = 0; i < 5; ++i) d.v[i] = (d.v[i] ^ neg) - neg;
    Normalise(d);
    Reduce(d, mm);
    r = FromS62(d);
    explicit_bzero(&d, sizeof(d));
    explicit_bzero(&e, sizeof(e));
    explicit_bzero(&g, sizeof(g));
    explicit_bzero(&f, sizeof(f));
}

}  // namespace

void InverseModOdd(Fe& r, const Fe& a, const Fe& m)
{
    Inverse<false>(r, a, m);
}

void InverseModOddPortable(Fe& r, const Fe& a, const Fe& m)
{
    Inverse<true>(r, a, m);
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

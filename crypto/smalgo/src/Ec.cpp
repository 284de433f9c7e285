#include "Ec.h"

#include "EcField.h"
#include "EcOps.h"
#include "EcLookup.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace smalgo {

namespace {

// Runs fn with the field back-end of the curve.
template <class Fn>
void WithField(const Curve& c, Fn fn)
{
    if (c.sm2Prime) {
#if defined(__x86_64__)
        if (HasAdx()) {
            fn(Sm2FieldAdx());
            return;
        }
#endif
        fn(Sm2FastField());
    } else
        fn(GenericField{c.p});
}

Jac Infinity(const Curve& c)
{
    Jac r;
    r.X = r.Y = c.p.one;
    r.Z = Fe{{0, 0, 0, 0}};
    return r;
}

// Window i of k for w-bit windows: bits wi-1 .. wi+w-1 (bit -1 is zero).
unsigned Window(const Fe& k, int i, int w = kWindowBits)
{
    unsigned v = 0;
    for (int b = 0; b <= w; ++b) {
        int pos = w * i - 1 + b;
        if (pos >= 0 && pos < 256) v |= (unsigned)((k.v[pos / 64] >> (pos % 64)) & 1) << b;
    }
    return v;
}

// Signed digit of a w-bit window: magnitude 0..2^(w-1) and a sign bit.
void Recode(unsigned v, unsigned& mag, u64& negMask, int w = kWindowBits)
{
    unsigned sign = v >> w;
    int d = (int)((v >> 1) + (v & 1)) - (int)(sign << w);
    int m = -(int)sign;
    mag = (unsigned)((d ^ m) - m);
    negMask = 0 - (u64)sign;
}

template <class F>
SMALGO_INLINE void CondNegate(Fe& y, u64 mask, const F& f)
{
    Fe ny;
    f.Neg(ny, y);
    Select(y, ny, mask);
}

template <class F>
bool NormaliseT(Aff* out, const Jac* pts, int count, const Curve& c, const F& f);

// acc = t, or infinity for a zero digit.
SMALGO_INLINE void StartAt(Jac& acc, const Aff& t, unsigned mag, const Curve& c)
{
    acc = Infinity(c);
    u64 nonzero = ~IndexMask(mag, 0);
    Select(acc.X, t.x, nonzero);
    Select(acc.Y, t.y, nonzero);
    Select(acc.Z, c.p.one, nonzero);
}

// acc += t, acc unchanged for a zero digit (whose t is no point).
template <class F>
SMALGO_INLINE void AddUnlessZero(Jac& acc, const Aff& t, unsigned mag, const Curve& c, const F& f)
{
    Jac sum;
    AddAffineT(sum, acc, t, c, f);
    u64 skip = IndexMask(mag, 0);
    Select(sum.X, acc.X, skip);
    Select(sum.Y, acc.Y, skip);
    Select(sum.Z, acc.Z, skip);
    acc = sum;
}

// Entry mag - 1 of a row, negated for a negative digit (zeros for 0).
template <class F>
SMALGO_INLINE void SignedEntry(Aff& t, const Aff* row, int entries, unsigned mag, u64 neg, const F& f)
{
    LookupAff(t, row, entries, mag);
    CondNegate(t.y, neg, f);
}

// k * P from Jacobian multiples of P, for a P with a multiple at infinity
// (P itself, or a point of small order on another curve).
template <class F>
void ScalarMulJacT(Jac& r, const Jac* table, const Fe& k, const Curve& c, const F& f)
{
    Jac acc = Infinity(c);
    for (int i = kWindows - 1; i >= 0; --i) {
        if (i != kWindows - 1)
            for (int s = 0; s < kWindowBits; ++s) DoubleT(acc, acc, c, f);
        unsigned mag;
        u64 neg;
        Recode(Window(k, i), mag, neg);
        Jac t;
        LookupJac(t, table, kWindowEntries, mag);
        CondNegate(t.Y, neg, f);
        AddT(acc, acc, t, c, f);
    }
    r = acc;
}

// P, 2P, ..., 16P for an affine P (Z = 1), in affine form; false when one
// of them is infinity. P brought to the Z of 2P makes every further multiple
// a co-Z addition, after which Z_j = Z_(j-1) h_j: one inversion of the last Z
// gives every other by multiplications with the h_j.
template <class F>
bool AffineMultiplesT(Aff* out, const Jac& pt, const Curve& c, const F& f)
{
    Jac m[kWindowEntries];
    Fe h[kWindowEntries], z, px, py;
    DoubleT(m[1], pt, c, f);
    z = m[1].Z;
    f.Sqr(px, z);
    f.Mul(py, pt.Y, px);
    f.Mul(py, py, z);
    f.Mul(px, pt.X, px);
    for (int j = 2; j < kWindowEntries; ++j) {
        AddCoZT(m[j].X, m[j].Y, h[j], px, py, m[j - 1].X, m[j - 1].Y, f);
        f.Mul(z, z, h[j]);
    }
    if (IsZero(z)) return false;
    Fe inv, zi2, zi3;
    f.Inv(inv, z);
    for (int j = kWindowEntries - 1; j >= 1; --j) {
        f.Sqr(zi2, inv);
        f.Mul(zi3, zi2, inv);
        f.Mul(out[j].x, m[j].X, zi2);
        f.Mul(out[j].y, m[j].Y, zi3);
        if (j > 1) f.Mul(inv, inv, h[j]);
    }
    out[0] = Aff{pt.X, pt.Y};
    return true;
}

template <class F>
void JacobianMultiplesT(Jac* table, const Jac& pt, const Curve& c, const F& f)
{
    table[0] = pt;
    DoubleT(table[1], pt, c, f);
    for (int j = 2; j < kWindowEntries; ++j) AddT(table[j], table[j - 1], pt, c, f);
}

template <class F>
void ScalarMulT(Jac& r, const Jac& pt, const Fe& k, const Curve& c, const F& f)
{
    // The table depends on P alone, which is public: made affine with one
    // inversion, it makes each window's addition a mixed one. A multiple at
    // infinity (P of small order, or P itself) leaves it Jacobian.
    Aff aff[kWindowEntries];
    Jac table[kWindowEntries];
    bool jacobian = !Equal(pt.Z, c.p.one);
    if (jacobian) JacobianMultiplesT(table, pt, c, f);
    if (jacobian ? !NormaliseT(aff, table, kWindowEntries, c, f) : !AffineMultiplesT(aff, pt, c, f)) {
        if (!jacobian) JacobianMultiplesT(table, pt, c, f);
        ScalarMulJacT(r, table, k, c, f);
        return;
    }
    Jac acc;
    for (int i = kWindows - 1; i >= 0; --i) {
        unsigned mag;
        u64 neg;
        Recode(Window(k, i), mag, neg);
        Aff t;
        SignedEntry(t, aff, kWindowEntries, mag, neg, f);
        if (i == kWindows - 1) {
            StartAt(acc, t, mag, c);
            continue;
        }
        for (int s = 0; s < kWindowBits; ++s) DoubleT(acc, acc, c, f);
        AddUnlessZero(acc, t, mag, c, f);
    }
    // cppcheck-suppress uninitvar ; the first window (the loop's first pass) sets acc
    r = acc;
}

// k * P from a comb table of P: (j+1) * 2^(w i) * P at [entries i + j],
// one mixed addition per window and no doubling; every row is read whole.
template <class F>
void ScalarMulCombT(Jac& r, const Fe& k, const Aff* table, int bits, int windows, const Curve& c, const F& f)
{
    const int entries = 1 << (bits - 1);
    Jac acc;
    for (int i = 0; i < windows; ++i) {
        unsigned mag;
        u64 neg;
        Recode(Window(k, i, bits), mag, neg, bits);
        Aff t;
        SignedEntry(t, table + i * entries, entries, mag, neg, f);
        // the first entry is the sum so far
        if (i == 0)
            StartAt(acc, t, mag, c);
        else
            AddUnlessZero(acc, t, mag, c, f);
    }
    // cppcheck-suppress uninitvar ; the first window (the loop's first pass) sets acc
    r = acc;
}

// k_j * P for count scalars at once from a comb table of P, in Montgomery
// affine form: each window's additions are affine ones over one shared
// inversion (the lanes' x-differences multiplied together), about half the
// field work of a mixed addition once the lanes are many. A lane at
// infinity or with a zero digit puts 1 in the product and keeps its point;
// every entry of every row is read whatever the digits. False when an
// addition met its own point or its negative (no uniform scalar does), or a
// result is infinity; acc is then no result.
template <class F>
bool CombAffineBatchT(Aff* acc, const Fe* k, int count, const Aff* table, int bits, int windows, const Curve& c,
                      const F& f)
{
    const int entries = 1 << (bits - 1);
    Aff t[kAffineLanes];
    Fe h[kAffineLanes], prefix[kAffineLanes];
    // set by the first window; zero here so no lane is read unset
    u64 inf[kAffineLanes] = {}, adds[kAffineLanes] = {};
    u64 met = 0;
    for (int i = 0; i < windows; ++i) {
        const Aff* row = table + i * entries;
        Fe run = c.p.one;
        for (int j = 0; j < count; ++j) {
            unsigned mag;
            u64 neg;
            Recode(Window(k[j], i, bits), mag, neg, bits);
            SignedEntry(t[j], row, entries, mag, neg, f);
            u64 nonzero = ~IndexMask(mag, 0);
            if (i == 0) {
                acc[j] = t[j];
                inf[j] = ~nonzero;
                continue;
            }
            adds[j] = nonzero & ~inf[j];
            f.Sub(h[j], t[j].x, acc[j].x);
            met |= adds[j] & ZeroMask(h[j]);
            Select(h[j], c.p.one, ~adds[j]);
            f.Mul(run, run, h[j]);
            prefix[j] = run;
            // a lane still at infinity starts at a non-zero digit's entry
            u64 start = nonzero & inf[j];
            Select(acc[j].x, t[j].x, start);
            Select(acc[j].y, t[j].y, start);
            inf[j] &= ~nonzero;
        }
        if (i == 0) continue;
        if (met != 0) return false;
        Fe inv;
        f.Inv(inv, run);
        for (int j = count - 1; j >= 0; --j) {
            Fe hInv, lambda, x3, y3;
            if (j > 0) {
                f.Mul(hInv, inv, prefix[j - 1]);
                f.Mul(inv, inv, h[j]);
            } else {
                hInv = inv;
            }
            f.Sub(lambda, t[j].y, acc[j].y);
            f.Mul(lambda, lambda, hInv);
            f.Sqr(x3, lambda);
            f.Sub(x3, x3, acc[j].x);
            f.Sub(x3, x3, t[j].x);
            f.Sub(y3, acc[j].x, x3);
            f.Mul(y3, y3, lambda);
            f.Sub(y3, y3, acc[j].y);
            Select(acc[j].x, x3, adds[j]);
            Select(acc[j].y, y3, adds[j]);
        }
    }
    u64 anyInf = 0;
    for (int j = 0; j < count; ++j) anyInf |= inf[j];
    return anyInf == 0;
}

// The same for a public k: only the entries of non-zero digits are touched.
template <class F>
void AddCombPublicT(Jac& acc, const Fe& k, const Aff* table, int bits, int windows, const Curve& c, const F& f)
{
    const int entries = 1 << (bits - 1);
    for (int i = 0; i < windows; ++i) {
        unsigned mag;
        u64 neg;
        Recode(Window(k, i, bits), mag, neg, bits);
        if (mag == 0) continue;
        Aff t = table[i * entries + mag - 1];
        if (neg != 0) f.Neg(t.y, t.y);
        AddAffineT(acc, acc, t, c, f);
    }
}

// Rows of a comb table from P (Jacobian), made affine with one inversion.
template <class F>
void BuildCombT(Aff* table, const Jac& p, int bits, int windows, const Curve& c, const F& f)
{
    const int entries = 1 << (bits - 1);
    const int count = windows * entries;
    std::vector<Jac> pts(count);
    Jac base = p;
    for (int i = 0; i < windows; ++i) {
        pts[i * entries] = base;
        for (int j = 1; j < entries; ++j) AddT(pts[i * entries + j], pts[i * entries + j - 1], base, c, f);
        for (int s = 0; s < bits; ++s) DoubleT(base, base, c, f);
    }
    NormaliseT(table, pts.data(), count, c, f);
}

inline unsigned Bits(const Fe& k, int pos, int count)
{
    if (pos >= 256) return 0;
    int limb = pos / 64, shift = pos % 64;
    u64 v = k.v[limb] >> shift;
    if (shift + count > 64 && limb < 3) v |= k.v[limb + 1] << (64 - shift);
    return (unsigned)(v & ((1u << count) - 1));
}

// Width-w NAF of k: digits odd and below 2^(w-1) in size, or zero, at
// least w - 1 zeros between two; returns the number of digits.
int Wnaf(signed char* out, const Fe& k, int w)
{
    const int bits = 257;
    memset(out, 0, bits);
    int carry = 0, len = 0;
    for (int pos = 0; pos < bits;) {
        if ((int)Bits(k, pos, 1) == carry) {
            ++pos;
            continue;
        }
        int word = (int)Bits(k, pos, w) + carry;
        carry = (word >> (w - 1)) & 1;
        word -= carry << w;
        out[pos] = (signed char)word;
        len = pos + 1;
        pos += w;
    }
    return len;
}

template <class F>
void AddDigit(Jac& acc, int d, const Jac* table, const Curve& c, const F& f)
{
    Jac t = table[(d < 0 ? -d : d) >> 1];
    if (d < 0) f.Neg(t.Y, t.Y);
    AddT(acc, acc, t, c, f);
}

template <class F>
void DoubleScalarMulPublicT(Jac& r, const Fe& s, const Jac& q, const Fe& t, const Curve& c, const F& f)
{
    const int qWidth = 5;
    Jac qTable[1 << (qWidth - 2)], q2;
    qTable[0] = q;
    DoubleT(q2, q, c, f);
    for (int j = 1; j < (1 << (qWidth - 2)); ++j) AddT(qTable[j], qTable[j - 1], q2, c, f);
    // without the fixed table, G gets the same treatment as Q
    Jac gTable[1 << (qWidth - 2)];
    if (c.oddTable == nullptr) {
        Jac g = {c.gx, c.gy, c.p.one}, g2;
        gTable[0] = g;
        DoubleT(g2, g, c, f);
        for (int j = 1; j < (1 << (qWidth - 2)); ++j) AddT(gTable[j], gTable[j - 1], g2, c, f);
    }
    signed char sNaf[260] = {0}, tNaf[260] = {0};
    int sLen = Wnaf(sNaf, s, c.oddTable ? kOddWidth : qWidth);
    int tLen = Wnaf(tNaf, t, qWidth);
    Jac acc = Infinity(c);
    bool started = false;
    for (int i = (sLen > tLen ? sLen : tLen) - 1; i >= 0; --i) {
        if (started) DoubleT(acc, acc, c, f);
        if (tNaf[i] != 0) {
            AddDigit(acc, tNaf[i], qTable, c, f);
            started = true;
        }
        int d = sNaf[i];
        if (d == 0) continue;
        started = true;
        if (c.oddTable == nullptr) {
            AddDigit(acc, d, gTable, c, f);
            continue;
        }
        Aff g = c.oddTable[(d < 0 ? -d : d) >> 1];
        if (d < 0) f.Neg(g.y, g.y);
        AddAffineT(acc, acc, g, c, f);
    }
    r = acc;
}

// Montgomery-form affine coordinates of count points with one inversion.
template <class F>
bool NormaliseT(Aff* out, const Jac* pts, int count, const Curve& c, const F& f)
{
    Fe small[kWindowEntries];
    std::vector<Fe> large;
    Fe* prefix = small;
    if (count > kWindowEntries) {
        large.resize(count);
        prefix = large.data();
    }
    u64 anyInf = 0;
    Fe acc = c.p.one;
    for (int i = 0; i < count; ++i) {
        anyInf |= ZeroMask(pts[i].Z);
        f.Mul(acc, acc, pts[i].Z);
        prefix[i] = acc;
    }
    if (anyInf != 0) return false;
    Fe inv;
    f.Inv(inv, acc);
    for (int i = count - 1; i >= 0; --i) {
        Fe zi, zi2, zi3;
        if (i > 0) {
            f.Mul(zi, inv, prefix[i - 1]);
            f.Mul(inv, inv, pts[i].Z);
        } else {
            zi = inv;
        }
        f.Sqr(zi2, zi);
        f.Mul(zi3, zi2, zi);
        f.Mul(out[i].x, pts[i].X, zi2);
        f.Mul(out[i].y, pts[i].Y, zi3);
    }
    return true;
}

}  // namespace

void PointDouble(Jac& r, const Jac& a, const Curve& c)
{
    WithField(c, [&](const auto& f) { DoubleT(r, a, c, f); });
}

void PointAdd(Jac& r, const Jac& a, const Jac& b, const Curve& c)
{
    WithField(c, [&](const auto& f) { AddT(r, a, b, c, f); });
}

void PointAddAffine(Jac& r, const Jac& a, const Aff& b, const Curve& c)
{
    WithField(c, [&](const auto& f) { AddAffineT(r, a, b, c, f); });
}

bool ToAffineBatch(Aff* out, const Jac* pts, int count, const Curve& c)
{
    bool ok = false;
    WithField(c, [&](const auto& f) { ok = NormaliseT(out, pts, count, c, f); });
    if (!ok) return false;
    for (int i = 0; i < count; ++i) {
        FromMont(out[i].x, out[i].x, c.p);
        FromMont(out[i].y, out[i].y, c.p);
    }
    return true;
}

bool ToAffine(Fe& x, Fe& y, const Jac& pt, const Curve& c)
{
    Aff a;
    if (!ToAffineBatch(&a, &pt, 1, c)) {
        x = y = Fe{{0, 0, 0, 0}};
        return false;
    }
    x = a.x;
    y = a.y;
    return true;
}

void FromAffine(Jac& r, const Fe& x, const Fe& y, const Curve& c)
{
    ToMont(r.X, x, c.p);
    ToMont(r.Y, y, c.p);
    r.Z = c.p.one;
}

bool OnCurve(const Fe& x, const Fe& y, const Curve& c)
{
    const Mod& M = c.p;
    if (!LessThan(x, M.m) || !LessThan(y, M.m)) return false;
    Fe xm, ym, lhs, rhs;
    ToMont(xm, x, M);
    ToMont(ym, y, M);
    MontSqr(lhs, ym, M);
    MontSqr(rhs, xm, M);
    ModAdd(rhs, rhs, c.a, M);
    MontMul(rhs, rhs, xm, M);
    ModAdd(rhs, rhs, c.b, M);
    return Equal(lhs, rhs);
}

void ScalarMul(Jac& r, const Jac& pt, const Fe& k, const Curve& c)
{
    WithField(c, [&](const auto& f) { ScalarMulT(r, pt, k, c, f); });
}

namespace {

// A multiplication through the base table reads every entry of every window
// (constant time): 151 KB that a process brings in from cold pages and
// memory on its first uses, which costs more than several multiplications
// without the table save. A short-lived process multiplies G once or twice
// (one handshake, one signature): its first few multiplications go without
// the table, the rest of a busy process's through it.
const int kColdBaseUses = 4;
std::atomic<int> g_baseUses{0};

bool BaseTablePays()
{
    if (g_baseUses.load(std::memory_order_relaxed) >= kColdBaseUses) return true;
    g_baseUses.fetch_add(1, std::memory_order_relaxed);
    return false;
}

}  // namespace

void ScalarMulBase(Jac& r, const Fe& k, const Curve& c)
{
    if (c.baseTable == nullptr || !BaseTablePays()) {
        Jac g;
        g.X = c.gx;
        g.Y = c.gy;
        g.Z = c.p.one;
        ScalarMul(r, g, k, c);
        return;
    }
    WithField(c, [&](const auto& f) { ScalarMulCombT(r, k, c.baseTable, kBaseBits, kBaseWindows, c, f); });
}

bool ScalarMulBaseBatch(Aff* out, const Fe* k, int count, const Curve& c)
{
    bool ok = false;
    if (c.baseTable != nullptr && count >= kAffineMinLanes && count <= kAffineLanes) {
        WithField(c, [&](const auto& f) {
            ok = CombAffineBatchT(out, k, count, c.baseTable, kBaseBits, kBaseWindows, c, f);
        });
        for (int j = 0; ok && j < count; ++j) {
            FromMont(out[j].x, out[j].x, c.p);
            FromMont(out[j].y, out[j].y, c.p);
        }
    }
    if (ok) return true;
    // few lanes, no table, or an addition of a point to itself: one
    // multiple at a time and one inversion for all of them
    std::vector<Jac> pts((size_t)count);
    for (int j = 0; j < count; ++j) ScalarMulBase(pts[(size_t)j], k[j], c);
    ok = ToAffineBatch(out, pts.data(), count, c);
    explicit_bzero(pts.data(), sizeof(Jac) * pts.size());
    return ok;
}

void ScalarMulKey(Jac& r, const Fe& k, const Aff* keyTable, const Curve& c)
{
    WithField(c, [&](const auto& f) { ScalarMulCombT(r, k, keyTable, kKeyBits, kKeyWindows, c, f); });
}

void DoubleScalarMulKeyPublic(Jac& r, const Fe& s, const Fe& t, const Aff* keyTable, const Curve& c)
{
    r = Infinity(c);
    WithField(c, [&](const auto& f) {
        AddCombPublicT(r, s, c.baseTable, kBaseBits, kBaseWindows, c, f);
        AddCombPublicT(r, t, keyTable, kKeyBits, kKeyWindows, c, f);
    });
}

bool AffineXIs(const Jac& pt, const Fe& x, const Curve& c)
{
    if (IsZero(pt.Z) || !LessThan(x, c.p.m)) return false;
    Fe xm, zz;
    ToMont(xm, x, c.p);
    WithField(c, [&](const auto& f) {
        f.Sqr(zz, pt.Z);
        f.Mul(xm, xm, zz);
    });
    return Equal(xm, pt.X);
}

void DoubleScalarMulPublic(Jac& r, const Fe& s, const Jac& q, const Fe& t, const Curve& c)
{
    WithField(c, [&](const auto& f) { DoubleScalarMulPublicT(r, s, q, t, c, f); });
}

void BuildBaseTable(Aff* table, const Curve& c)
{
    Jac g = {c.gx, c.gy, c.p.one};
    WithField(c, [&](const auto& f) { BuildCombT(table, g, kBaseBits, kBaseWindows, c, f); });
}

void BuildKeyTable(Aff* table, const Jac& p, const Curve& c)
{
    WithField(c, [&](const auto& f) { BuildCombT(table, p, kKeyBits, kKeyWindows, c, f); });
}

void BuildOddTable(Aff* table, const Curve& c)
{
    std::vector<Jac> pts(kOddEntries);
    Jac g = {c.gx, c.gy, c.p.one}, g2;
    PointDouble(g2, g, c);
    pts[0] = g;
    for (int j = 1; j < kOddEntries; ++j) PointAdd(pts[j], pts[j - 1], g2, c);
    WithField(c, [&](const auto& f) { NormaliseT(table, pts.data(), kOddEntries, c, f); });
}

}  // namespace smalgo

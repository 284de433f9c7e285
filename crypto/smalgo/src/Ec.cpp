#include "Ec.h"

#include <vector>

namespace smalgo {

void PointDouble(Jac& r, const Jac& a, const Curve& c)
{
    const Mod& M = c.p;
    Fe xx, yy, yyyy, zz, s, m, t, x3, y3, z3;
    MontSqr(yy, a.Y, M);
    MontSqr(zz, a.Z, M);
    if (c.aIsMinus3) {
        Fe u, v;
        ModSub(u, a.X, zz, M);
        ModAdd(v, a.X, zz, M);
        MontMul(t, u, v, M);
        ModAdd(m, t, t, M);
        ModAdd(m, m, t, M);
    } else {
        MontSqr(xx, a.X, M);
        ModAdd(m, xx, xx, M);
        ModAdd(m, m, xx, M);
        MontSqr(t, zz, M);
        MontMul(t, t, c.a, M);
        ModAdd(m, m, t, M);
    }
    // Z3 = 2YZ
    MontMul(z3, a.Y, a.Z, M);
    ModAdd(z3, z3, z3, M);
    // S = 4XY^2
    MontMul(s, a.X, yy, M);
    ModAdd(s, s, s, M);
    ModAdd(s, s, s, M);
    // X3 = M^2 - 2S
    MontSqr(x3, m, M);
    ModSub(x3, x3, s, M);
    ModSub(x3, x3, s, M);
    // Y3 = M(S - X3) - 8Y^4
    MontSqr(yyyy, yy, M);
    ModAdd(yyyy, yyyy, yyyy, M);
    ModAdd(yyyy, yyyy, yyyy, M);
    ModAdd(yyyy, yyyy, yyyy, M);
    ModSub(t, s, x3, M);
    MontMul(y3, m, t, M);
    ModSub(y3, y3, yyyy, M);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
}

namespace {

// The end of an addition with H = U2 - U1 and R = S2 - S1:
// X3 = R^2 - H^3 - 2 U1 H^2, Y3 = R (U1 H^2 - X3) - S1 H^3.
void AddTail(Fe& x3, Fe& y3, const Fe& h, const Fe& rr, const Fe& u1, const Fe& s1, const Mod& M)
{
    Fe hh, hhh, v, t;
    MontSqr(hh, h, M);
    MontMul(hhh, hh, h, M);
    MontMul(v, u1, hh, M);
    MontSqr(x3, rr, M);
    ModSub(x3, x3, hhh, M);
    ModSub(x3, x3, v, M);
    ModSub(x3, x3, v, M);
    ModSub(t, v, x3, M);
    MontMul(y3, rr, t, M);
    MontMul(t, s1, hhh, M);
    ModSub(y3, y3, t, M);
}

}  // namespace

void PointAdd(Jac& r, const Jac& a, const Jac& b, const Curve& c)
{
    const Mod& M = c.p;
    u64 aInf = ZeroMask(a.Z), bInf = ZeroMask(b.Z);
    Fe z1z1, z2z2, u1, u2, s1, s2, h, rr, x3, y3, z3;
    MontSqr(z1z1, a.Z, M);
    MontSqr(z2z2, b.Z, M);
    MontMul(u1, a.X, z2z2, M);
    MontMul(u2, b.X, z1z1, M);
    MontMul(s1, a.Y, b.Z, M);
    MontMul(s1, s1, z2z2, M);
    MontMul(s2, b.Y, a.Z, M);
    MontMul(s2, s2, z1z1, M);
    ModSub(h, u2, u1, M);
    ModSub(rr, s2, s1, M);
    if ((~aInf & ~bInf & ZeroMask(h) & ZeroMask(rr)) != 0) {
        // the same point: only reached for equal inputs, never by a secret ladder step
        PointDouble(r, a, c);
        return;
    }
    AddTail(x3, y3, h, rr, u1, s1, M);
    MontMul(z3, a.Z, b.Z, M);
    MontMul(z3, z3, h, M);
    Jac out = {x3, y3, z3};
    Select(out.X, b.X, aInf);
    Select(out.Y, b.Y, aInf);
    Select(out.Z, b.Z, aInf);
    Select(out.X, a.X, bInf);
    Select(out.Y, a.Y, bInf);
    Select(out.Z, a.Z, bInf);
    r = out;
}

void PointAddAffine(Jac& r, const Jac& a, const Aff& b, const Curve& c)
{
    const Mod& M = c.p;
    u64 aInf = ZeroMask(a.Z);
    Fe z1z1, u2, s2, h, rr, x3, y3, z3;
    MontSqr(z1z1, a.Z, M);
    MontMul(u2, b.x, z1z1, M);
    MontMul(s2, b.y, a.Z, M);
    MontMul(s2, s2, z1z1, M);
    ModSub(h, u2, a.X, M);
    ModSub(rr, s2, a.Y, M);
    if ((~aInf & ZeroMask(h) & ZeroMask(rr)) != 0) {
        PointDouble(r, a, c);
        return;
    }
    AddTail(x3, y3, h, rr, a.X, a.Y, M);
    MontMul(z3, a.Z, h, M);
    Jac out = {x3, y3, z3};
    Select(out.X, b.x, aInf);
    Select(out.Y, b.y, aInf);
    Select(out.Z, M.one, aInf);
    r = out;
}

bool ToAffine(Fe& x, Fe& y, const Jac& pt, const Curve& c)
{
    const Mod& M = c.p;
    if (IsZero(pt.Z)) {
        x = y = Fe{{0, 0, 0, 0}};
        return false;
    }
    Fe zi, zi2, zi3, xm, ym;
    MontInv(zi, pt.Z, M);
    MontSqr(zi2, zi, M);
    MontMul(zi3, zi2, zi, M);
    MontMul(xm, pt.X, zi2, M);
    MontMul(ym, pt.Y, zi3, M);
    FromMont(x, xm, M);
    FromMont(y, ym, M);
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

namespace {

// Window i of k: bits 5i-1 .. 5i+4 (bit -1 is zero).
unsigned Window(const Fe& k, int i)
{
    unsigned v = 0;
    for (int b = 0; b < 6; ++b) {
        int pos = kWindowBits * i - 1 + b;
        if (pos >= 0 && pos < 256) v |= (unsigned)((k.v[pos / 64] >> (pos % 64)) & 1) << b;
    }
    return v;
}

// Signed digit of a window: magnitude 0..16 and a sign bit.
void Recode(unsigned v, unsigned& mag, u64& negMask)
{
    unsigned sign = v >> 5;
    int d = (int)((v >> 1) + (v & 1)) - (int)(sign << 5);
    int m = -(int)sign;
    mag = (unsigned)((d ^ m) - m);
    negMask = 0 - (u64)sign;
}

inline u64 IndexMask(unsigned a, unsigned b)
{
    u64 x = (u64)(a ^ b);
    return ((x | (0 - x)) >> 63) - 1;
}

void CondNegate(Fe& y, u64 mask, const Mod& M)
{
    Fe ny;
    ModNeg(ny, y, M);
    Select(y, ny, mask);
}

}  // namespace

void ScalarMul(Jac& r, const Jac& pt, const Fe& k, const Curve& c)
{
    Jac table[kWindowEntries];
    table[0] = pt;
    PointDouble(table[1], pt, c);
    for (int j = 2; j < kWindowEntries; ++j) PointAdd(table[j], table[j - 1], pt, c);

    Jac acc;
    acc.X = acc.Y = c.p.one;
    acc.Z = Fe{{0, 0, 0, 0}};
    for (int i = kWindows - 1; i >= 0; --i) {
        if (i != kWindows - 1)
            for (int s = 0; s < kWindowBits; ++s) PointDouble(acc, acc, c);
        unsigned mag;
        u64 neg;
        Recode(Window(k, i), mag, neg);
        Jac t;
        t.X = t.Y = t.Z = Fe{{0, 0, 0, 0}};
        for (int j = 0; j < kWindowEntries; ++j) {
            u64 m = IndexMask((unsigned)j + 1, mag);
            Select(t.X, table[j].X, m);
            Select(t.Y, table[j].Y, m);
            Select(t.Z, table[j].Z, m);
        }
        CondNegate(t.Y, neg, c.p);
        PointAdd(acc, acc, t, c);
    }
    r = acc;
}

void ScalarMulBase(Jac& r, const Fe& k, const Curve& c)
{
    if (c.baseTable == nullptr) {
        Jac g;
        g.X = c.gx;
        g.Y = c.gy;
        g.Z = c.p.one;
        ScalarMul(r, g, k, c);
        return;
    }
    Jac acc;
    acc.X = acc.Y = c.p.one;
    acc.Z = Fe{{0, 0, 0, 0}};
    for (int i = 0; i < kWindows; ++i) {
        unsigned mag;
        u64 neg;
        Recode(Window(k, i), mag, neg);
        const Aff* row = c.baseTable + i * kWindowEntries;
        Aff t;
        t.x = t.y = Fe{{0, 0, 0, 0}};
        for (int j = 0; j < kWindowEntries; ++j) {
            u64 m = IndexMask((unsigned)j + 1, mag);
            Select(t.x, row[j].x, m);
            Select(t.y, row[j].y, m);
        }
        CondNegate(t.y, neg, c.p);
        Jac sum;
        PointAddAffine(sum, acc, t, c);
        u64 skip = IndexMask(mag, 0);
        Select(sum.X, acc.X, skip);
        Select(sum.Y, acc.Y, skip);
        Select(sum.Z, acc.Z, skip);
        acc = sum;
    }
    r = acc;
}

void BuildBaseTable(Aff* table, const Curve& c)
{
    const Mod& M = c.p;
    const int count = kWindows * kWindowEntries;
    std::vector<Jac> pts(count);
    Jac base;
    base.X = c.gx;
    base.Y = c.gy;
    base.Z = M.one;
    for (int i = 0; i < kWindows; ++i) {
        pts[i * kWindowEntries] = base;
        for (int j = 1; j < kWindowEntries; ++j)
            PointAdd(pts[i * kWindowEntries + j], pts[i * kWindowEntries + j - 1], base, c);
        for (int s = 0; s < kWindowBits; ++s) PointDouble(base, base, c);
    }
    // one inversion for all: prefix products of Z
    std::vector<Fe> prefix(count);
    prefix[0] = pts[0].Z;
    for (int i = 1; i < count; ++i) MontMul(prefix[i], prefix[i - 1], pts[i].Z, M);
    Fe inv;
    MontInv(inv, prefix[count - 1], M);
    for (int i = count - 1; i >= 0; --i) {
        Fe zi, zi2, zi3;
        if (i > 0) {
            MontMul(zi, inv, prefix[i - 1], M);
            MontMul(inv, inv, pts[i].Z, M);
        } else {
            zi = inv;
        }
        MontSqr(zi2, zi, M);
        MontMul(zi3, zi2, zi, M);
        MontMul(table[i].x, pts[i].X, zi2, M);
        MontMul(table[i].y, pts[i].Y, zi3, M);
    }
}

}  // namespace smalgo

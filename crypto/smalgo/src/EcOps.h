// Point formulas in Jacobian coordinates over either field back-end (F).
// Additions of equal points fall back to doubling; that branch depends only
// on the inputs being equal, which no secret-scalar ladder step produces.
#ifndef SMALGO_ECOPS_H
#define SMALGO_ECOPS_H

#include "Ec.h"

namespace smalgo {

// a = -3: M = 3 (X - Z^2)(X + Z^2), with the doublings and the halving
// chosen to need few field additions.
template <class F>
void DoubleMinus3T(Jac& r, const Jac& a, const F& f)
{
    Fe s, zz, m, t, x3, y3, z3;
    f.Add(s, a.Y, a.Y);
    f.Sqr(zz, a.Z);
    f.Sqr(s, s);             // 4Y^2
    f.Mul(z3, a.Z, a.Y);
    f.Add(z3, z3, z3);       // Z3 = 2YZ
    f.Add(m, a.X, zz);
    f.Sub(zz, a.X, zz);
    f.Sqr(t, s);
    f.Half(y3, t);           // 8Y^4
    f.Mul(m, m, zz);
    f.Triple(m, m);          // M
    f.Mul(s, s, a.X);        // S = 4XY^2
    f.Add(t, s, s);
    f.Sqr(x3, m);
    f.Sub(x3, x3, t);        // X3 = M^2 - 2S
    f.Sub(s, s, x3);
    f.Mul(s, s, m);
    f.Sub(y3, s, y3);        // Y3 = M(S - X3) - 8Y^4
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
}

template <class F>
void DoubleT(Jac& r, const Jac& a, const Curve& c, const F& f)
{
    if (c.aIsMinus3) {
        DoubleMinus3T(r, a, f);
        return;
    }
    Fe xx, yy, zz, s, m, t, x3, y3, z3;
    f.Sqr(yy, a.Y);
    f.Sqr(zz, a.Z);
    // M = 3X^2 + aZ^4
    f.Sqr(xx, a.X);
    f.Add(m, xx, xx);
    f.Add(m, m, xx);
    f.Sqr(t, zz);
    f.Mul(t, t, c.a);
    f.Add(m, m, t);
    // Z3 = 2YZ
    f.Mul(z3, a.Y, a.Z);
    f.Add(z3, z3, z3);
    // S = 4XY^2
    f.Mul(s, a.X, yy);
    f.Add(s, s, s);
    f.Add(s, s, s);
    // X3 = M^2 - 2S
    f.Sqr(x3, m);
    f.Sub(x3, x3, s);
    f.Sub(x3, x3, s);
    // Y3 = M(S - X3) - 8Y^4
    f.Sqr(yy, yy);
    f.Add(yy, yy, yy);
    f.Add(yy, yy, yy);
    f.Add(yy, yy, yy);
    f.Sub(t, s, x3);
    f.Mul(y3, m, t);
    f.Sub(y3, y3, yy);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
}

// The end of an addition with H = U2 - U1 and R = S2 - S1:
// X3 = R^2 - H^3 - 2 U1 H^2, Y3 = R (U1 H^2 - X3) - S1 H^3.
template <class F>
SMALGO_INLINE void AddTailT(Fe& x3, Fe& y3, const Fe& h, const Fe& rr, const Fe& u1, const Fe& s1, const F& f)
{
    Fe hh, hhh, v, t;
    f.Sqr(hh, h);
    f.Mul(hhh, hh, h);
    f.Mul(v, u1, hh);
    f.Sqr(x3, rr);
    f.Sub(x3, x3, hhh);
    f.Sub(x3, x3, v);
    f.Sub(x3, x3, v);
    f.Sub(t, v, x3);
    f.Mul(y3, rr, t);
    f.Mul(t, s1, hhh);
    f.Sub(y3, y3, t);
}

template <class F>
void AddT(Jac& r, const Jac& a, const Jac& b, const Curve& c, const F& f)
{
    u64 aInf = ZeroMask(a.Z), bInf = ZeroMask(b.Z);
    Fe z1z1, z2z2, u1, u2, s1, s2, h, rr, x3, y3, z3;
    f.Sqr(z1z1, a.Z);
    f.Sqr(z2z2, b.Z);
    f.Mul(u1, a.X, z2z2);
    f.Mul(u2, b.X, z1z1);
    f.Mul(s1, a.Y, b.Z);
    f.Mul(s1, s1, z2z2);
    f.Mul(s2, b.Y, a.Z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, u1);
    f.Sub(rr, s2, s1);
    if ((~aInf & ~bInf & ZeroMask(h) & ZeroMask(rr)) != 0) {
        DoubleT(r, a, c, f);
        return;
    }
    AddTailT(x3, y3, h, rr, u1, s1, f);
    f.Mul(z3, a.Z, b.Z);
    f.Mul(z3, z3, h);
    Jac out = {x3, y3, z3};
    Select(out.X, b.X, aInf);
    Select(out.Y, b.Y, aInf);
    Select(out.Z, b.Z, aInf);
    Select(out.X, a.X, bInf);
    Select(out.Y, a.Y, bInf);
    Select(out.Z, a.Z, bInf);
    r = out;
}

template <class F>
void AddAffineT(Jac& r, const Jac& a, const Aff& b, const Curve& c, const F& f)
{
    u64 aInf = ZeroMask(a.Z);
    Fe z1z1, u2, s2, h, rr, x3, y3, z3;
    f.Sqr(z1z1, a.Z);
    f.Mul(u2, b.x, z1z1);
    f.Mul(s2, b.y, a.Z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, a.X);
    f.Sub(rr, s2, a.Y);
    if ((~aInf & ZeroMask(h) & ZeroMask(rr)) != 0) {
        DoubleT(r, a, c, f);
        return;
    }
    AddTailT(x3, y3, h, rr, a.X, a.Y, f);
    f.Mul(z3, a.Z, h);
    Jac out = {x3, y3, z3};
    Select(out.X, b.x, aInf);
    Select(out.Y, b.y, aInf);
    Select(out.Z, c.p.one, aInf);
    r = out;
}

// R + P for R and P of one Z (co-Z addition): the sum's X and Y over
// Z h with h = X_R - X_P, and P rewritten over that Z too. No case of
// R = +-P: h is zero there, which the caller checks.
template <class F>
void AddCoZT(Fe& x3, Fe& y3, Fe& h, Fe& px, Fe& py, const Fe& rx, const Fe& ry, const F& f)
{
    Fe hh, b, cc, rr, e;
    f.Sub(h, rx, px);
    f.Sqr(hh, h);
    f.Mul(b, px, hh);        // X_P h^2
    f.Mul(cc, rx, hh);       // X_R h^2
    f.Sub(rr, ry, py);
    f.Sub(e, cc, b);
    f.Mul(e, py, e);         // Y_P h^3
    f.Sqr(x3, rr);
    f.Sub(x3, x3, b);
    f.Sub(x3, x3, cc);       // X3 = rr^2 - X_P h^2 - X_R h^2
    f.Sub(y3, b, x3);
    f.Mul(y3, rr, y3);
    f.Sub(y3, y3, e);        // Y3 = rr (X_P h^2 - X3) - Y_P h^3
    px = b;
    py = e;
}

}  // namespace smalgo

#endif

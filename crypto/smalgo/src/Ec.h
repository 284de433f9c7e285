// Points of a short Weierstrass curve over GF(p) in Jacobian coordinates,
// field elements in Montgomery form. Z = 0 is the point at infinity.
#ifndef SMALGO_EC_H
#define SMALGO_EC_H

#include "Fp256.h"

namespace smalgo {

struct Jac {
    Fe X, Y, Z;
};

struct Aff {
    Fe x, y;
};

// Signed 5-bit windows: 52 of them cover a 256-bit scalar.
const int kWindowBits = 5;
const int kWindows = 52;
const int kWindowEntries = 16;

// The fixed-base table: signed 7-bit windows, 37 of them, 64 multiples each.
const int kBaseBits = 7;
const int kBaseWindows = 37;
const int kBaseEntries = 64;

// Comb tables of a public key kept for repeated use: signed 5-bit
// windows, 52 of them, 16 multiples each.
const int kKeyBits = 5;
const int kKeyWindows = 52;
const int kKeyEntries = 16;

// Odd multiples 1G, 3G, ..., (2 kOddEntries - 1) G for public-scalar work.
const int kOddWidth = 8;
const int kOddEntries = 1 << (kOddWidth - 2);

struct Curve {
    Mod p, n;
    Fe a, b, gx, gy;        // Montgomery form modulo p
    bool aIsMinus3;
    bool sm2Prime;          // p is the SM2 prime: its own field arithmetic
    const Aff* baseTable;   // (j+1) * 2^(7i) * G at [64i + j], or null
    const Aff* oddTable;    // kOddEntries odd multiples of G, or null
};

void PointDouble(Jac& r, const Jac& a, const Curve& c);
void PointAdd(Jac& r, const Jac& a, const Jac& b, const Curve& c);
void PointAddAffine(Jac& r, const Jac& a, const Aff& b, const Curve& c);

// Plain affine coordinates; false (and zeros) for the point at infinity.
bool ToAffine(Fe& x, Fe& y, const Jac& pt, const Curve& c);

// y^2 = x^3 + ax + b for plain coordinates below p.
bool OnCurve(const Fe& x, const Fe& y, const Curve& c);

// Jacobian point of plain affine coordinates.
void FromAffine(Jac& r, const Fe& x, const Fe& y, const Curve& c);

// k * P and k * G for any 256-bit k, in time independent of k.
void ScalarMul(Jac& r, const Jac& pt, const Fe& k, const Curve& c);
// ScalarMulBase goes through the base table once a process has made a few
// multiples (the first ones would pay for bringing it in).
void ScalarMulBase(Jac& r, const Fe& k, const Curve& c);

// s * G + t * Q in time that depends on s, t and Q: public values only.
void DoubleScalarMulPublic(Jac& r, const Fe& s, const Jac& q, const Fe& t, const Curve& c);

// Many multiples of G at once: from kAffineMinLanes scalars on, the base
// table's additions are affine ones sharing one inversion per window.
const int kAffineMinLanes = 8;
const int kAffineLanes = 128;

// k_j * G for count scalars in plain affine coordinates, in time independent
// of the k_j; false when one of them is the point at infinity.
bool ScalarMulBaseBatch(Aff* out, const Fe* k, int count, const Curve& c);

// k * P from P's comb table (kKeyWindows rows of kKeyEntries), in time
// independent of k.
void ScalarMulKey(Jac& r, const Fe& k, const Aff* keyTable, const Curve& c);

// s * G + t * P from P's comb table and the base table, in time that
// depends on s and t: public values only. No doublings at all.
void DoubleScalarMulKeyPublic(Jac& r, const Fe& s, const Fe& t, const Aff* keyTable, const Curve& c);

// Whether the plain affine x-coordinate of pt is x, without an inversion
// (false at infinity).
bool AffineXIs(const Jac& pt, const Fe& x, const Curve& c);

// Plain affine coordinates of count points with one inversion; false when
// any of them is the point at infinity.
bool ToAffineBatch(Aff* out, const Jac* pts, int count, const Curve& c);

// The base table of a curve (kBaseWindows * kBaseEntries points) and its odd
// multiples (kOddEntries points), in Montgomery form.
void BuildBaseTable(Aff* table, const Curve& c);
// The comb table of a point on the curve, in Montgomery form.
void BuildKeyTable(Aff* table, const Jac& p, const Curve& c);
void BuildOddTable(Aff* table, const Curve& c);

}  // namespace smalgo

#endif

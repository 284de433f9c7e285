// The standard curve's parameters, group records and the working curve of
// either; no precomputed tables here.
#include "Sm2Curve.h"

#include "Sm2Field.h"

#include <cstring>

namespace smalgo {

namespace {

// The recommended 256-bit curve of GM/T 0003.5.
const SM13_ECCParameter_st kStandard = {
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC},
    {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
     0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93},
    {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
     0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7},
    {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
     0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0},
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23}};

// Splits each 64-bit limb into two 32-bit words, low half first; clearing the whole record first
// leaves no stale data beyond the eight words.
void FeToWords(SM13_BIGNUM& r, const Fe& a)
{
    memset(&r, 0, sizeof(r));
    for (int i = 0; i < 4; ++i) {
        r.d[2 * i] = (uint32_t)a.v[i];
        r.d[2 * i + 1] = (uint32_t)(a.v[i] >> 32);
    }
}

Fe WordsToFe(const SM13_BIGNUM& w)
{
    Fe r;
    for (int i = 0; i < 4; ++i) r.v[i] = (u64)w.d[2 * i] | ((u64)w.d[2 * i + 1] << 32);
    return r;
}

uint32_t SignificantWords(const SM13_BIGNUM& w)
{
    // Zero gives 0, and a value with its highest word set gives 8, as the standard prime does.
    uint32_t top = 8;
    while (top > 0 && w.d[top - 1] == 0) --top;
    return top;
}

// a * b mod m for a < 2^256, b < m.
void MulMod(Fe& r, const Fe& a, const Fe& b, const Mod& M)
{
    // The first product is a b / R, and multiplying by R^2 with another division by R cancels
    // that, so the result is in plain form.
    Fe t;
    MontMul(t, a, b, M);
    MontMul(r, t, M.rr, M);
}

}  // namespace

const SM13_ECCParameter_st& StandardParameters() { return kStandard; }

void InitGroupRecord(const SM13_ECCParameter_st& param, SM13_EC_GROUP& g)
{
    memset(&g, 0, sizeof(g));
    Fe p, a, b, gx, gy, n;
    FeFromBytes(p, param.p);
    FeFromBytes(a, param.a);
    FeFromBytes(b, param.b);
    FeFromBytes(gx, param.Gx);
    FeFromBytes(gy, param.Gy);
    FeFromBytes(n, param.Gn);
    FeToWords(g.field, p);
    FeToWords(g.order, n);
    g.field_top = SignificantWords(g.field);
    g.order_top = SignificantWords(g.order);
    Mod M;
    ModInit(M, p);
    // r is 2^(32 field_top) mod p, the record's Montgomery factor and so its form of 1, and rr is
    // that factor squared. For eight words they are 2^256 and 2^512 mod p. The coefficients and
    // the generator are multiplied by r below, and r itself serves as Z.
    Fe r, rr;
    Pow2Mod(r, 32 * (int)g.field_top, M);
    Pow2Mod(rr, 64 * (int)g.field_top, M);
    FeToWords(g.RR, rr);
    FeToWords(g.field_data2, r);
    g.n0 = (uint32_t)M.n0;
    Fe t;
    MulMod(t, a, r, M);
    FeToWords(g.a, t);
    MulMod(t, b, r, M);
    FeToWords(g.b, t);
    MulMod(t, gx, r, M);
    FeToWords(g.generator.X, t);
    MulMod(t, gy, r, M);
    FeToWords(g.generator.Y, t);
    g.generator.Z = g.field_data2;
    g.generator.Z_is_one = 1;
}

void CurveOfRecord(const SM13_EC_GROUP& g, Curve& c)
{
    ModInit(c.p, WordsToFe(g.field));
    ModInit(c.n, WordsToFe(g.order));
    // The record keeps Montgomery forms for R = 2^(32 * field_top).
    Fe scale;
    // Moves values from the record's factor to the working R = 2^256. Eight words need 2^0 = 1,
    // while a six-word field needs 2^64. Capping field_top at 8 keeps the exponent from going
    // negative.
    Pow2Mod(scale, 256 - 32 * (int)(g.field_top > 8 ? 8 : g.field_top), c.p);
    MulMod(c.a, WordsToFe(g.a), scale, c.p);
    MulMod(c.b, WordsToFe(g.b), scale, c.p);
    MulMod(c.gx, WordsToFe(g.generator.X), scale, c.p);
    MulMod(c.gy, WordsToFe(g.generator.Y), scale, c.p);
    // a is already in Montgomery form here, so p - 3 is converted as well before the two are
    // compared.
    Fe minus3 = c.p.m, m3;
    u64 borrow = 0;
    minus3.v[0] = SubBorrow(minus3.v[0], 3, borrow);
    for (int i = 1; i < 4; ++i) minus3.v[i] = SubBorrow(minus3.v[i], 0, borrow);
    ToMont(m3, minus3, c.p);
    c.aIsMinus3 = Equal(m3, c.a);
    c.sm2Prime = IsSm2Prime(c.p.m);
    c.baseTable = nullptr;
    c.oddTable = nullptr;
}


// Going through a group record gives parameters and records the same conversion path.
void CurveOfParameters(const SM13_ECCParameter_st& param, Curve& c)
{
    SM13_EC_GROUP g;
    InitGroupRecord(param, g);
    CurveOfRecord(g, c);
}

// out is written only once the point has passed the curve check, so after false it must not be
// used.
bool LoadPoint(const unsigned char* x, const unsigned char* y, const Curve& c, Jac& out)
{
    Fe fx, fy;
    FeFromBytes(fx, x);
    FeFromBytes(fy, y);
    if (!OnCurve(fx, fy, c)) return false;
    FromAffine(out, fx, fy, c);
    return true;
}

}  // namespace smalgo

// The two field back-ends of the curve code: any odd prime through Fp256,
// and the SM2 prime through its specialised arithmetic. Both keep values in
// the same Montgomery form.
#ifndef SMALGO_ECFIELD_H
#define SMALGO_ECFIELD_H

#include "Fp256.h"
#include "Sm2Field.h"
#include "Sm2FieldAdx.h"

namespace smalgo {

struct GenericField {
    const Mod& M;
    void Mul(Fe& r, const Fe& a, const Fe& b) const { MontMul(r, a, b, M); }
    void Sqr(Fe& r, const Fe& a) const { MontSqr(r, a, M); }
    void Add(Fe& r, const Fe& a, const Fe& b) const { ModAdd(r, a, b, M); }
    void Sub(Fe& r, const Fe& a, const Fe& b) const { ModSub(r, a, b, M); }
    void Neg(Fe& r, const Fe& a) const { ModNeg(r, a, M); }
    void Half(Fe& r, const Fe& a) const { ModHalf(r, a, M); }
    void Triple(Fe& r, const Fe& a) const
    {
        Fe t;
        ModAdd(t, a, a, M);
        ModAdd(r, t, a, M);
    }
    void Inv(Fe& r, const Fe& a) const { MontInv(r, a, M); }
};

// The SM2 field the curve code runs on where the processor lacks BMI2/ADX:
// the x86-64 base-ISA multiplication, the C++ one on other machines.
#if defined(__x86_64__)
typedef Sm2FieldX86 Sm2FastField;
#else
typedef Sm2Field Sm2FastField;
#endif

}  // namespace smalgo

#endif

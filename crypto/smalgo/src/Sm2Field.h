// Arithmetic modulo the SM2 prime p = 2^256 - 2^224 - 2^96 + 2^64 - 1, in
// the same Montgomery form as Fp256 (R = 2^256), so values move freely
// between the two. Since p = -1 mod 2^64, each Montgomery step multiplies by
// the low limb itself, and its multiple of p is a few shifts and additions.
// All operations run in time independent of the values.
//
// The carry chains come in two forms with one result: portable C++, and on
// x86-64 the add-with-carry intrinsics of the base instruction set, which
// compilers turn into adc/sbb chains far better than 128-bit sums.
#ifndef SMALGO_SM2FIELD_H
#define SMALGO_SM2FIELD_H

#include "Fp256.h"
#include "ModInverse.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// The field operations are inlined into the point formulas, where the
// compiler can overlap independent multiplications.
#define SMALGO_INLINE inline __attribute__((always_inline))
// Unrolled whatever the optimisation level, so the limbs stay in registers.
#define SMALGO_UNROLL _Pragma("GCC unroll 4")

namespace smalgo {

struct PortableCarry {
    static inline u64 Add(u64 a, u64 b, unsigned char& c)
    {
        u128 t = (u128)a + b + c;
        c = (unsigned char)(t >> 64);
        return (u64)t;
    }
    static inline u64 Sub(u64 a, u64 b, unsigned char& borrow)
    {
        u128 t = (u128)a - b - borrow;
        borrow = (unsigned char)((t >> 64) & 1);
        return (u64)t;
    }
};

#if defined(__x86_64__)
struct X86Carry {
    static inline u64 Add(u64 a, u64 b, unsigned char& c)
    {
        unsigned long long r;
        c = _addcarry_u64(c, a, b, &r);
        return r;
    }
    static inline u64 Sub(u64 a, u64 b, unsigned char& borrow)
    {
        unsigned long long r;
        borrow = _subborrow_u64(borrow, a, b, &r);
        return r;
    }
};
typedef X86Carry NativeCarry;
#else
typedef PortableCarry NativeCarry;
#endif

const u64 kSm2P[4] = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};

inline bool IsSm2Prime(const Fe& m)
{
    return m.v[0] == kSm2P[0] && m.v[1] == kSm2P[1] && m.v[2] == kSm2P[2] && m.v[3] == kSm2P[3];
}

template <class K>
struct Sm2FieldT {
    // r = t - p when t (with its top bit hi) is at least p, else t.
    static SMALGO_INLINE void CondSubP(Fe& r, u64 t0, u64 t1, u64 t2, u64 t3, u64 hi)
    {
        unsigned char b = 0;
        u64 s0 = K::Sub(t0, kSm2P[0], b);
        u64 s1 = K::Sub(t1, kSm2P[1], b);
        u64 s2 = K::Sub(t2, kSm2P[2], b);
        u64 s3 = K::Sub(t3, kSm2P[3], b);
        K::Sub(hi, 0, b);
        u64 keep = 0 - (u64)b;
        r.v[0] = (t0 & keep) | (s0 & ~keep);
        r.v[1] = (t1 & keep) | (s1 & ~keep);
        r.v[2] = (t2 & keep) | (s2 & ~keep);
        r.v[3] = (t3 & keep) | (s3 & ~keep);
    }

    // The low half of a product times 2^-256 mod p: four Montgomery steps,
    // each t = (t + q p) / 2^64 for q = t0, that is the shift plus
    // q (2^192 - 2^160 - 2^32 + 1), a value below 2^256 - 2^224 that depends
    // on q only; t stays below 2^256 throughout and ends at most p.
    static SMALGO_INLINE void ReduceLow(u64& t0, u64& t1, u64& t2, u64& t3)
    {
        SMALGO_UNROLL
        for (int i = 0; i < 4; ++i) {
            u64 q = t0, lo = q << 32, hi = q >> 32;
            unsigned char b = 0;
            u64 v0 = K::Sub(q, lo, b);
            u64 v1 = K::Sub(0, hi, b);
            u64 v2 = K::Sub(0, lo, b);
            u64 v3 = K::Sub(q, hi, b);
            unsigned char c = 0;
            t0 = K::Add(t1, v0, c);
            t1 = K::Add(t2, v1, c);
            t2 = K::Add(t3, v2, c);
            t3 = K::Add(0, v3, c);
        }
    }

    // r = (h + l 2^-256) mod p for the halves of a product of values below p:
    // h < p and the reduced low half is at most p.
    static SMALGO_INLINE void Finish(Fe& r, const u64* t)
    {
        u64 l0 = t[0], l1 = t[1], l2 = t[2], l3 = t[3];
        ReduceLow(l0, l1, l2, l3);
        unsigned char c = 0;
        u64 s0 = K::Add(t[4], l0, c);
        u64 s1 = K::Add(t[5], l1, c);
        u64 s2 = K::Add(t[6], l2, c);
        u64 s3 = K::Add(t[7], l3, c);
        CondSubP(r, s0, s1, s2, s3, c);
    }

    // a * b / R mod p, for a, b < p.
    static SMALGO_INLINE void Mul(Fe& r, const Fe& a, const Fe& b)
    {
        u64 t[8];
        SMALGO_UNROLL
        for (int i = 0; i < 4; ++i) {
            u64 bi = b.v[i];
            u128 p0 = (u128)a.v[0] * bi, p1 = (u128)a.v[1] * bi, p2 = (u128)a.v[2] * bi, p3 = (u128)a.v[3] * bi;
            unsigned char c = 0;
            if (i == 0) {
                t[0] = (u64)p0;
                t[1] = K::Add((u64)p1, (u64)(p0 >> 64), c);
                t[2] = K::Add((u64)p2, (u64)(p1 >> 64), c);
                t[3] = K::Add((u64)p3, (u64)(p2 >> 64), c);
                t[4] = (u64)(p3 >> 64) + c;
                continue;
            }
            t[i] = K::Add(t[i], (u64)p0, c);
            t[i + 1] = K::Add(t[i + 1], (u64)p1, c);
            t[i + 2] = K::Add(t[i + 2], (u64)p2, c);
            t[i + 3] = K::Add(t[i + 3], (u64)p3, c);
            t[i + 4] = c;
            c = 0;
            t[i + 1] = K::Add(t[i + 1], (u64)(p0 >> 64), c);
            t[i + 2] = K::Add(t[i + 2], (u64)(p1 >> 64), c);
            t[i + 3] = K::Add(t[i + 3], (u64)(p2 >> 64), c);
            t[i + 4] = K::Add(t[i + 4], (u64)(p3 >> 64), c);
        }
        Finish(r, t);
    }

    // a^2 / R mod p, for a < p: the six cross products once, doubled.
    static SMALGO_INLINE void Sqr(Fe& r, const Fe& a)
    {
        u128 p01 = (u128)a.v[0] * a.v[1], p02 = (u128)a.v[0] * a.v[2], p03 = (u128)a.v[0] * a.v[3];
        u128 p12 = (u128)a.v[1] * a.v[2], p13 = (u128)a.v[1] * a.v[3], p23 = (u128)a.v[2] * a.v[3];
        u64 t[8];
        unsigned char c = 0;
        t[1] = (u64)p01;
        t[2] = K::Add((u64)p02, (u64)(p01 >> 64), c);
        t[3] = K::Add((u64)p03, (u64)(p02 >> 64), c);
        t[4] = K::Add((u64)p13, (u64)(p03 >> 64), c);
        t[5] = K::Add((u64)p23, (u64)(p13 >> 64), c);
        t[6] = (u64)(p23 >> 64) + c;
        c = 0;
        t[3] = K::Add(t[3], (u64)p12, c);
        t[4] = K::Add(t[4], (u64)(p12 >> 64), c);
        t[5] = K::Add(t[5], 0, c);
        t[6] = K::Add(t[6], 0, c);
        t[7] = (u64)(t[6] >> 63);
        t[6] = (t[6] << 1) | (t[5] >> 63);
        t[5] = (t[5] << 1) | (t[4] >> 63);
        t[4] = (t[4] << 1) | (t[3] >> 63);
        t[3] = (t[3] << 1) | (t[2] >> 63);
        t[2] = (t[2] << 1) | (t[1] >> 63);
        t[1] = t[1] << 1;
        u128 s0 = (u128)a.v[0] * a.v[0], s1 = (u128)a.v[1] * a.v[1], s2 = (u128)a.v[2] * a.v[2],
             s3 = (u128)a.v[3] * a.v[3];
        c = 0;
        t[0] = (u64)s0;
        t[1] = K::Add(t[1], (u64)(s0 >> 64), c);
        t[2] = K::Add(t[2], (u64)s1, c);
        t[3] = K::Add(t[3], (u64)(s1 >> 64), c);
        t[4] = K::Add(t[4], (u64)s2, c);
        t[5] = K::Add(t[5], (u64)(s2 >> 64), c);
        t[6] = K::Add(t[6], (u64)s3, c);
        t[7] = K::Add(t[7], (u64)(s3 >> 64), c);
        Finish(r, t);
    }

    static SMALGO_INLINE void Add(Fe& r, const Fe& a, const Fe& b)
    {
        unsigned char c = 0;
        u64 t0 = K::Add(a.v[0], b.v[0], c);
        u64 t1 = K::Add(a.v[1], b.v[1], c);
        u64 t2 = K::Add(a.v[2], b.v[2], c);
        u64 t3 = K::Add(a.v[3], b.v[3], c);
        CondSubP(r, t0, t1, t2, t3, c);
    }

    static SMALGO_INLINE void Sub(Fe& r, const Fe& a, const Fe& b)
    {
        unsigned char br = 0;
        u64 d0 = K::Sub(a.v[0], b.v[0], br);
        u64 d1 = K::Sub(a.v[1], b.v[1], br);
        u64 d2 = K::Sub(a.v[2], b.v[2], br);
        u64 d3 = K::Sub(a.v[3], b.v[3], br);
        u64 m = 0 - (u64)br;
        unsigned char c = 0;
        r.v[0] = K::Add(d0, kSm2P[0] & m, c);
        r.v[1] = K::Add(d1, kSm2P[1] & m, c);
        r.v[2] = K::Add(d2, kSm2P[2] & m, c);
        r.v[3] = K::Add(d3, kSm2P[3] & m, c);
    }

    static SMALGO_INLINE void Triple(Fe& r, const Fe& a)
    {
        Fe t;
        Add(t, a, a);
        Add(r, t, a);
    }

    // a / 2: a plus p when odd, shifted
    static SMALGO_INLINE void Half(Fe& r, const Fe& a)
    {
        u64 m = 0 - (a.v[0] & 1);
        unsigned char c = 0;
        u64 t0 = K::Add(a.v[0], kSm2P[0] & m, c);
        u64 t1 = K::Add(a.v[1], kSm2P[1] & m, c);
        u64 t2 = K::Add(a.v[2], kSm2P[2] & m, c);
        u64 t3 = K::Add(a.v[3], kSm2P[3] & m, c);
        r.v[0] = (t0 >> 1) | (t1 << 63);
        r.v[1] = (t1 >> 1) | (t2 << 63);
        r.v[2] = (t2 >> 1) | (t3 << 63);
        r.v[3] = (t3 >> 1) | ((u64)c << 63);
    }

    static inline void Neg(Fe& r, const Fe& a)
    {
        Fe z = {{0, 0, 0, 0}};
        Sub(r, z, a);
    }

    static void Inv(Fe& r, const Fe& a);
};

// 2^768 mod p: a Montgomery multiplication by it turns the plain inverse of
// a Montgomery-form value into the Montgomery form of the inverse.
const Fe kSm2R3 = {{0x0000001200000016ull, 0x0000000EFFFFFFF8ull, 0x0000000A0000000Cull, 0x0000001B00000009ull}};

// The Montgomery form of the inverse of a (0 for 0), in constant time.
template <class F>
void Sm2Inverse(Fe& r, const Fe& a)
{
    Fe t;
    InverseModOdd(t, a, Fe{{kSm2P[0], kSm2P[1], kSm2P[2], kSm2P[3]}});
    F::Mul(r, t, kSm2R3);
}

template <class K>
void Sm2FieldT<K>::Inv(Fe& r, const Fe& a)
{
    Sm2Inverse<Sm2FieldT<K>>(r, a);
}

typedef Sm2FieldT<NativeCarry> Sm2Field;

}  // namespace smalgo

#endif

// Arithmetic modulo an odd 256-bit number in Montgomery form (R = 2^256),
// four 64-bit limbs, least significant first. Every operation runs in time
// independent of the values; exponents of Pow are public.
#ifndef SMALGO_FP256_H
#define SMALGO_FP256_H

#include <cstdint>
#include <cstring>

namespace smalgo {

typedef uint64_t u64;
typedef unsigned __int128 u128;

struct Fe {
    u64 v[4];
};

struct Mod {
    Fe m;      // the modulus
    u64 n0;    // -m^-1 mod 2^64
    Fe rr;     // R^2 mod m
    Fe one;    // R mod m
};

inline u64 AddCarry(u64 a, u64 b, u64& carry)
{
    u128 t = (u128)a + b + carry;
    carry = (u64)(t >> 64);
    return (u64)t;
}

inline u64 SubBorrow(u64 a, u64 b, u64& borrow)
{
    u128 t = (u128)a - b - borrow;
    borrow = (u64)(t >> 64) & 1;
    return (u64)t;
}

// All-ones when x is zero, else zero.
inline u64 ZeroMask(const Fe& x)
{
    u64 o = x.v[0] | x.v[1] | x.v[2] | x.v[3];
    return ((o | (0 - o)) >> 63) - 1;
}

inline u64 EqualMask(const Fe& a, const Fe& b)
{
    Fe d = {{a.v[0] ^ b.v[0], a.v[1] ^ b.v[1], a.v[2] ^ b.v[2], a.v[3] ^ b.v[3]}};
    return ZeroMask(d);
}

inline bool IsZero(const Fe& x) { return ZeroMask(x) != 0; }
inline bool Equal(const Fe& a, const Fe& b) { return EqualMask(a, b) != 0; }

// r = mask ? a : r
inline void Select(Fe& r, const Fe& a, u64 mask)
{
    for (int i = 0; i < 4; ++i) r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
}

// Borrow-out of a - b, i.e. 1 when a < b.
inline u64 LessThan(const Fe& a, const Fe& b)
{
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) SubBorrow(a.v[i], b.v[i], borrow);
    return borrow;
}

inline void ModAdd(Fe& r, const Fe& a, const Fe& b, const Mod& M)
{
    u64 c = 0;
    Fe s, t;
    for (int i = 0; i < 4; ++i) s.v[i] = AddCarry(a.v[i], b.v[i], c);
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) t.v[i] = SubBorrow(s.v[i], M.m.v[i], borrow);
    // keep s only when the sum fits and is below m
    u64 keep = 0 - ((1 - c) & borrow);
    for (int i = 0; i < 4; ++i) r.v[i] = (s.v[i] & keep) | (t.v[i] & ~keep);
}

inline void ModSub(Fe& r, const Fe& a, const Fe& b, const Mod& M)
{
    u64 borrow = 0;
    Fe d;
    for (int i = 0; i < 4; ++i) d.v[i] = SubBorrow(a.v[i], b.v[i], borrow);
    u64 mask = 0 - borrow, c = 0;
    for (int i = 0; i < 4; ++i) r.v[i] = AddCarry(d.v[i], M.m.v[i] & mask, c);
}

// r = a / 2 mod m, for a < m.
inline void ModHalf(Fe& r, const Fe& a, const Mod& M)
{
    u64 mask = 0 - (a.v[0] & 1), c = 0;
    Fe t;
    for (int i = 0; i < 4; ++i) t.v[i] = AddCarry(a.v[i], M.m.v[i] & mask, c);
    for (int i = 0; i < 3; ++i) r.v[i] = (t.v[i] >> 1) | (t.v[i + 1] << 63);
    r.v[3] = (t.v[3] >> 1) | (c << 63);
}

inline void ModNeg(Fe& r, const Fe& a, const Mod& M)
{
    Fe z = {{0, 0, 0, 0}};
    ModSub(r, z, a, M);
}

// r = a * b / R mod m, for a < 2^256 and b < m.
inline void MontMul(Fe& r, const Fe& a, const Fe& b, const Mod& M)
{
    u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    for (int i = 0; i < 4; ++i) {
        u64 bi = b.v[i];
        u128 c;
        c = (u128)a.v[0] * bi + t0;
        t0 = (u64)c;
        c = (u128)a.v[1] * bi + t1 + (c >> 64);
        t1 = (u64)c;
        c = (u128)a.v[2] * bi + t2 + (c >> 64);
        t2 = (u64)c;
        c = (u128)a.v[3] * bi + t3 + (c >> 64);
        t3 = (u64)c;
        c = (u128)t4 + (c >> 64);
        t4 = (u64)c;
        u64 t5 = (u64)(c >> 64);
        u64 q = t0 * M.n0;
        c = (u128)q * M.m.v[0] + t0;
        c = (u128)q * M.m.v[1] + t1 + (c >> 64);
        t0 = (u64)c;
        c = (u128)q * M.m.v[2] + t2 + (c >> 64);
        t1 = (u64)c;
        c = (u128)q * M.m.v[3] + t3 + (c >> 64);
        t2 = (u64)c;
        c = (u128)t4 + (c >> 64);
        t3 = (u64)c;
        t4 = t5 + (u64)(c >> 64);
    }
    Fe t = {{t0, t1, t2, t3}}, s;
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) s.v[i] = SubBorrow(t.v[i], M.m.v[i], borrow);
    u64 keep = 0 - ((1 - (t4 & 1)) & borrow);
    for (int i = 0; i < 4; ++i) r.v[i] = (t.v[i] & keep) | (s.v[i] & ~keep);
}

inline void MontSqr(Fe& r, const Fe& a, const Mod& M) { MontMul(r, a, a, M); }

// Montgomery form of any a < 2^256 (reduced modulo m on the way).
inline void ToMont(Fe& r, const Fe& a, const Mod& M) { MontMul(r, a, M.rr, M); }

inline void FromMont(Fe& r, const Fe& a, const Mod& M)
{
    Fe one = {{1, 0, 0, 0}};
    MontMul(r, a, one, M);
}

// r = a mod m for any a < 2^256.
inline void Reduce(Fe& r, const Fe& a, const Mod& M)
{
    Fe t;
    ToMont(t, a, M);
    FromMont(r, t, M);
}

// Montgomery form of a^e for a in Montgomery form; e is public.
void MontPow(Fe& r, const Fe& a, const Fe& e, const Mod& M);

// Montgomery form of a^-1 for a prime modulus (0 for 0), in constant time.
void MontInv(Fe& r, const Fe& a, const Mod& M);

// Sets up n0, RR and R mod m for an odd modulus.
void ModInit(Mod& M, const Fe& m);

// 2^k mod m, for k >= 0.
void Pow2Mod(Fe& r, int k, const Mod& M);

void FeFromBytes(Fe& r, const unsigned char* be32);
void FeToBytes(unsigned char* be32, const Fe& a);

}  // namespace smalgo

#endif

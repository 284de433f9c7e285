#include "Fp256.h"

#include "ModInverse.h"

namespace smalgo {

void MontPow(Fe& r, const Fe& a, const Fe& e, const Mod& M)
{
    Fe table[16];
    table[0] = M.one;
    for (int i = 1; i < 16; ++i) MontMul(table[i], table[i - 1], a, M);
    Fe acc = M.one;
    for (int i = 63; i >= 0; --i) {
        for (int s = 0; s < 4; ++s) MontSqr(acc, acc, M);
        unsigned nib = (unsigned)(e.v[i / 16] >> (4 * (i % 16))) & 15;
        MontMul(acc, acc, table[nib], M);
    }
    r = acc;
}

void MontInv(Fe& r, const Fe& a, const Mod& M) { MontInverseModOdd(r, a, M); }

void Pow2Mod(Fe& r, int k, const Mod& M)
{
    // Powers of two below m need no reduction: start at the largest one
    // (the moduli are public, so this may depend on them).
    int top = 3;
    while (top > 0 && M.m.v[top] == 0) --top;
    int below = M.m.v[top] == 0 ? 0 : 64 * top + 63 - __builtin_clzll(M.m.v[top]);
    int start = k < below ? k : below;
    Fe x = {{0, 0, 0, 0}};
    x.v[start / 64] = (u64)1 << (start % 64);
    if (!LessThan(x, M.m)) x = Fe{{0, 0, 0, 0}};
    for (int i = start; i < k; ++i) ModAdd(x, x, x, M);
    r = x;
}

void ModInit(Mod& M, const Fe& m)
{
    M.m = m;
    // Newton iteration for m^-1 mod 2^64 (m odd).
    u64 inv = m.v[0];
    for (int i = 0; i < 6; ++i) inv *= 2 - m.v[0] * inv;
    M.n0 = 0 - inv;
    Pow2Mod(M.one, 256, M);
    Pow2Mod(M.rr, 512, M);
}

void FeFromBytes(Fe& r, const unsigned char* be)
{
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j) w = (w << 8) | be[(3 - i) * 8 + j];
        r.v[i] = w;
    }
}

void FeToBytes(unsigned char* be, const Fe& a)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) be[(3 - i) * 8 + j] = (unsigned char)(a.v[i] >> (56 - 8 * j));
}

}  // namespace smalgo

// The SM3 round and message expansion, shared by the compression function
// and the routine that works a compression beside SM4-CBC encryption.
#ifndef SMALGO_SM3ROUNDS_H
#define SMALGO_SM3ROUNDS_H

#include "Bits32.h"

#include <cstdint>

namespace smalgo {

inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

// One round; the caller rotates the roles of the eight words, so that the
// round writes only B, D, F and H. tj is the round constant rotated by j.
#define SM3_ROUND(A, B, C, D, E, F, G, H, tj, wj, wj4, FF, GG) \
    do {                                                       \
        uint32_t a12 = Rotl(A, 12);                            \
        uint32_t ss1 = Rotl(a12 + (E + (tj)), 7);              \
        uint32_t ss2 = ss1 ^ a12;                              \
        uint32_t tt1 = (FF(A, B, C) + D + (wj4)) + ss2;        \
        uint32_t tt2 = (GG(E, F, G) + H + (wj)) + ss1;         \
        B = Rotl(B, 9);                                        \
        F = Rotl(F, 19);                                       \
        D = tt1;                                               \
        H = P0(tt2);                                           \
    } while (0)

// W[j + 16] from W[j], W[j + 7], W[j + 13], W[j + 3] and W[j + 10].
#define SM3_EXPAND(w0, w7, w13, w3, w10) (P1((w0) ^ (w7) ^ Rotl(w13, 15)) ^ Rotl(w3, 7) ^ (w10))

// The chaining value after a block: the working words XORed into it.
inline void Sm3FeedForward(uint32_t v[8], uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                           uint32_t g, uint32_t h)
{
    v[0] ^= a;
    v[1] ^= b;
    v[2] ^= c;
    v[3] ^= d;
    v[4] ^= e;
    v[5] ^= f;
    v[6] ^= g;
    v[7] ^= h;
}

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

}  // namespace smalgo

#endif

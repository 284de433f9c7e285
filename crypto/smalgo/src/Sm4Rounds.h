// The SM4 round function as four combined S-box and linear-transform tables,
// shared by the block modes and the routine that encrypts beside SM3.
#ifndef SMALGO_SM4ROUNDS_H
#define SMALGO_SM4ROUNDS_H

#include <cstdint>

namespace smalgo {

struct Sm4Tables {
    uint32_t t[4][256];
    Sm4Tables();
};
extern const Sm4Tables kSm4Tables;

// T(x) = L(tau(x)): one look-up per byte of x.
inline uint32_t Sm4T(uint32_t x)
{
    const Sm4Tables& k = kSm4Tables;
    return (k.t[0][x >> 24] ^ k.t[1][(x >> 16) & 0xff]) ^ (k.t[2][(x >> 8) & 0xff] ^ k.t[3][x & 0xff]);
}

// One round on words named by role: X0 takes the result, X3 is the word the
// round before wrote, XORed in last to keep it off the longest path.
#define SM4_ROUND(X0, X1, X2, X3, k) (X0 ^= smalgo::Sm4T(((X1) ^ (X2) ^ (k)) ^ (X3)))

}  // namespace smalgo

#endif

// 32-bit rotation and big-endian loads and stores.
#ifndef SMALGO_BITS32_H
#define SMALGO_BITS32_H

#include <cstdint>

namespace smalgo {

// Moves 32-bit words by shifts alone, whatever the host's byte order; Rotl masks both counts, so n
// = 0 never shifts by 32.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }

inline uint32_t Load32(const unsigned char* p)
{
    // Without the casts, p[0] >= 0x80 would shift into int's sign bit.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void Store32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

}  // namespace smalgo

#endif

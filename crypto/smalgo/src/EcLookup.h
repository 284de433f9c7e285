// Constant-time reads of one point from a row of a precomputed table: every
// entry is read and masked, whatever the index.
#ifndef SMALGO_ECLOOKUP_H
#define SMALGO_ECLOOKUP_H

#include "Ec.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace smalgo {

// All-ones when a == b, else zero.
inline u64 IndexMask(unsigned a, unsigned b)
{
    u64 x = (u64)(a ^ b);
    return ((x | (0 - x)) >> 63) - 1;
}

// Entry mag - 1 of a row of count points (zeros for 0), reading every
// entry the same way; the limbs as one flat array so that the masking runs
// on vector registers.
inline void LookupAffPortable(Aff& out, const Aff* row, int count, unsigned mag)
{
    static_assert(sizeof(Aff) == 8 * sizeof(u64), "an affine point is eight limbs");
    u64 acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int j = 0; j < count; ++j) {
        u64 m = IndexMask((unsigned)j + 1, mag);
        u64 e[8];
        memcpy(e, &row[j], sizeof(e));
        for (int k = 0; k < 8; ++k) acc[k] |= e[k] & m;
    }
    memcpy(&out, acc, sizeof(acc));
}

#if defined(__x86_64__)
// The same with AVX2: a point is two 256-bit registers, the index compare
// a vector compare.
__attribute__((target("avx2"))) inline void LookupAffAvx2(Aff& out, const Aff* row, int count, unsigned mag)
{
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    const __m256i want = _mm256_set1_epi32((int)mag), step = _mm256_set1_epi32(1);
    __m256i index = step;
    for (int j = 0; j < count; ++j) {
        __m256i m = _mm256_cmpeq_epi32(index, want);
        const __m256i* e = reinterpret_cast<const __m256i*>(&row[j]);
        acc0 = _mm256_or_si256(acc0, _mm256_and_si256(m, _mm256_loadu_si256(e)));
        acc1 = _mm256_or_si256(acc1, _mm256_and_si256(m, _mm256_loadu_si256(e + 1)));
        index = _mm256_add_epi32(index, step);
    }
    __m256i* o = reinterpret_cast<__m256i*>(&out);
    _mm256_storeu_si256(o, acc0);
    _mm256_storeu_si256(o + 1, acc1);
}

inline bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

inline void LookupAff(Aff& out, const Aff* row, int count, unsigned mag)
{
#if defined(__x86_64__)
    if (HasAvx2()) {
        LookupAffAvx2(out, row, count, mag);
        return;
    }
#endif
    LookupAffPortable(out, row, count, mag);
}

}  // namespace smalgo

#endif

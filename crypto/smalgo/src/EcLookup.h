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

// Entry mag - 1 of a row of count entries of kLimbs limbs each (zeros for
// 0), reading every entry the same way; the limbs as one flat array so that
// the masking runs on vector registers.
template <int kLimbs>
inline void LookupPortable(u64* out, const u64* row, int count, unsigned mag)
{
    u64 acc[kLimbs] = {};
    for (int j = 0; j < count; ++j) {
        u64 m = IndexMask((unsigned)j + 1, mag);
        for (int k = 0; k < kLimbs; ++k) acc[k] |= row[j * kLimbs + k] & m;
    }
    memcpy(out, acc, sizeof(acc));
}

#if defined(__x86_64__)
// The same with AVX2: four limbs to a register, the index compare a vector
// compare.
template <int kLimbs>
__attribute__((target("avx2"))) inline void LookupAvx2(u64* out, const u64* row, int count, unsigned mag)
{
    static_assert(kLimbs % 4 == 0, "whole registers");
    const int kRegs = kLimbs / 4;
    __m256i acc[kRegs];
    for (int k = 0; k < kRegs; ++k) acc[k] = _mm256_setzero_si256();
    const __m256i want = _mm256_set1_epi32((int)mag), step = _mm256_set1_epi32(1);
    __m256i index = step;
    for (int j = 0; j < count; ++j) {
        __m256i m = _mm256_cmpeq_epi32(index, want);
        const __m256i* e = reinterpret_cast<const __m256i*>(row + j * kLimbs);
        for (int k = 0; k < kRegs; ++k) acc[k] = _mm256_or_si256(acc[k], _mm256_and_si256(m, _mm256_loadu_si256(e + k)));
        index = _mm256_add_epi32(index, step);
    }
    for (int k = 0; k < kRegs; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + k, acc[k]);
}

// The same with AVX-512 for entries of whole 64-byte registers: each entry is
// loaded whole (never a masked load, whose memory access could depend on the
// mask) and merged under the compare's mask, half the instructions of AVX2.
template <int kLimbs>
__attribute__((target("avx512f"))) inline void LookupAvx512(u64* out, const u64* row, int count, unsigned mag)
{
    static_assert(kLimbs % 8 == 0, "whole registers");
    const int kRegs = kLimbs / 8;
    // Four accumulators, one per entry in turn: four short chains of merges
    // instead of one as long as the row, OR-ed together at the end (the
    // entries not asked for leave theirs zero).
    const int kChains = 4;
    __m512i acc[kChains][kRegs];
    for (int a = 0; a < kChains; ++a)
        for (int k = 0; k < kRegs; ++k) acc[a][k] = _mm512_setzero_si512();
    const __m512i want = _mm512_set1_epi64((long long)mag), step = _mm512_set1_epi64(1);
    __m512i index = step;
    for (int j = 0; j < count; j += kChains) {
        for (int a = 0; a < kChains && j + a < count; ++a) {
            __mmask8 m = _mm512_cmpeq_epi64_mask(index, want);
            const u64* e = row + (j + a) * kLimbs;
            for (int k = 0; k < kRegs; ++k) {
                __m512i v = _mm512_loadu_si512(e + 8 * k);
                __asm__("" : "+v"(v));  // keeps the load out of the masked move
                acc[a][k] = _mm512_mask_mov_epi64(acc[a][k], m, v);
            }
            index = _mm512_add_epi64(index, step);
        }
    }
    for (int k = 0; k < kRegs; ++k) {
        __m512i v = _mm512_or_si512(_mm512_or_si512(acc[0][k], acc[1][k]), _mm512_or_si512(acc[2][k], acc[3][k]));
        _mm512_storeu_si512(out + 8 * k, v);
    }
}

inline bool HasAvx512()
{
    static const bool has = __builtin_cpu_supports("avx512f") != 0;
    return has;
}

inline bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

template <class Point>
inline void LookupPoint(Point& out, const Point* row, int count, unsigned mag)
{
    const int kLimbs = sizeof(Point) / sizeof(u64);
    static_assert(sizeof(Point) == kLimbs * sizeof(u64), "a point is whole limbs");
    u64* o = reinterpret_cast<u64*>(&out);
    const u64* r = reinterpret_cast<const u64*>(row);
#if defined(__x86_64__)
    if constexpr (kLimbs % 8 == 0) {
        if (HasAvx512()) {
            LookupAvx512<kLimbs>(o, r, count, mag);
            return;
        }
    }
    if (HasAvx2()) {
        LookupAvx2<kLimbs>(o, r, count, mag);
        return;
    }
#endif
    LookupPortable<kLimbs>(o, r, count, mag);
}

inline void LookupAff(Aff& out, const Aff* row, int count, unsigned mag) { LookupPoint(out, row, count, mag); }

// Entry mag - 1 of a row of Jacobian points (zeros for 0).
inline void LookupJac(Jac& out, const Jac* row, int count, unsigned mag) { LookupPoint(out, row, count, mag); }

}  // namespace smalgo

#endif

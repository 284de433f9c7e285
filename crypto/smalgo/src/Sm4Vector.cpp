// SM4 rounds on many blocks at once with the processor's vector units.
//
// The SM4 S-box is the inversion in GF(2^8) between two affine maps, and its
// field is isomorphic to the AES field, so S(x) = Post(inverse_AES(Pre x))
// with Pre and Post affine (constant parts included). GFNI computes an affine
// map and "inverse then affine" on every byte of a register; without GFNI,
// VAES's AESENCLAST does the AES S-box (inverse then AES's own affine map)
// on two 128-bit lanes and the two outer maps are nibble look-ups with
// PSHUFB in registers; without VAES, AES-NI's AESENCLAST does each lane in
// turn, the rest of the round still on the whole 256-bit register (on
// 128-bit registers alone it ran no faster than the portable tables). None
// reads memory at an index taken from the data. The matrices come from
// gen/sm4_affine.py, and the tests hold every path to the portable code on
// inputs that give every byte value to the S-box.
//
// The blocks are loaded four to a 128-bit lane and transposed, so that each
// register holds one word of every block; a round is then the same work on
// all of them.
#include "Sm4Path.h"

#include <cstring>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which -W(maybe-)uninitialized reports wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#define SM4V_GFNI_TARGET __attribute__((target("avx512f,avx512bw,gfni")))
#define SM4V_VAES_TARGET __attribute__((target("avx2,aes,vaes")))
#define SM4V_AESNI_TARGET __attribute__((target("avx2,aes")))

namespace {

// GFNI form: row i of a matrix is byte 7 - i of the word.
constexpr long long kGfniPre = 0x4c287db91a22505dLL;
constexpr int kGfniPreConstant = 0x3e;
constexpr long long kGfniPost = (long long)0xf3ab34a974a6b589ULL;
constexpr int kGfniPostConstant = 0xd3;

// The same maps as look-ups of the low and the high nibble; Post here
// follows the AES S-box's own affine map, so it undoes that map first.
#define SM4V_PRE_LOW 0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07, 0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98
#define SM4V_PRE_HIGH 0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37, 0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f
#define SM4V_POST_LOW 0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20, 0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47
#define SM4V_POST_HIGH 0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d, 0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed

// Bytes of each 32-bit word reversed: SM4's words are big-endian.
#define SM4V_SWAP_WORDS 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12

constexpr size_t kBlock = 16;

// ---- GFNI and AVX-512: 16 blocks in four registers, two such sets at once.

struct CGfniConstants {
    __m512i swap, pre, post;
};

SM4V_GFNI_TARGET inline CGfniConstants GfniConstants()
{
    const unsigned char swap[16] = {SM4V_SWAP_WORDS};
    CGfniConstants c;
    c.swap = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(swap)));
    c.pre = _mm512_set1_epi64(kGfniPre);
    c.post = _mm512_set1_epi64(kGfniPost);
    return c;
}

SM4V_GFNI_TARGET inline void Transpose(__m512i& a, __m512i& b, __m512i& c, __m512i& d)
{
    __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpackhi_epi32(a, b);
    __m512i t2 = _mm512_unpacklo_epi32(c, d), t3 = _mm512_unpackhi_epi32(c, d);
    a = _mm512_unpacklo_epi64(t0, t2);
    b = _mm512_unpackhi_epi64(t0, t2);
    c = _mm512_unpacklo_epi64(t1, t3);
    d = _mm512_unpackhi_epi64(t1, t3);
}

// x0 ^ L(S(x1 ^ x2 ^ x3 ^ k)), L(b) = b ^ b<<<2 ^ b<<<10 ^ b<<<18 ^ b<<<24.
SM4V_GFNI_TARGET inline __m512i GfniRound(const CGfniConstants& c, __m512i x0, __m512i x1, __m512i x2, __m512i x3,
                                          __m512i k)
{
    __m512i s = _mm512_xor_si512(_mm512_ternarylogic_epi32(x1, x2, x3, 0x96), k);
    s = _mm512_gf2p8affine_epi64_epi8(s, c.pre, kGfniPreConstant);
    s = _mm512_gf2p8affineinv_epi64_epi8(s, c.post, kGfniPostConstant);
    __m512i t = _mm512_ternarylogic_epi32(x0, s, _mm512_rol_epi32(s, 2), 0x96);
    t = _mm512_ternarylogic_epi32(t, _mm512_rol_epi32(s, 10), _mm512_rol_epi32(s, 18), 0x96);
    return _mm512_xor_si512(t, _mm512_rol_epi32(s, 24));
}

// N sets of 16 blocks (N * 256 bytes), all loaded before any is stored.
template <int N>
SM4V_GFNI_TARGET inline void GfniGroup(const CGfniConstants& c, const unsigned char* in, unsigned char* out,
                                       const uint32_t* keys)
{
    __m512i x[N][4];
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) x[n][i] = _mm512_shuffle_epi8(_mm512_loadu_si512(in + 256 * n + 64 * i), c.swap);
        Transpose(x[n][0], x[n][1], x[n][2], x[n][3]);
    }
    for (int r = 0; r < 32; r += 4) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            __m512i k = _mm512_set1_epi32((int)keys[r + q]);
#pragma GCC unroll 4
            for (int n = 0; n < N; ++n)
                x[n][q] = GfniRound(c, x[n][q], x[n][(q + 1) & 3], x[n][(q + 2) & 3], x[n][(q + 3) & 3], k);
        }
    }
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        // the output is the last four words in reverse order
        Transpose(x[n][3], x[n][2], x[n][1], x[n][0]);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            _mm512_storeu_si512(out + 256 * n + 64 * i, _mm512_shuffle_epi8(x[n][3 - i], c.swap));
    }
}

SM4V_GFNI_TARGET void GfniBlocks(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t* keys)
{
    const CGfniConstants c = GfniConstants();
    for (; blocks >= 32; blocks -= 32, in += 32 * kBlock, out += 32 * kBlock) GfniGroup<2>(c, in, out, keys);
    if (blocks >= 16) {
        GfniGroup<1>(c, in, out, keys);
        blocks -= 16, in += 16 * kBlock, out += 16 * kBlock;
    }
    if (blocks > 0) {
        unsigned char buf[16 * kBlock] = {};
        memcpy(buf, in, blocks * kBlock);
        GfniGroup<1>(c, buf, buf, keys);
        memcpy(out, buf, blocks * kBlock);
        memset(buf, 0, sizeof(buf));
        __asm__ __volatile__("" : : "r"(buf) : "memory");  // keep the wipe
    }
}

// ---- AVX2: 8 blocks in four registers, two such sets at once
// (Sm4Avx2Rounds.h), with VAES or with AES-NI on each half.

namespace vaes {

#define SM4V_AVX2_TARGET SM4V_VAES_TARGET
SM4V_AVX2_TARGET inline __m256i AesLast(__m256i s) { return _mm256_aesenclast_epi128(s, _mm256_setzero_si256()); }
#include "Sm4Avx2Rounds.h"
#undef SM4V_AVX2_TARGET

}  // namespace vaes

namespace aesni {

#define SM4V_AVX2_TARGET SM4V_AESNI_TARGET
SM4V_AVX2_TARGET inline __m256i AesLast(__m256i s)
{
    __m128i low = _mm_aesenclast_si128(_mm256_castsi256_si128(s), _mm_setzero_si128());
    __m128i high = _mm_aesenclast_si128(_mm256_extracti128_si256(s, 1), _mm_setzero_si128());
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}
#include "Sm4Avx2Rounds.h"
#undef SM4V_AVX2_TARGET

}  // namespace aesni

}  // namespace

namespace smalgo {

bool Sm4CpuHasGfni()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

bool Sm4CpuHasVaes()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("vaes") && __builtin_cpu_supports("avx2");
}

bool Sm4CpuHasAesni()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx2");
}

void Sm4BlocksGfni(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t keys[32])
{
    GfniBlocks(in, out, blocks, keys);
}

void Sm4BlocksVaes(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t keys[32])
{
    vaes::Avx2Blocks(in, out, blocks, keys);
}

void Sm4BlocksAesni(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t keys[32])
{
    aesni::Avx2Blocks(in, out, blocks, keys);
}

}  // namespace smalgo

#else  // no x86-64 vector paths: the portable code runs everywhere else

namespace smalgo {

bool Sm4CpuHasGfni() { return false; }
bool Sm4CpuHasVaes() { return false; }
bool Sm4CpuHasAesni() { return false; }
void Sm4BlocksGfni(const unsigned char*, unsigned char*, size_t, const uint32_t*) {}
void Sm4BlocksVaes(const unsigned char*, unsigned char*, size_t, const uint32_t*) {}
void Sm4BlocksAesni(const unsigned char*, unsigned char*, size_t, const uint32_t*) {}

}  // namespace smalgo

#endif

// SM4 rounds on eight blocks to a 256-bit register with AVX2, the S-box
// through the AES S-box (Sm4Vector.cpp says how). Sm4Vector.cpp includes this
// once for each form of AESENCLAST: VAES on the whole register, or AES-NI on
// its two halves. The includer defines SM4V_AVX2_TARGET (the instruction
// sets) and, in the same namespace, AesLast(): AESENCLAST with a zero key on
// both 128-bit lanes. No include guard: it is meant to be read twice.

struct CAvx2Constants {
    __m256i swap, low4, preLow, preHigh, postLow, postHigh, unshiftRows, rot8, rot16, rot24;
};

SM4V_AVX2_TARGET inline __m256i BothLanes(__m128i v) { return _mm256_broadcastsi128_si256(v); }

SM4V_AVX2_TARGET inline CAvx2Constants Avx2Constants()
{
    CAvx2Constants c;
    c.swap = BothLanes(_mm_setr_epi8(SM4V_SWAP_WORDS));
    c.low4 = _mm256_set1_epi8(0x0f);
    c.preLow = BothLanes(_mm_setr_epi8(SM4V_PRE_LOW));
    c.preHigh = BothLanes(_mm_setr_epi8(SM4V_PRE_HIGH));
    c.postLow = BothLanes(_mm_setr_epi8(SM4V_POST_LOW));
    c.postHigh = BothLanes(_mm_setr_epi8(SM4V_POST_HIGH));
    // AESENCLAST shifts the rows after the S-box; the bytes go in unshifted
    // so that each comes out where it was.
    c.unshiftRows = BothLanes(_mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3));
    c.rot8 = BothLanes(_mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    c.rot16 = BothLanes(_mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    c.rot24 = BothLanes(_mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
    return c;
}

SM4V_AVX2_TARGET inline __m256i Nibbles(const CAvx2Constants& c, __m256i x, __m256i low, __m256i high)
{
    __m256i l = _mm256_shuffle_epi8(low, _mm256_and_si256(x, c.low4));
    __m256i h = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), c.low4));
    return _mm256_xor_si256(l, h);
}

SM4V_AVX2_TARGET inline void Transpose(__m256i& a, __m256i& b, __m256i& c, __m256i& d)
{
    __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpackhi_epi32(a, b);
    __m256i t2 = _mm256_unpacklo_epi32(c, d), t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t2);
    b = _mm256_unpackhi_epi64(t0, t2);
    c = _mm256_unpacklo_epi64(t1, t3);
    d = _mm256_unpackhi_epi64(t1, t3);
}

SM4V_AVX2_TARGET inline __m256i Avx2Round(const CAvx2Constants& c, __m256i x0, __m256i x1, __m256i x2, __m256i x3,
                                          __m256i k)
{
    __m256i s = _mm256_xor_si256(_mm256_xor_si256(x1, x2), _mm256_xor_si256(x3, k));
    s = _mm256_shuffle_epi8(Nibbles(c, s, c.preLow, c.preHigh), c.unshiftRows);
    s = Nibbles(c, AesLast(s), c.postLow, c.postHigh);
    // L(s) = s ^ s<<<24 ^ (s ^ s<<<8 ^ s<<<16)<<<2
    __m256i u = _mm256_xor_si256(_mm256_xor_si256(s, _mm256_shuffle_epi8(s, c.rot8)), _mm256_shuffle_epi8(s, c.rot16));
    u = _mm256_or_si256(_mm256_slli_epi32(u, 2), _mm256_srli_epi32(u, 30));
    return _mm256_xor_si256(_mm256_xor_si256(x0, s), _mm256_xor_si256(_mm256_shuffle_epi8(s, c.rot24), u));
}

template <int N>
SM4V_AVX2_TARGET inline void Avx2Group(const CAvx2Constants& c, const unsigned char* in, unsigned char* out,
                                       const uint32_t* keys)
{
    __m256i x[N][4];
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            x[n][i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 128 * n + 32 * i)),
                                          c.swap);
        Transpose(x[n][0], x[n][1], x[n][2], x[n][3]);
    }
    for (int r = 0; r < 32; r += 4) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            __m256i k = _mm256_set1_epi32((int)keys[r + q]);
#pragma GCC unroll 4
            for (int n = 0; n < N; ++n)
                x[n][q] = Avx2Round(c, x[n][q], x[n][(q + 1) & 3], x[n][(q + 2) & 3], x[n][(q + 3) & 3], k);
        }
    }
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        Transpose(x[n][3], x[n][2], x[n][1], x[n][0]);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 128 * n + 32 * i),
                                _mm256_shuffle_epi8(x[n][3 - i], c.swap));
    }
}

SM4V_AVX2_TARGET void Avx2Blocks(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t* keys)
{
    const CAvx2Constants c = Avx2Constants();
    for (; blocks >= 16; blocks -= 16, in += 16 * kBlock, out += 16 * kBlock) Avx2Group<2>(c, in, out, keys);
    if (blocks >= 8) {
        Avx2Group<1>(c, in, out, keys);
        blocks -= 8, in += 8 * kBlock, out += 8 * kBlock;
    }
    if (blocks > 0) {
        unsigned char buf[8 * kBlock] = {};
        memcpy(buf, in, blocks * kBlock);
        Avx2Group<1>(c, buf, buf, keys);
        memcpy(out, buf, blocks * kBlock);
        memset(buf, 0, sizeof(buf));
        __asm__ __volatile__("" : : "r"(buf) : "memory");  // keep the wipe
    }
}

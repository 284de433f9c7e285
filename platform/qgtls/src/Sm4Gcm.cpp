/*
 * Encrypts and authenticates with SM4 in counter mode plus GHASH. SetKey must succeed first: it
 * expands the round keys, encrypts a zero block to get the hash key H, and prepares either powers
 * of H or a 16-entry table, depending on the flag fixed at construction. Seal runs Ctr and then
 * Tag over the ciphertext it produced; Open recomputes the tag over its input and runs Ctr only
 * after a match. Both hash paths take and leave the running state in the same byte order, so Tag
 * need not know which one is active.
 */
#include "Sm4Gcm.h"

#include "smalgo.h"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <wmmintrin.h>
#define QG_GCM_CLMUL 1
#endif

namespace qgtls {

namespace {

constexpr size_t kBlock = 16;
// Bounds the two stack buffers in Ctr to 64 * 16 = 1024 bytes each, whatever the message length.
constexpr size_t kCtrChunk = 64; // counter blocks encrypted per SM4 call

// Indexed by the four bits a right shift pushes out of the low end; the entry is folded back into
// the top. Entries combine by XOR: entry 3 is entry 1 ^ entry 2, 0x1C20 ^ 0x3840 = 0x2460.
const uint64_t kRem4[16] = {
    uint64_t(0x0000) << 48, uint64_t(0x1C20) << 48, uint64_t(0x3840) << 48, uint64_t(0x2460) << 48,
    uint64_t(0x7080) << 48, uint64_t(0x6CA0) << 48, uint64_t(0x48C0) << 48, uint64_t(0x54E0) << 48,
    uint64_t(0xE100) << 48, uint64_t(0xFD20) << 48, uint64_t(0xD940) << 48, uint64_t(0xC560) << 48,
    uint64_t(0x9180) << 48, uint64_t(0x8DA0) << 48, uint64_t(0xA9C0) << 48, uint64_t(0xB5E0) << 48};

// Big-endian load, so the first bit of a block becomes the top bit of hi. In GCM's bit order that
// is the coefficient of x^0, which is why multiplying by x is a right shift below.
uint64_t Load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

void Store64(uint64_t v, uint8_t* p) {
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

// The counter fills the last four bytes big-endian: 258 gives 00 00 01 02.
void CounterBlock(const uint8_t nonce[12], uint32_t counter, uint8_t out[16]) {
    std::memcpy(out, nonce, 12);
    out[12] = uint8_t(counter >> 24);
    out[13] = uint8_t(counter >> 16);
    out[14] = uint8_t(counter >> 8);
    out[15] = uint8_t(counter);
}

void Xor(const uint8_t* a, const uint8_t* b, size_t length, uint8_t* out) {
    size_t i = 0;
    // memcpy keeps unaligned buffers legal. Each word is loaded before it is stored, so out may be
    // the same buffer as a or b.
    for (; i + 8 <= length; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < length; ++i)
        out[i] = a[i] ^ b[i];
}

#ifdef QG_GCM_CLMUL
// GCM's bit-reflected multiplication on byte-reversed operands: 256-bit
// carry-less product, shifted left by one and reduced modulo
// x^128 + x^7 + x^2 + x + 1 (Gueron-Kounavis). No table, no branch on data.
#define QG_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

QG_CLMUL_TARGET inline __m128i ByteSwap(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

QG_CLMUL_TARGET inline __m128i LoadSwapped(const uint8_t* p) {
    return ByteSwap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

/* lo:hi ^= a * b, unreduced. */
QG_CLMUL_TARGET inline void MultiplyAdd(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    // Schoolbook product: the two cross terms straddle the 64-bit middle, so their low half goes
    // into lo and their high half into hi.
    __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    lo = _mm_xor_si128(lo, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x00), _mm_slli_si128(middle, 8)));
    hi = _mm_xor_si128(hi, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x11), _mm_srli_si128(middle, 8)));
}

QG_CLMUL_TARGET inline __m128i Reduce(__m128i lo, __m128i hi) {
    // Shift the 256-bit product left by one bit (the operands are reflected).
    __m128i loCarry = _mm_srli_epi32(lo, 31), hiCarry = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    // Shifts work per 32-bit lane, so each lane's lost top bit moves to the next lane by hand;
    // this one crosses from lo into hi. The top bit of hi can be dropped, since a product of two
    // 128-bit polynomials has degree 254 at most.
    __m128i cross = _mm_srli_si128(loCarry, 12);
    hi = _mm_or_si128(_mm_or_si128(hi, _mm_slli_si128(hiCarry, 4)), cross);
    lo = _mm_or_si128(lo, _mm_slli_si128(loCarry, 4));
    // First phase of the reduction.
    __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    // Keeps the lanes that the 12-byte shift on the next line discards; they rejoin in the second
    // phase.
    __m128i carried = _mm_srli_si128(a, 4);
    lo = _mm_xor_si128(lo, _mm_slli_si128(a, 12));
    // Second phase.
    __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    b = _mm_xor_si128(b, carried);
    return _mm_xor_si128(hi, _mm_xor_si128(lo, b));
}

QG_CLMUL_TARGET inline __m128i GfMultiply(__m128i a, __m128i b) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    MultiplyAdd(a, b, lo, hi);
    return Reduce(lo, hi);
}

// Leaves H^(i+1) in powers[i], already byte-swapped, so ClmulHash loads them without swapping.
QG_CLMUL_TARGET void ClmulPowers(const uint8_t h[16], uint8_t powers[4][16]) {
    __m128i h1 = LoadSwapped(h), p = h1;
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(powers[i]), p);
        p = GfMultiply(p, h1);
    }
}

/* Four blocks per reduction: X' = (X + D0)H^4 + D1 H^3 + D2 H^2 + D3 H. */
QG_CLMUL_TARGET void ClmulHash(const uint8_t powers[4][16], uint8_t x[16], const uint8_t* data, size_t length) {
    __m128i h[4];
    for (int i = 0; i < 4; ++i)
        h[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers[i]));
    __m128i acc = LoadSwapped(x);
    for (; length >= 4 * kBlock; data += 4 * kBlock, length -= 4 * kBlock) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        // The running state joins only the first block, which takes the highest power, H^4.
        // Reduction is linear, so the four products can be summed before one Reduce.
        MultiplyAdd(_mm_xor_si128(acc, LoadSwapped(data)), h[3], lo, hi);
        MultiplyAdd(LoadSwapped(data + 16), h[2], lo, hi);
        MultiplyAdd(LoadSwapped(data + 32), h[1], lo, hi);
        MultiplyAdd(LoadSwapped(data + 48), h[0], lo, hi);
        acc = Reduce(lo, hi);
    }
    for (; length >= kBlock; data += kBlock, length -= kBlock)
        acc = GfMultiply(_mm_xor_si128(acc, LoadSwapped(data)), h[0]);
    // A short tail is zero-padded to a block. For 100 bytes, 64 go through the wide loop, 32
    // through the single-block loop and 4 end here.
    if (length > 0) {
        uint8_t last[16] = {};
        std::memcpy(last, data, length);
        acc = GfMultiply(_mm_xor_si128(acc, LoadSwapped(last)), h[0]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x), ByteSwap(acc));
}

bool HaveClmul() {
    // Must be consulted before any function marked QG_CLMUL_TARGET runs, as those use instructions
    // the processor may lack.
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}
#else
bool HaveClmul() { return false; }
#endif

} // namespace

// The choice must not change later: SetKey fills only the tables of the chosen path, and Hash
// reads only those.
CSm4Gcm::CSm4Gcm(bool useClmul) : m_clmul(useClmul && HaveClmul()) {}

CSm4Gcm::~CSm4Gcm() {
    OPENSSL_cleanse(m_roundKeys, sizeof(m_roundKeys));
    OPENSSL_cleanse(m_table, sizeof(m_table));
    OPENSSL_cleanse(m_hPowers, sizeof(m_hPowers));
}

bool CSm4Gcm::SetKey(const uint8_t key[16]) {
    // Cleared first, so a failed key change leaves the object refusing to work instead of using
    // half-replaced keys.
    m_keyed = false;
    if (SM4_KEY_INIT(key, 16, m_roundKeys, 32) != 1)
        return false;
    uint8_t zero[16] = {}, h[16];
    SM4_X_ECB_EN_MODE(zero, 16, m_roundKeys, h);
#ifdef QG_GCM_CLMUL
    if (m_clmul) {
        ClmulPowers(h, m_hPowers);
        OPENSSL_cleanse(h, sizeof(h));
        m_keyed = true;
        return true;
    }
#endif
    U128 v = {Load64(h), Load64(h + 8)};
    m_table[0] = {0, 0};
    // Index bits are reflected too: 8 stands for H, and 4, 2 and 1 for H times x, x^2 and x^3.
    m_table[8] = v;
    for (int i = 4; i > 0; i >>= 1) {
        // A mask instead of a branch: all ones when the bit about to be shifted out is set. It
        // must be taken before v.lo changes, and v.lo needs the old v.hi.
        uint64_t t = uint64_t(0xe1) << 56 & (0 - (v.lo & 1));
        v.lo = v.hi << 63 | v.lo >> 1;
        v.hi = v.hi >> 1 ^ t;
        m_table[i] = v;
    }
    // The other entries are sums of those four, for example m_table[6] = m_table[4] ^ m_table[2].
    for (int i = 2; i < 16; i <<= 1)
        for (int j = 1; j < i; ++j)
            m_table[i + j] = {m_table[i].hi ^ m_table[j].hi, m_table[i].lo ^ m_table[j].lo};
    OPENSSL_cleanse(h, sizeof(h));
    m_keyed = true;
    return true;
}

// Horner's rule over the 32 nibbles of x, from the last byte to the first and the low nibble
// before the high: shift z by four bits, fold back what fell off, add the table entry.
void CSm4Gcm::Multiply(uint8_t x[16]) const {
    int cnt = 15;
    size_t nlo = x[15] & 0xf, nhi = x[15] >> 4;
    U128 z = m_table[nlo];
    for (;;) {
        size_t rem = size_t(z.lo & 0xf);
        z.lo = z.hi << 60 | z.lo >> 4;
        z.hi = z.hi >> 4 ^ kRem4[rem];
        z.hi ^= m_table[nhi].hi;
        z.lo ^= m_table[nhi].lo;
        if (--cnt < 0)
            break;
        nlo = x[cnt] & 0xf;
        nhi = x[cnt] >> 4;
        rem = size_t(z.lo & 0xf);
        z.lo = z.hi << 60 | z.lo >> 4;
        z.hi = z.hi >> 4 ^ kRem4[rem];
        z.hi ^= m_table[nlo].hi;
        z.lo ^= m_table[nlo].lo;
    }
    Store64(z.hi, x);
    Store64(z.lo, x + 8);
}

// Each call pads its own last block with zeros, so only the final piece of a section may have a
// length that is not a multiple of 16.
void CSm4Gcm::Hash(uint8_t x[16], const uint8_t* data, size_t length) const {
#ifdef QG_GCM_CLMUL
    if (m_clmul) {
        ClmulHash(m_hPowers, x, data, length);
        return;
    }
#endif
    while (length > 0) {
        size_t n = length < kBlock ? length : kBlock;
        for (size_t i = 0; i < n; ++i)
            x[i] ^= data[i];
        Multiply(x);
        data += n;
        length -= n;
    }
}

void CSm4Gcm::Tag(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* cipher,
                  size_t length, uint8_t tag[16]) const {
    uint8_t x[16] = {};
    // Separate calls make the ciphertext start on a fresh block after the padded associated data.
    // The closing block holds both lengths in bits: 13 and 20 bytes give 104 and 160.
    Hash(x, aad, aadLength);
    Hash(x, cipher, length);
    uint8_t lengths[16];
    Store64(uint64_t(aadLength) * 8, lengths);
    Store64(uint64_t(length) * 8, lengths + 8);
    Hash(x, lengths, 16);
    uint8_t j0[16], mask[16];
    CounterBlock(nonce, 1, j0);
    SM4_X_ECB_EN_MODE(j0, 16, m_roundKeys, mask);
    Xor(x, mask, 16, tag);
    OPENSSL_cleanse(mask, sizeof(mask));
}

void CSm4Gcm::Ctr(const uint8_t nonce[12], const uint8_t* in, size_t length, uint8_t* out) const {
    uint8_t counters[kCtrChunk * kBlock], stream[kCtrChunk * kBlock];
    uint32_t counter = 2; // block 1 masks the tag; a record never wraps the low 32 bits
    while (length > 0) {
        size_t blocks = (length + kBlock - 1) / kBlock;
        if (blocks > kCtrChunk)
            blocks = kCtrChunk;
        for (size_t i = 0; i < blocks; ++i)
            CounterBlock(nonce, counter++, counters + i * kBlock);
        SM4_X_ECB_EN_MODE(counters, int(blocks * kBlock), m_roundKeys, stream);
        // The last block's unused key stream is dropped. 1500 bytes take 64 blocks (counters 2 to
        // 65), then 30 (66 to 95), of which 476 bytes are used.
        size_t n = blocks * kBlock < length ? blocks * kBlock : length;
        Xor(in, stream, n, out);
        in += n;
        out += n;
        length -= n;
    }
    OPENSSL_cleanse(stream, sizeof(stream));
}

// The caller must never repeat a nonce under one key: the key stream would repeat, and nothing
// here checks for it.
bool CSm4Gcm::Seal(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* in, size_t length,
                   uint8_t* out, uint8_t tag[16]) {
    if (!m_keyed)
        return false;
    Ctr(nonce, in, length, out);
    Tag(nonce, aad, aadLength, out, length, tag);
    return true;
}

bool CSm4Gcm::Open(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* in, size_t length,
                   const uint8_t tag[16], uint8_t* out) {
    uint8_t expected[16];
    if (!m_keyed)
        return false;
    Tag(nonce, aad, aadLength, in, length, expected);
    // The comparison takes the same time wherever the tags differ, so timing does not tell how
    // many bytes matched.
    if (CRYPTO_memcmp(expected, tag, 16) != 0)
        return false;
    Ctr(nonce, in, length, out);
    return true;
}

} // namespace qgtls

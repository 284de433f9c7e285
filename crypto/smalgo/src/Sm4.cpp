// SM4 block cipher, ECB and CBC over whole 16-byte blocks. Independent
// blocks go to the processor's vector units where it has them (Sm4Path.h);
// the portable code works on four at a time so that their table look-ups
// overlap.
#include "Bits32.h"
#include "Buffer.h"
#include "Sm4Path.h"
#include "Sm4Rounds.h"

#include <qg_export.h>
#include <smalgo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

using smalgo::Load32;
using smalgo::Rotl;
using smalgo::Store32;

namespace {

// SM4 key expansion and the ECB and CBC modes over whole blocks, behind a C interface. ExpandKey
// makes 32 round keys from 16 key bytes, and both directions use that one array, decryption
// walking it backwards. ECB and CBC decryption pass their blocks to ParallelBlocks, which takes a
// vector routine or the table code according to g_path; CBC encryption is serial and goes through
// EncryptWords instead. g_path is the only state that changes between calls, set on first use or
// by SMALGO_Sm4UsePath.
const uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

const uint32_t kFK[4] = {0xa3b1bac6u, 0x56aa3350u, 0x677d9197u, 0xb27022dcu};


// Substitutes each byte in its own place with no linear step, which is why the key schedule uses
// it rather than the combined tables.
uint32_t Tau(uint32_t x)
{
    return ((uint32_t)kSbox[x >> 24] << 24) | ((uint32_t)kSbox[(x >> 16) & 0xff] << 16) |
           ((uint32_t)kSbox[(x >> 8) & 0xff] << 8) | kSbox[x & 0xff];
}

}  // namespace

namespace smalgo {

// Each entry joins the S-box with the cipher's linear step. That step commutes with rotation, so
// one value l serves all four byte positions: t[3] is for the lowest byte and t[0] for the
// highest. For x = 0, b is 0xd6, l is 0xd55b5b8e and t[0][0] is 0x8ed55b5b.
Sm4Tables::Sm4Tables()
{
    for (int x = 0; x < 256; ++x) {
        uint32_t b = kSbox[x];
        uint32_t l = b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
        t[3][x] = l;
        t[2][x] = Rotl(l, 8);
        t[1][x] = Rotl(l, 16);
        t[0][x] = Rotl(l, 24);
    }
}

// Filled by a constructor at static initialisation; kSbox is constant data and so is ready before
// it runs.
const Sm4Tables kSm4Tables;

}  // namespace smalgo

namespace {

using smalgo::Sm4T;

// k is a sliding window over the last four schedule words; each new word is both a round key and
// the next word of the window.
void ExpandKey(const unsigned char* key, uint32_t rk[32])
{
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = Load32(key + 4 * i) ^ kFK[i];
    for (int i = 0; i < 32; ++i) {
        uint32_t ck = 0;
        // Byte j of the constant, highest first, is (4i + j) * 7 mod 256: i = 0 gives 0x00070e15
        // and i = 1 gives 0x1c232a31.
        for (int j = 0; j < 4; ++j) ck |= (uint32_t)(((4 * i + j) * 7) & 0xff) << (24 - 8 * j);
        uint32_t b = Tau(k[1] ^ k[2] ^ k[3] ^ ck);
        // The key schedule rotates by 13 and 23, not by the data rounds' 2, 10, 18 and 24.
        uint32_t n = k[0] ^ b ^ Rotl(b, 13) ^ Rotl(b, 23);
        rk[i] = n;
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = n;
    }
}

// N blocks through the 32 rounds; step is +1 (encrypt) or -1 (decrypt).
template <int N>
inline void Blocks(const unsigned char* in, unsigned char* out, const uint32_t* rk, int step)
{
    uint32_t x[N][4];
    for (int b = 0; b < N; ++b)
        for (int i = 0; i < 4; ++i) x[b][i] = Load32(in + 16 * b + 4 * i);
    // With step -1 the index (r + q) * step runs down from rk[31]: r = 4, q = 1 reads rk[5] when
    // encrypting and rk[26] when decrypting.
    const uint32_t* k = step > 0 ? rk : rk + 31;
    for (int r = 0; r < 32; r += 4) {
        // The word being replaced moves with q, so no words are shifted; after four rounds the
        // roles are back where they began.
        for (int q = 0; q < 4; ++q) {
            uint32_t key = k[(r + q) * step];
            // the word written last round goes in last: one XOR on the critical path
            for (int b = 0; b < N; ++b)
                x[b][q] ^= Sm4T((x[b][(q + 1) & 3] ^ x[b][(q + 2) & 3] ^ key) ^ x[b][(q + 3) & 3]);
        }
    }
    // SM4 outputs its last four words in reverse order. Storing starts only after all N blocks
    // were loaded, so in and out may be the same.
    for (int b = 0; b < N; ++b)
        for (int i = 0; i < 4; ++i) Store32(out + 16 * b + 4 * i, x[b][3 - i]);
}

// Work on a private copy when the output starts inside the input, so the
// whole input is read before it is overwritten. Separate buffers, the
// packet paths' case, allocate nothing.
struct InputView {
    const unsigned char* p;
    std::unique_ptr<smalgo::CBuffer> copy;
    InputView(const unsigned char* in, size_t len, const unsigned char* out) : p(in)
    {
        // An output at or before the input needs no copy, since forward processing then overwrites
        // only bytes already read. With len 64, out = in + 16 is copied, but out = in and out = in
        // + 64 are not.
        if (!(out > in && out < in + len)) return;
        copy.reset(new (std::nothrow) smalgo::CBuffer(len));
        if (copy && copy->Ok()) {
            memcpy(copy->Data(), in, len);
            p = copy->Data();
        }
    }
};

bool PathSupported(int path)
{
    switch (path) {
    case SMALGO_SM4_PORTABLE: return true;
    case SMALGO_SM4_VAES: return smalgo::Sm4CpuHasVaes();
    case SMALGO_SM4_GFNI: return smalgo::Sm4CpuHasGfni();
    case SMALGO_SM4_AESNI: return smalgo::Sm4CpuHasAesni();
    default: return false;
    }
}

int BestPath()
{
    // Only the variable's presence counts, not its value; it is looked at when the path is first
    // chosen.
    if (getenv("QG_SM4_PORTABLE") != nullptr) return SMALGO_SM4_PORTABLE;
    if (smalgo::Sm4CpuHasGfni()) return SMALGO_SM4_GFNI;
    if (smalgo::Sm4CpuHasVaes()) return SMALGO_SM4_VAES;
    if (smalgo::Sm4CpuHasAesni()) return SMALGO_SM4_AESNI;
    return SMALGO_SM4_PORTABLE;
}

// -1 means not chosen yet. Relaxed order is enough because the number guards no other data.
std::atomic<int> g_path{-1};

int CurrentPath()
{
    int path = g_path.load(std::memory_order_relaxed);
    if (path < 0) {
        // A failed exchange loads the stored value into path, so a concurrent SMALGO_Sm4UsePath is
        // neither overwritten nor misreported.
        int best = BestPath();
        // a path chosen meanwhile stays
        path = g_path.compare_exchange_strong(path, best, std::memory_order_relaxed) ? best : path;
    }
    return path;
}

// Independent blocks; step is +1 (encrypt) or -1 (decrypt). The vector
// paths read each group whole before writing it, as Blocks<N> does.
void ParallelBlocks(const unsigned char* in, unsigned char* out, size_t blocks, const uint32_t* rk, int step)
{
    int path = CurrentPath();
    if (path != SMALGO_SM4_PORTABLE) {
        uint32_t keys[32];
        // The vector routines take the keys in order of use, so one routine serves both
        // directions.
        for (int i = 0; i < 32; ++i) keys[i] = step > 0 ? rk[i] : rk[31 - i];
        if (path == SMALGO_SM4_GFNI)
            smalgo::Sm4BlocksGfni(in, out, blocks, keys);
        else if (path == SMALGO_SM4_VAES)
            smalgo::Sm4BlocksVaes(in, out, blocks, keys);
        else
            smalgo::Sm4BlocksAesni(in, out, blocks, keys);
        return;
    }
    // Seven blocks, for example, go as one group of four and three single ones.
    size_t off = 0, n = blocks * 16;
    for (; off + 64 <= n; off += 64) Blocks<4>(in + off, out + off, rk, step);
    for (; off < n; off += 16) Blocks<1>(in + off, out + off, rk, step);
}

void Ecb(const unsigned char* in, int len, const uint32_t* rk, unsigned char* out, int step)
{
    // This also stops negative lengths before the cast to size_t would make them huge. Bytes past
    // the last whole block are ignored: len 47 processes 32.
    if (len < 16) return;
    size_t n = (size_t)len / 16 * 16;
    InputView v(in, n, out);
    ParallelBlocks(v.p, out, n / 16, rk, step);
}

inline void Xor16(unsigned char* r, const unsigned char* a, const unsigned char* b)
{
    for (int i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
}

// One block with the chaining kept in words. Each round's input is formed
// from the previous round's table output directly:
//   y[i+1] = (w[i+2] ^ w[i+3] ^ rk[i+1] ^ w[i]) ^ T(y[i]),
// so only the table look-ups and their XOR lie on the serial path.
inline void EncryptWords(uint32_t w[36], const uint32_t* rk)
{
    uint32_t y = w[1] ^ w[2] ^ w[3] ^ rk[0];
    for (int i = 0; i < 32; ++i) {
        uint32_t t = Sm4T(y);
        w[i + 4] = w[i] ^ t;
        // There is no rk[32], so the last round forms no further input.
        if (i < 31) y = (w[i + 2] ^ w[i + 3] ^ rk[i + 1] ^ w[i]) ^ t;
    }
}

void CbcEncrypt(const unsigned char* in, int len, const uint32_t* rk, const unsigned char* iv, unsigned char* out)
{
    if (len < 16) return;
    size_t n = (size_t)len / 16 * 16;
    InputView v(in, n, out);
    uint32_t c[4];
    for (int i = 0; i < 4; ++i) c[i] = Load32(iv + 4 * i);
    for (size_t off = 0; off < n; off += 16) {
        uint32_t w[36];
        for (int i = 0; i < 4; ++i) w[i] = Load32(v.p + off + 4 * i) ^ c[i];
        EncryptWords(w, rk);
        for (int i = 0; i < 4; ++i) {
            // The ciphertext words, reversed as in Blocks, are also the chaining value for the
            // next block. The caller's iv is not updated.
            c[i] = w[35 - i];
            Store32(out + off + 4 * i, c[i]);
        }
    }
}

void CbcDecrypt(const unsigned char* in, int len, const uint32_t* rk, const unsigned char* iv, unsigned char* out)
{
    if (len < 16) return;
    size_t n = (size_t)len / 16 * 16;
    InputView v(in, n, out);
    // a chunk's ciphertext is kept aside: out may be the input itself
    const size_t kChunk = 32 * 16;
    unsigned char chain[16], tmp[kChunk], saved[kChunk];
    memcpy(chain, iv, 16);
    // Each block's decryption needs only its own ciphertext, so a chunk is decrypted in bulk and
    // the chaining XORed in afterwards. 1040 bytes go as 512, 512 and 16.
    for (size_t off = 0; off < n; off += kChunk) {
        size_t m = n - off < kChunk ? n - off : kChunk;
        memcpy(saved, v.p + off, m);
        ParallelBlocks(saved, tmp, m / 16, rk, -1);
        Xor16(out + off, tmp, chain);
        // The preceding ciphertext comes from saved because out may already have overwritten it in
        // the input.
        for (size_t b = 16; b < m; b += 16) Xor16(out + off + b, tmp + b, saved + b - 16);
        // n is a multiple of 16, so m is at least 16 and this last block exists.
        memcpy(chain, saved + m - 16, 16);
    }
}

}  // namespace

extern "C" {

QG_EXPORT int SMALGO_Sm4Path(void) { return CurrentPath(); }

QG_EXPORT int SMALGO_Sm4PathSupported(int path) { return PathSupported(path) ? 1 : 0; }

// The choice holds for the whole process and for later calls; an unsupported path returns 0 and
// changes nothing.
QG_EXPORT int SMALGO_Sm4UsePath(int path)
{
    if (!PathSupported(path)) return 0;
    g_path.store(path, std::memory_order_relaxed);
    return 1;
}

// room counts 32-bit words, not bytes. A longer key is accepted, but only its first 16 bytes are
// used. Returns 1, or -1 with rk untouched.
QG_EXPORT int SM4_KEY_INIT(const unsigned char* key, int keyLen, uint32_t* rk, int room)
{
    if (key == nullptr || keyLen < 16 || rk == nullptr || room < 32) return -1;
    ExpandKey(key, rk);
    return 1;
}

QG_EXPORT void SM4_X_ECB_EN_MODE(const unsigned char* in, int len, const uint32_t* rk, unsigned char* out)
{
    Ecb(in, len, rk, out, 1);
}

// Takes rk exactly as SM4_KEY_INIT wrote it; the caller must not reverse it.
QG_EXPORT void SM4_X_ECB_DE_MODE(const unsigned char* in, int len, const uint32_t* rk, unsigned char* out)
{
    Ecb(in, len, rk, out, -1);
}

QG_EXPORT void SM4_X_CBC_EN_MODE(const unsigned char* in, int len, const uint32_t* rk, const unsigned char* iv,
                                 unsigned char* out)
{
    CbcEncrypt(in, len, rk, iv, out);
}

QG_EXPORT void SM4_X_CBC_DE_MODE(const unsigned char* in, int len, const uint32_t* rk, const unsigned char* iv,
                                 unsigned char* out)
{
    CbcDecrypt(in, len, rk, iv, out);
}

// Expands the key on every call and checks no arguments: key must hold 16 bytes.
QG_EXPORT void SM4_X_CBC_EN_MODE_EX(const unsigned char* in, int len, const unsigned char* key,
                                    const unsigned char* iv, unsigned char* out)
{
    uint32_t rk[32];
    ExpandKey(key, rk);
    CbcEncrypt(in, len, rk, iv, out);
}

QG_EXPORT void SM4_X_CBC_DE_MODE_EX(const unsigned char* in, int len, const unsigned char* key,
                                    const unsigned char* iv, unsigned char* out)
{
    uint32_t rk[32];
    ExpandKey(key, rk);
    CbcDecrypt(in, len, rk, iv, out);
}

}

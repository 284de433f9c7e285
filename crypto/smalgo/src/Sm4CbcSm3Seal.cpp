// HMAC-SM3 and SM4-CBC encryption of one record in a single pass. Each
// chain is serial on its own (an SM3 compression waits for the one before,
// a CBC block for the ciphertext before it), so the two are written side by
// side in one loop body: per 64 bytes one compression and four blocks, two
// SM4 rounds beside each SM3 round, for the processor to overlap. The MAC is
// complete only after the data, so the last blocks (the rest of the data, the
// MAC and the padding) are encrypted after the loop.
//
// SM4 rounds read the combined S-box tables at indices taken from the state,
// as the block modes do; SM3 reads no tables. Lengths decide every branch.
#include "Bits32.h"
#include "Sm3Core.h"
#include "Sm3Rounds.h"
#include "Sm4Rounds.h"

#include <qg_export.h>
#include <smalgo.h>

#include <climits>
#include <cstring>
#include <string.h>

using namespace smalgo;

namespace {

constexpr size_t kMacSize = 32;
constexpr size_t kBlockSize = 16;

// The constant SM3 round j adds: T_j rotated left by j mod 32.
constexpr uint32_t RoundConstant(unsigned j)
{
    uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    unsigned r = j % 32;
    return r == 0 ? t : (t << r) | (t >> (32 - r));
}
template <unsigned J>
constexpr uint32_t kRoundT = RoundConstant(J);

// One SM3 round with two SM4 rounds beside it, then the message word the
// round used is expanded in place (W[j + 16] replaces W[j]).
#define SEAL_STEP(A, B, C, D, E, F, G, H, tj, FF, GG, wj, wj4, wj7, wj13, wj3, wj10, X0, X1, X2, X3, r) \
    do {                                                                                             \
        SM3_ROUND(A, B, C, D, E, F, G, H, tj, wj, wj ^ wj4, FF, GG);                                 \
        SM4_ROUND(X0, X1, X2, X3, rk[r]);                                                            \
        SM4_ROUND(X1, X2, X3, X0, rk[(r) + 1]);                                                      \
        wj = SM3_EXPAND(wj, wj7, wj13, wj3, wj10);                                                   \
    } while (0)

// Block n (0..3) of a 64-byte chunk: CBC-encrypted, chained to the
// ciphertext before it, beside SM3 rounds 16n..16n+15 of the chunk's
// compression. The sixteen message words and the roles of the working words
// come back to where they were after sixteen rounds, so every block reads the
// same.
#define SEAL_BLOCK(n, FF, GG)                                                                         \
    do {                                                                                             \
        x0 = Load32(in + 16 * (n)) ^ c0;                                                             \
        x1 = Load32(in + 16 * (n) + 4) ^ c1;                                                         \
        x2 = Load32(in + 16 * (n) + 8) ^ c2;                                                         \
        x3 = Load32(in + 16 * (n) + 12) ^ c3;                                                        \
        SEAL_STEP(a, b, c, d, e, f, g, h, kRoundT<16 * (n) + 0>, FF, GG, w0, w4, w7, w13, w3, w10, x0, x1, x2, x3, 0); \
        SEAL_STEP(d, a, b, c, h, e, f, g, kRoundT<16 * (n) + 1>, FF, GG, w1, w5, w8, w14, w4, w11, x2, x3, x0, x1, 2); \
        SEAL_STEP(c, d, a, b, g, h, e, f, kRoundT<16 * (n) + 2>, FF, GG, w2, w6, w9, w15, w5, w12, x0, x1, x2, x3, 4); \
        SEAL_STEP(b, c, d, a, f, g, h, e, kRoundT<16 * (n) + 3>, FF, GG, w3, w7, w10, w0, w6, w13, x2, x3, x0, x1, 6); \
        SEAL_STEP(a, b, c, d, e, f, g, h, kRoundT<16 * (n) + 4>, FF, GG, w4, w8, w11, w1, w7, w14, x0, x1, x2, x3, 8); \
        SEAL_STEP(d, a, b, c, h, e, f, g, kRoundT<16 * (n) + 5>, FF, GG, w5, w9, w12, w2, w8, w15, x2, x3, x0, x1, 10); \
        SEAL_STEP(c, d, a, b, g, h, e, f, kRoundT<16 * (n) + 6>, FF, GG, w6, w10, w13, w3, w9, w0, x0, x1, x2, x3, 12); \
        SEAL_STEP(b, c, d, a, f, g, h, e, kRoundT<16 * (n) + 7>, FF, GG, w7, w11, w14, w4, w10, w1, x2, x3, x0, x1, 14); \
        SEAL_STEP(a, b, c, d, e, f, g, h, kRoundT<16 * (n) + 8>, FF, GG, w8, w12, w15, w5, w11, w2, x0, x1, x2, x3, 16); \
        SEAL_STEP(d, a, b, c, h, e, f, g, kRoundT<16 * (n) + 9>, FF, GG, w9, w13, w0, w6, w12, w3, x2, x3, x0, x1, 18); \
        SEAL_STEP(c, d, a, b, g, h, e, f, kRoundT<16 * (n) + 10>, FF, GG, w10, w14, w1, w7, w13, w4, x0, x1, x2, x3, 20); \
        SEAL_STEP(b, c, d, a, f, g, h, e, kRoundT<16 * (n) + 11>, FF, GG, w11, w15, w2, w8, w14, w5, x2, x3, x0, x1, 22); \
        SEAL_STEP(a, b, c, d, e, f, g, h, kRoundT<16 * (n) + 12>, FF, GG, w12, w0, w3, w9, w15, w6, x0, x1, x2, x3, 24); \
        SEAL_STEP(d, a, b, c, h, e, f, g, kRoundT<16 * (n) + 13>, FF, GG, w13, w1, w4, w10, w0, w7, x2, x3, x0, x1, 26); \
        SEAL_STEP(c, d, a, b, g, h, e, f, kRoundT<16 * (n) + 14>, FF, GG, w14, w2, w5, w11, w1, w8, x0, x1, x2, x3, 28); \
        SEAL_STEP(b, c, d, a, f, g, h, e, kRoundT<16 * (n) + 15>, FF, GG, w15, w3, w6, w12, w2, w9, x2, x3, x0, x1, 30); \
        c0 = x3, c1 = x2, c2 = x1, c3 = x0;                                                          \
        Store32(out + 16 * (n), c0);                                                                 \
        Store32(out + 16 * (n) + 4, c1);                                                             \
        Store32(out + 16 * (n) + 8, c2);                                                             \
        Store32(out + 16 * (n) + 12, c3);                                                            \
    } while (0)

// Compresses `chunks` message blocks into v, the first at `first` (a copy
// holding the header when there is one), the next ones in the data from
// in + 64 - head on; meanwhile CBC-encrypts the data at in into out, 64 bytes
// per compression, carrying the chaining value in chain.
void SealChunks(uint32_t v[8], uint32_t chain[4], const uint32_t* rk, const unsigned char* first,
                const unsigned char* in, unsigned char* out, size_t chunks, size_t head)
{
    uint32_t c0 = chain[0], c1 = chain[1], c2 = chain[2], c3 = chain[3];
    const unsigned char* msg = first;
    for (size_t k = 0; k < chunks; ++k) {
        uint32_t w0 = Load32(msg), w1 = Load32(msg + 4), w2 = Load32(msg + 8), w3 = Load32(msg + 12);
        uint32_t w4 = Load32(msg + 16), w5 = Load32(msg + 20), w6 = Load32(msg + 24), w7 = Load32(msg + 28);
        uint32_t w8 = Load32(msg + 32), w9 = Load32(msg + 36), w10 = Load32(msg + 40), w11 = Load32(msg + 44);
        uint32_t w12 = Load32(msg + 48), w13 = Load32(msg + 52), w14 = Load32(msg + 56), w15 = Load32(msg + 60);
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        uint32_t x0, x1, x2, x3;
        SEAL_BLOCK(0, FF0, GG0);
        SEAL_BLOCK(1, FF1, GG1);
        SEAL_BLOCK(2, FF1, GG1);
        SEAL_BLOCK(3, FF1, GG1);
        Sm3FeedForward(v, a, b, c, d, e, f, g, h);
        in += 64;
        out += 64;
        msg = in - head;
    }
    chain[0] = c0;
    chain[1] = c1;
    chain[2] = c2;
    chain[3] = c3;
}

bool Overlap(const unsigned char* a, size_t an, const unsigned char* b, size_t bn)
{
    return an > 0 && bn > 0 && a < b + bn && b < a + an;
}

}  // namespace

extern "C" {

QG_EXPORT int SM4_CBC_SM3_HMAC_SEAL(const uint32_t* rk, const unsigned char* iv, const SM3_CTX* inner,
                                    const SM3_CTX* outer, const unsigned char* head, int headLen,
                                    const unsigned char* data, int dataLen, unsigned char* out)
{
    if (rk == nullptr || iv == nullptr || inner == nullptr || outer == nullptr || out == nullptr) return -1;
    if (headLen < 0 || headLen >= 64 || (headLen > 0 && head == nullptr)) return -1;
    if (dataLen < 0 || dataLen > INT_MAX - 64 || (dataLen > 0 && data == nullptr)) return -1;
    if (inner->LENGHT != 0 || outer->LENGHT != 0) return -1;
    size_t len = (size_t)dataLen, h = (size_t)headLen;
    size_t pad = kBlockSize - (len + kMacSize) % kBlockSize;  // 1..16 bytes, each pad - 1
    size_t total = len + kMacSize + pad;
    if (Overlap(data, len, out, total)) return -1;

    // The first message block holds the header and the data's first bytes.
    unsigned char first[64];
    const unsigned char* msg = data;
    if (h > 0) {
        memcpy(first, head, h);
        if (len >= 64 - h) memcpy(first + h, data, 64 - h);
        msg = first;
    }
    uint32_t v[8], chain[4];
    memcpy(v, inner->MIDLE_STATE, sizeof(v));
    for (int i = 0; i < 4; ++i) chain[i] = Load32(iv + 4 * i);
    size_t chunks = len / 64, done = chunks * 64;
    if (chunks > 0) SealChunks(v, chain, rk, msg, data, out, chunks, h);

    SM3_CTX ctx = *inner;
    Sm3Absorbed(&ctx, v, chunks);
    if (chunks == 0) {
        Sm3Update(&ctx, head, h);
        Sm3Update(&ctx, data, len);
    } else {
        Sm3Update(&ctx, data + done - h, len - done + h);
    }
    unsigned char mac[kMacSize];
    Sm3Final(&ctx, mac);
    SM3_CTX outerCtx = *outer;
    Sm3Update(&outerCtx, mac, kMacSize);
    Sm3Final(&outerCtx, mac);

    unsigned char tail[64 + kMacSize + kBlockSize], tailIv[kBlockSize];
    size_t rest = len - done;
    if (rest > 0) memcpy(tail, data + done, rest);
    memcpy(tail + rest, mac, kMacSize);
    memset(tail + rest + kMacSize, (int)(pad - 1), pad);
    for (int i = 0; i < 4; ++i) Store32(tailIv + 4 * i, chain[i]);
    SM4_X_CBC_EN_MODE(tail, (int)(rest + kMacSize + pad), rk, tailIv, out + done);

    explicit_bzero(first, sizeof(first));
    explicit_bzero(v, sizeof(v));
    explicit_bzero(tail, sizeof(tail));
    explicit_bzero(mac, sizeof(mac));
    explicit_bzero(&ctx, sizeof(ctx));
    explicit_bzero(&outerCtx, sizeof(outerCtx));
    return (int)total;
}

}

// SM3 hash over the caller's SM3_CTX record.
#include "Sm3Core.h"

#include <qg_export.h>
#include <smalgo.h>

#include <cstring>

namespace smalgo {

namespace {

const uint32_t kT0 = 0x79cc4519u, kT1 = 0x7a879d8au;
const uint32_t kIV[8] = {0x7380166fu, 0x4914b2b9u, 0x172442d7u, 0xda8a0600u,
                         0xa96f30bcu, 0x163138aau, 0xe38dee4du, 0xb0fb0e4eu};

inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }
inline uint32_t Load32(const unsigned char* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void Store32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

struct RotatedT {
    uint32_t t[64];
    RotatedT()
    {
        for (int j = 0; j < 64; ++j) t[j] = Rotl(j < 16 ? kT0 : kT1, (unsigned)(j % 32));
    }
};
const RotatedT kRotT;

// One round; the caller rotates the roles of the eight words, so that the
// round writes only B, D, F and H.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                    \
    do {                                                               \
        uint32_t a12 = Rotl(A, 12);                                    \
        uint32_t ss1 = Rotl(a12 + E + kRotT.t[j], 7);                  \
        uint32_t ss2 = ss1 ^ a12;                                      \
        uint32_t tt1 = FF(A, B, C) + D + ss2 + (w[j] ^ w[(j) + 4]);    \
        uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];                   \
        B = Rotl(B, 9);                                                \
        F = Rotl(F, 19);                                               \
        D = tt1;                                                       \
        H = P0(tt2);                                                   \
    } while (0)

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

#define SM3_FOUR(j, FF, GG)                                \
    SM3_ROUND(a, b, c, d, e, f, g, h, (j), FF, GG);        \
    SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);    \
    SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);    \
    SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

}  // namespace

void Sm3Compress(uint32_t v[8], const unsigned char* data, size_t blocks)
{
    uint32_t w[68];
    while (blocks--) {
        for (int j = 0; j < 16; ++j) w[j] = Load32(data + 4 * j);
        for (int j = 16; j < 68; ++j)
            w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        SM3_FOUR(0, FF0, GG0);
        SM3_FOUR(4, FF0, GG0);
        SM3_FOUR(8, FF0, GG0);
        SM3_FOUR(12, FF0, GG0);
        for (int j = 16; j < 64; j += 4) {
            SM3_FOUR(j, FF1, GG1);
        }
        v[0] ^= a;
        v[1] ^= b;
        v[2] ^= c;
        v[3] ^= d;
        v[4] ^= e;
        v[5] ^= f;
        v[6] ^= g;
        v[7] ^= h;
        data += 64;
    }
}

// The count of bytes is 64 bits wide: sum holds its low half; its high half
// is kept in the last constant word as an offset from the constant, so that
// word reads as the constant for every input below 4 GiB.
static uint32_t HighCount(const SM3_CTX* ctx) { return ctx->CONSTANT_T[63] ^ kT1; }

void Sm3Init(SM3_CTX* ctx)
{
    memcpy(ctx->MIDLE_STATE, kIV, sizeof(kIV));
    for (int j = 0; j < 64; ++j) ctx->CONSTANT_T[j] = j < 16 ? kT0 : kT1;
    ctx->LENGHT = 0;
    ctx->sum = 0;
    memset(ctx->MEM, 0, sizeof(ctx->MEM));
}

void Sm3Update(SM3_CTX* ctx, const unsigned char* data, size_t n)
{
    if (n == 0) return;
    uint32_t low = (uint32_t)ctx->sum;
    uint64_t total = (((uint64_t)HighCount(ctx) << 32) | low) + n;
    ctx->sum = (int32_t)(uint32_t)total;
    ctx->CONSTANT_T[63] = (uint32_t)(total >> 32) ^ kT1;

    size_t have = (size_t)ctx->LENGHT;
    if (have) {
        size_t take = 64 - have < n ? 64 - have : n;
        memcpy(ctx->MEM + have, data, take);
        have += take;
        data += take;
        n -= take;
        if (have < 64) {
            ctx->LENGHT = (int32_t)have;
            return;
        }
        Sm3Compress(ctx->MIDLE_STATE, ctx->MEM, 1);
        have = 0;
    }
    size_t blocks = n / 64;
    Sm3Compress(ctx->MIDLE_STATE, data, blocks);
    data += blocks * 64;
    n -= blocks * 64;
    memset(ctx->MEM, 0, sizeof(ctx->MEM));
    memcpy(ctx->MEM, data, n);
    ctx->LENGHT = (int32_t)n;
}

void Sm3Final(const SM3_CTX* ctx, unsigned char* digest)
{
    uint32_t v[8];
    memcpy(v, ctx->MIDLE_STATE, sizeof(v));
    unsigned char block[128];
    size_t have = (size_t)ctx->LENGHT;
    memset(block, 0, sizeof(block));
    memcpy(block, ctx->MEM, have);
    block[have] = 0x80;
    size_t blocks = have <= 55 ? 1 : 2;
    uint64_t bits = (((uint64_t)HighCount(ctx) << 32) | (uint32_t)ctx->sum) << 3;
    Store32(block + blocks * 64 - 8, (uint32_t)(bits >> 32));
    Store32(block + blocks * 64 - 4, (uint32_t)bits);
    Sm3Compress(v, block, blocks);
    for (int i = 0; i < 8; ++i) Store32(digest + 4 * i, v[i]);
}

}  // namespace smalgo

using namespace smalgo;

extern "C" {

QG_EXPORT void SM3_Init(SM3_CTX* ctx) { Sm3Init(ctx); }

QG_EXPORT void SM3_Update(SM3_CTX* ctx, const unsigned char* data, int len)
{
    if (len > 0) Sm3Update(ctx, data, (size_t)len);
}

QG_EXPORT void SM3_Final(SM3_CTX* ctx, unsigned char* digest) { Sm3Final(ctx, digest); }

QG_EXPORT void SM3_HASH(const unsigned char* data, int len, unsigned char* digest)
{
    SM3_CTX ctx;
    Sm3Init(&ctx);
    if (len > 0) Sm3Update(&ctx, data, (size_t)len);
    Sm3Final(&ctx, digest);
}

}

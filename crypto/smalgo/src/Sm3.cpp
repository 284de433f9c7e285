// SM3 hash over the caller's SM3_CTX record.
#include "Bits32.h"
#include "Sm3Core.h"
#include "Sm3Rounds.h"

#include <qg_export.h>
#include <smalgo.h>

#include <cstring>

namespace smalgo {

namespace {

// kT0 belongs to rounds 0 to 15 and kT1 to rounds 16 to 63. They fill the context's table;
// Sm3Compress has its own rotated copies written into the rounds.
const uint32_t kT0 = 0x79cc4519u, kT1 = 0x7a879d8au;
const uint32_t kIV[8] = {0x7380166fu, 0x4914b2b9u, 0x172442d7u, 0xda8a0600u,
                         0xa96f30bcu, 0x163138aau, 0xe38dee4du, 0xb0fb0e4eu};

}  // namespace

// The 64 rounds written out, with the message words expanded on the fly in
// a window of sixteen.
void Sm3Compress(uint32_t v[8], const unsigned char* data, size_t blocks)
{
    // With blocks = 0 the loop leaves v alone and reads no data, which Sm3Update relies on when
    // less than a block remains.
    while (blocks--) {
        uint32_t w0 = Load32(data), w1 = Load32(data + 4), w2 = Load32(data + 8), w3 = Load32(data + 12);
        uint32_t w4 = Load32(data + 16), w5 = Load32(data + 20), w6 = Load32(data + 24), w7 = Load32(data + 28);
        uint32_t w8 = Load32(data + 32), w9 = Load32(data + 36), w10 = Load32(data + 40), w11 = Load32(data + 44);
        uint32_t w12 = Load32(data + 48), w13 = Load32(data + 52), w14 = Load32(data + 56), w15 = Load32(data + 60);
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        // The constant of round j is kT0 or kT1 rotated left by j, worked out ahead: 0x79cc4519
        // rotated by 1 is the 0xf3988a32 of the next round. The last two data arguments are the
        // message word W[j] and W[j] ^ W[j+4].
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x79cc4519u, w0, w0 ^ w4, FF0, GG0);
        // Once round 0 has used W[0], its slot takes W[16], made from W[0], W[7], W[13], W[3] and
        // W[10]. Each later step does the same one slot on, so sixteen variables are enough, but a
        // round and its expansion cannot be reordered freely.
        w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
        // The variables are not shifted after a round; their names move one place in the argument
        // list instead, and are back in the first order every four rounds.
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xf3988a32u, w1, w1 ^ w5, FF0, GG0);
        w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0xe7311465u, w2, w2 ^ w6, FF0, GG0);
        w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xce6228cbu, w3, w3 ^ w7, FF0, GG0);
        w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x9cc45197u, w4, w4 ^ w8, FF0, GG0);
        w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x3988a32fu, w5, w5 ^ w9, FF0, GG0);
        w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x7311465eu, w6, w6 ^ w10, FF0, GG0);
        w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xe6228cbcu, w7, w7 ^ w11, FF0, GG0);
        w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xcc451979u, w8, w8 ^ w12, FF0, GG0);
        w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x988a32f3u, w9, w9 ^ w13, FF0, GG0);
        w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x311465e7u, w10, w10 ^ w14, FF0, GG0);
        w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x6228cbceu, w11, w11 ^ w15, FF0, GG0);
        w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
        // w0 already holds W[16] here, as round 12 needs W[12] ^ W[16]; the expansion after round
        // 0 has to come before this.
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xc451979cu, w12, w12 ^ w0, FF0, GG0);
        w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x88a32f39u, w13, w13 ^ w1, FF0, GG0);
        w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x11465e73u, w14, w14 ^ w2, FF0, GG0);
        w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x228cbce6u, w15, w15 ^ w3, FF0, GG0);
        w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
        // Round 16 changes to FF1 and GG1 and to the second constant: 0x7a879d8a rotated left by
        // 16 is 0x9d8a7a87.
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x9d8a7a87u, w0, w0 ^ w4, FF1, GG1);
        w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x3b14f50fu, w1, w1 ^ w5, FF1, GG1);
        w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x7629ea1eu, w2, w2 ^ w6, FF1, GG1);
        w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xec53d43cu, w3, w3 ^ w7, FF1, GG1);
        w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xd8a7a879u, w4, w4 ^ w8, FF1, GG1);
        w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xb14f50f3u, w5, w5 ^ w9, FF1, GG1);
        w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x629ea1e7u, w6, w6 ^ w10, FF1, GG1);
        w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xc53d43ceu, w7, w7 ^ w11, FF1, GG1);
        w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x8a7a879du, w8, w8 ^ w12, FF1, GG1);
        w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x14f50f3bu, w9, w9 ^ w13, FF1, GG1);
        w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x29ea1e76u, w10, w10 ^ w14, FF1, GG1);
        w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x53d43cecu, w11, w11 ^ w15, FF1, GG1);
        w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xa7a879d8u, w12, w12 ^ w0, FF1, GG1);
        w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x4f50f3b1u, w13, w13 ^ w1, FF1, GG1);
        w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x9ea1e762u, w14, w14 ^ w2, FF1, GG1);
        w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x3d43cec5u, w15, w15 ^ w3, FF1, GG1);
        w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
        // Round 32: a rotation by 32 is no rotation, so the constant appears as it is.
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x7a879d8au, w0, w0 ^ w4, FF1, GG1);
        w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xf50f3b14u, w1, w1 ^ w5, FF1, GG1);
        w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0xea1e7629u, w2, w2 ^ w6, FF1, GG1);
        w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xd43cec53u, w3, w3 ^ w7, FF1, GG1);
        w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xa879d8a7u, w4, w4 ^ w8, FF1, GG1);
        w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x50f3b14fu, w5, w5 ^ w9, FF1, GG1);
        w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0xa1e7629eu, w6, w6 ^ w10, FF1, GG1);
        w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x43cec53du, w7, w7 ^ w11, FF1, GG1);
        w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x879d8a7au, w8, w8 ^ w12, FF1, GG1);
        w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x0f3b14f5u, w9, w9 ^ w13, FF1, GG1);
        w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x1e7629eau, w10, w10 ^ w14, FF1, GG1);
        w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x3cec53d4u, w11, w11 ^ w15, FF1, GG1);
        w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x79d8a7a8u, w12, w12 ^ w0, FF1, GG1);
        w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xf3b14f50u, w13, w13 ^ w1, FF1, GG1);
        w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0xe7629ea1u, w14, w14 ^ w2, FF1, GG1);
        w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xcec53d43u, w15, w15 ^ w3, FF1, GG1);
        w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
        // Round 48 repeats the constants of round 16, because 48 and 16 are equal modulo 32.
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x9d8a7a87u, w0, w0 ^ w4, FF1, GG1);
        w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x3b14f50fu, w1, w1 ^ w5, FF1, GG1);
        w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x7629ea1eu, w2, w2 ^ w6, FF1, GG1);
        w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xec53d43cu, w3, w3 ^ w7, FF1, GG1);
        w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
        // No expansion follows from round 52 on: the last one made W[67], the highest word needed,
        // which round 63 uses as W[63] ^ W[67].
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xd8a7a879u, w4, w4 ^ w8, FF1, GG1);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xb14f50f3u, w5, w5 ^ w9, FF1, GG1);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x629ea1e7u, w6, w6 ^ w10, FF1, GG1);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xc53d43ceu, w7, w7 ^ w11, FF1, GG1);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x8a7a879du, w8, w8 ^ w12, FF1, GG1);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x14f50f3bu, w9, w9 ^ w13, FF1, GG1);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x29ea1e76u, w10, w10 ^ w14, FF1, GG1);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x53d43cecu, w11, w11 ^ w15, FF1, GG1);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xa7a879d8u, w12, w12 ^ w0, FF1, GG1);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x4f50f3b1u, w13, w13 ^ w1, FF1, GG1);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x9ea1e762u, w14, w14 ^ w2, FF1, GG1);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x3d43cec5u, w15, w15 ^ w3, FF1, GG1);
        // 64 is a multiple of four, so a to h are in their own places again and can be combined
        // with v word by word.
        Sm3FeedForward(v, a, b, c, d, e, f, g, h);
        data += 64;
    }
}

// The count of bytes is 64 bits wide: sum holds its low half; its high half
// is kept in the last constant word as an offset from the constant, so that
// word reads as the constant for every input below 4 GiB.
static uint32_t HighCount(const SM3_CTX* ctx) { return ctx->CONSTANT_T[63] ^ kT1; }

static void AddCount(SM3_CTX* ctx, size_t n)
{
    // The cast to uint32_t keeps a sum above 2 GiB, negative as an int32_t, from spreading its
    // sign into the high half. Adding 64 to a low half of 0xFFFFFFC0 leaves sum = 0 and a high
    // half of 1, stored as 0x7a879d8b.
    uint64_t total = (((uint64_t)HighCount(ctx) << 32) | (uint32_t)ctx->sum) + n;
    ctx->sum = (int32_t)(uint32_t)total;
    ctx->CONSTANT_T[63] = (uint32_t)(total >> 32) ^ kT1;
}

void Sm3Init(SM3_CTX* ctx)
{
    memcpy(ctx->MIDLE_STATE, kIV, sizeof(kIV));
    // Filling entry 63 with kT1 also sets the high half of the byte count to zero, so a context
    // must pass through here before its first update and when it is used again.
    for (int j = 0; j < 64; ++j) ctx->CONSTANT_T[j] = j < 16 ? kT0 : kT1;
    ctx->LENGHT = 0;
    ctx->sum = 0;
    memset(ctx->MEM, 0, sizeof(ctx->MEM));
}

void Sm3Update(SM3_CTX* ctx, const unsigned char* data, size_t n)
{
    if (n == 0) return;
    AddCount(ctx, n);

    // Between calls LENGHT is 0 to 63 and counts the bytes waiting in MEM; a full block is
    // compressed at once and not kept.
    size_t have = (size_t)ctx->LENGHT;
    if (have) {
        // With 60 bytes waiting and n = 100, 4 bytes complete the block, one more block is taken
        // straight from data, and 32 bytes are left waiting.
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
    // MEM is cleared before the tail is copied in, so data must not point into the context's own
    // MEM.
    memset(ctx->MEM, 0, sizeof(ctx->MEM));
    memcpy(ctx->MEM, data, n);
    ctx->LENGHT = (int32_t)n;
}

// Takes over a state the caller has computed by compressing whole blocks itself, and adds their
// bytes to the count. LENGHT and MEM stay as they are, so this fits only at a block boundary:
// bytes still waiting would otherwise be hashed after blocks that followed them.
void Sm3Absorbed(SM3_CTX* ctx, const uint32_t v[8], size_t blocks)
{
    memcpy(ctx->MIDLE_STATE, v, sizeof(ctx->MIDLE_STATE));
    AddCount(ctx, blocks * 64);
}

// Pads and compresses copies, leaving the context unchanged, so a caller can take the digest of
// the data so far and then go on updating.
void Sm3Final(const SM3_CTX* ctx, unsigned char* digest)
{
    uint32_t v[8];
    memcpy(v, ctx->MIDLE_STATE, sizeof(v));
    unsigned char block[128];
    size_t have = (size_t)ctx->LENGHT;
    memset(block, 0, sizeof(block));
    memcpy(block, ctx->MEM, have);
    block[have] = 0x80;
    // The 0x80 byte and the 8-byte length must fit after the data: 55 + 1 + 8 = 64 fills one block
    // exactly, while 56 waiting bytes need a second.
    size_t blocks = have <= 55 ? 1 : 2;
    // The length is padded in as bits, high word first: a 3-byte message gives 24, so the block
    // ends in 0x18.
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
    // A negative len would become a huge size_t, so it is ignored like zero. One call takes less
    // than 2 GiB; longer messages need several.
    if (len > 0) Sm3Update(ctx, data, (size_t)len);
}

QG_EXPORT void SM3_Final(SM3_CTX* ctx, unsigned char* digest) { Sm3Final(ctx, digest); }

QG_EXPORT void SM3_HASH(const unsigned char* data, int len, unsigned char* digest)
{
    SM3_CTX ctx;
    Sm3Init(&ctx);
    // With len zero or below, data is not touched and the result is the digest of the empty
    // message.
    if (len > 0) Sm3Update(&ctx, data, (size_t)len);
    Sm3Final(&ctx, digest);
}

}

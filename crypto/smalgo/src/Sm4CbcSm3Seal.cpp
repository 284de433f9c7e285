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
        // block 0: chained to the ciphertext before it
        x0 = Load32(in + 0) ^ c0; x1 = Load32(in + 4) ^ c1; x2 = Load32(in + 8) ^ c2; x3 = Load32(in + 12) ^ c3;
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x79cc4519u, w0, w0 ^ w4, FF0, GG0);
        SM4_ROUND(x0, x1, x2, x3, rk[0]);
        SM4_ROUND(x1, x2, x3, x0, rk[1]);
        w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xf3988a32u, w1, w1 ^ w5, FF0, GG0);
        SM4_ROUND(x2, x3, x0, x1, rk[2]);
        SM4_ROUND(x3, x0, x1, x2, rk[3]);
        w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0xe7311465u, w2, w2 ^ w6, FF0, GG0);
        SM4_ROUND(x0, x1, x2, x3, rk[4]);
        SM4_ROUND(x1, x2, x3, x0, rk[5]);
        w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xce6228cbu, w3, w3 ^ w7, FF0, GG0);
        SM4_ROUND(x2, x3, x0, x1, rk[6]);
        SM4_ROUND(x3, x0, x1, x2, rk[7]);
        w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x9cc45197u, w4, w4 ^ w8, FF0, GG0);
        SM4_ROUND(x0, x1, x2, x3, rk[8]);
        SM4_ROUND(x1, x2, x3, x0, rk[9]);
        w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x3988a32fu, w5, w5 ^ w9, FF0, GG0);
        SM4_ROUND(x2, x3, x0, x1, rk[10]);
        SM4_ROUND(x3, x0, x1, x2, rk[11]);
        w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x7311465eu, w6, w6 ^ w10, FF0, GG0);
        SM4_ROUND(x0, x1, x2, x3, rk[12]);
        SM4_ROUND(x1, x2, x3, x0, rk[13]);
        w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xe6228cbcu, w7, w7 ^ w11, FF0, GG0);
        SM4_ROUND(x2, x3, x0, x1, rk[14]);
        SM4_ROUND(x3, x0, x1, x2, rk[15]);
        w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xcc451979u, w8, w8 ^ w12, FF0, GG0);
        SM4_ROUND(x0, x1, x2, x3, rk[16]);
        SM4_ROUND(x1, x2, x3, x0, rk[17]);
        w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x988a32f3u, w9, w9 ^ w13, FF0, GG0);
        SM4_ROUND(x2, x3, x0, x1, rk[18]);
        SM4_ROUND(x3, x0, x1, x2, rk[19]);
        w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x311465e7u, w10, w10 ^ w14, FF0, GG0);
        SM4_ROUND(x0, x1, x2, x3, rk[20]);
        SM4_ROUND(x1, x2, x3, x0, rk[21]);
        w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x6228cbceu, w11, w11 ^ w15, FF0, GG0);
        SM4_ROUND(x2, x3, x0, x1, rk[22]);
        SM4_ROUND(x3, x0, x1, x2, rk[23]);
        w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xc451979cu, w12, w12 ^ w0, FF0, GG0);
        SM4_ROUND(x0, x1, x2, x3, rk[24]);
        SM4_ROUND(x1, x2, x3, x0, rk[25]);
        w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x88a32f39u, w13, w13 ^ w1, FF0, GG0);
        SM4_ROUND(x2, x3, x0, x1, rk[26]);
        SM4_ROUND(x3, x0, x1, x2, rk[27]);
        w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x11465e73u, w14, w14 ^ w2, FF0, GG0);
        SM4_ROUND(x0, x1, x2, x3, rk[28]);
        SM4_ROUND(x1, x2, x3, x0, rk[29]);
        w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x228cbce6u, w15, w15 ^ w3, FF0, GG0);
        SM4_ROUND(x2, x3, x0, x1, rk[30]);
        SM4_ROUND(x3, x0, x1, x2, rk[31]);
        w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
        c0 = x3, c1 = x2, c2 = x1, c3 = x0;
        Store32(out + 0, c0); Store32(out + 4, c1); Store32(out + 8, c2); Store32(out + 12, c3);
        // block 1: chained to the ciphertext before it
        x0 = Load32(in + 16) ^ c0; x1 = Load32(in + 20) ^ c1; x2 = Load32(in + 24) ^ c2; x3 = Load32(in + 28) ^ c3;
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x9d8a7a87u, w0, w0 ^ w4, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[0]);
        SM4_ROUND(x1, x2, x3, x0, rk[1]);
        w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x3b14f50fu, w1, w1 ^ w5, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[2]);
        SM4_ROUND(x3, x0, x1, x2, rk[3]);
        w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x7629ea1eu, w2, w2 ^ w6, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[4]);
        SM4_ROUND(x1, x2, x3, x0, rk[5]);
        w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xec53d43cu, w3, w3 ^ w7, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[6]);
        SM4_ROUND(x3, x0, x1, x2, rk[7]);
        w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xd8a7a879u, w4, w4 ^ w8, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[8]);
        SM4_ROUND(x1, x2, x3, x0, rk[9]);
        w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xb14f50f3u, w5, w5 ^ w9, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[10]);
        SM4_ROUND(x3, x0, x1, x2, rk[11]);
        w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x629ea1e7u, w6, w6 ^ w10, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[12]);
        SM4_ROUND(x1, x2, x3, x0, rk[13]);
        w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xc53d43ceu, w7, w7 ^ w11, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[14]);
        SM4_ROUND(x3, x0, x1, x2, rk[15]);
        w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x8a7a879du, w8, w8 ^ w12, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[16]);
        SM4_ROUND(x1, x2, x3, x0, rk[17]);
        w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x14f50f3bu, w9, w9 ^ w13, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[18]);
        SM4_ROUND(x3, x0, x1, x2, rk[19]);
        w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x29ea1e76u, w10, w10 ^ w14, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[20]);
        SM4_ROUND(x1, x2, x3, x0, rk[21]);
        w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x53d43cecu, w11, w11 ^ w15, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[22]);
        SM4_ROUND(x3, x0, x1, x2, rk[23]);
        w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xa7a879d8u, w12, w12 ^ w0, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[24]);
        SM4_ROUND(x1, x2, x3, x0, rk[25]);
        w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x4f50f3b1u, w13, w13 ^ w1, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[26]);
        SM4_ROUND(x3, x0, x1, x2, rk[27]);
        w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x9ea1e762u, w14, w14 ^ w2, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[28]);
        SM4_ROUND(x1, x2, x3, x0, rk[29]);
        w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x3d43cec5u, w15, w15 ^ w3, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[30]);
        SM4_ROUND(x3, x0, x1, x2, rk[31]);
        w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
        c0 = x3, c1 = x2, c2 = x1, c3 = x0;
        Store32(out + 16, c0); Store32(out + 20, c1); Store32(out + 24, c2); Store32(out + 28, c3);
        // block 2: chained to the ciphertext before it
        x0 = Load32(in + 32) ^ c0; x1 = Load32(in + 36) ^ c1; x2 = Load32(in + 40) ^ c2; x3 = Load32(in + 44) ^ c3;
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x7a879d8au, w0, w0 ^ w4, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[0]);
        SM4_ROUND(x1, x2, x3, x0, rk[1]);
        w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xf50f3b14u, w1, w1 ^ w5, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[2]);
        SM4_ROUND(x3, x0, x1, x2, rk[3]);
        w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0xea1e7629u, w2, w2 ^ w6, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[4]);
        SM4_ROUND(x1, x2, x3, x0, rk[5]);
        w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xd43cec53u, w3, w3 ^ w7, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[6]);
        SM4_ROUND(x3, x0, x1, x2, rk[7]);
        w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xa879d8a7u, w4, w4 ^ w8, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[8]);
        SM4_ROUND(x1, x2, x3, x0, rk[9]);
        w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x50f3b14fu, w5, w5 ^ w9, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[10]);
        SM4_ROUND(x3, x0, x1, x2, rk[11]);
        w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0xa1e7629eu, w6, w6 ^ w10, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[12]);
        SM4_ROUND(x1, x2, x3, x0, rk[13]);
        w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x43cec53du, w7, w7 ^ w11, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[14]);
        SM4_ROUND(x3, x0, x1, x2, rk[15]);
        w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x879d8a7au, w8, w8 ^ w12, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[16]);
        SM4_ROUND(x1, x2, x3, x0, rk[17]);
        w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x0f3b14f5u, w9, w9 ^ w13, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[18]);
        SM4_ROUND(x3, x0, x1, x2, rk[19]);
        w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x1e7629eau, w10, w10 ^ w14, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[20]);
        SM4_ROUND(x1, x2, x3, x0, rk[21]);
        w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x3cec53d4u, w11, w11 ^ w15, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[22]);
        SM4_ROUND(x3, x0, x1, x2, rk[23]);
        w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x79d8a7a8u, w12, w12 ^ w0, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[24]);
        SM4_ROUND(x1, x2, x3, x0, rk[25]);
        w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xf3b14f50u, w13, w13 ^ w1, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[26]);
        SM4_ROUND(x3, x0, x1, x2, rk[27]);
        w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0xe7629ea1u, w14, w14 ^ w2, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[28]);
        SM4_ROUND(x1, x2, x3, x0, rk[29]);
        w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xcec53d43u, w15, w15 ^ w3, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[30]);
        SM4_ROUND(x3, x0, x1, x2, rk[31]);
        w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
        c0 = x3, c1 = x2, c2 = x1, c3 = x0;
        Store32(out + 32, c0); Store32(out + 36, c1); Store32(out + 40, c2); Store32(out + 44, c3);
        // block 3: chained to the ciphertext before it
        x0 = Load32(in + 48) ^ c0; x1 = Load32(in + 52) ^ c1; x2 = Load32(in + 56) ^ c2; x3 = Load32(in + 60) ^ c3;
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x9d8a7a87u, w0, w0 ^ w4, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[0]);
        SM4_ROUND(x1, x2, x3, x0, rk[1]);
        w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x3b14f50fu, w1, w1 ^ w5, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[2]);
        SM4_ROUND(x3, x0, x1, x2, rk[3]);
        w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x7629ea1eu, w2, w2 ^ w6, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[4]);
        SM4_ROUND(x1, x2, x3, x0, rk[5]);
        w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xec53d43cu, w3, w3 ^ w7, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[6]);
        SM4_ROUND(x3, x0, x1, x2, rk[7]);
        w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xd8a7a879u, w4, w4 ^ w8, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[8]);
        SM4_ROUND(x1, x2, x3, x0, rk[9]);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0xb14f50f3u, w5, w5 ^ w9, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[10]);
        SM4_ROUND(x3, x0, x1, x2, rk[11]);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x629ea1e7u, w6, w6 ^ w10, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[12]);
        SM4_ROUND(x1, x2, x3, x0, rk[13]);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0xc53d43ceu, w7, w7 ^ w11, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[14]);
        SM4_ROUND(x3, x0, x1, x2, rk[15]);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0x8a7a879du, w8, w8 ^ w12, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[16]);
        SM4_ROUND(x1, x2, x3, x0, rk[17]);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x14f50f3bu, w9, w9 ^ w13, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[18]);
        SM4_ROUND(x3, x0, x1, x2, rk[19]);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x29ea1e76u, w10, w10 ^ w14, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[20]);
        SM4_ROUND(x1, x2, x3, x0, rk[21]);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x53d43cecu, w11, w11 ^ w15, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[22]);
        SM4_ROUND(x3, x0, x1, x2, rk[23]);
        SM3_ROUND(a, b, c, d, e, f, g, h, 0xa7a879d8u, w12, w12 ^ w0, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[24]);
        SM4_ROUND(x1, x2, x3, x0, rk[25]);
        SM3_ROUND(d, a, b, c, h, e, f, g, 0x4f50f3b1u, w13, w13 ^ w1, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[26]);
        SM4_ROUND(x3, x0, x1, x2, rk[27]);
        SM3_ROUND(c, d, a, b, g, h, e, f, 0x9ea1e762u, w14, w14 ^ w2, FF1, GG1);
        SM4_ROUND(x0, x1, x2, x3, rk[28]);
        SM4_ROUND(x1, x2, x3, x0, rk[29]);
        SM3_ROUND(b, c, d, a, f, g, h, e, 0x3d43cec5u, w15, w15 ^ w3, FF1, GG1);
        SM4_ROUND(x2, x3, x0, x1, rk[30]);
        SM4_ROUND(x3, x0, x1, x2, rk[31]);
        c0 = x3, c1 = x2, c2 = x1, c3 = x0;
        Store32(out + 48, c0); Store32(out + 52, c1); Store32(out + 56, c2); Store32(out + 60, c3);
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

// SHA-1 with the status codes of the RFC 3174 reference interface.
#include <string.h>

#include "TvnAlgo.h"

namespace {

enum { kSuccess = 0, kNull = 1, kStateError = 3 };

// n must be 1 to 31, as a shift by 32 would be undefined; the callers use 1, 5 and 30.
inline uint32_t Rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Folds one full 64-byte block into the running hash and resets the index, so the next byte starts
// a new block.
void ProcessBlock(SHA1Context* c)
{
    static const uint32_t K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32_t W[80];
    // Words are read big-endian whatever the host order: bytes 61 62 63 80 become 0x61626380.
    for (int t = 0; t < 16; ++t)
        W[t] = (uint32_t)c->Message_Block[4 * t] << 24 | (uint32_t)c->Message_Block[4 * t + 1] << 16 |
               (uint32_t)c->Message_Block[4 * t + 2] << 8 | c->Message_Block[4 * t + 3];
    for (int t = 16; t < 80; ++t) W[t] = Rol(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);
    uint32_t a = c->Intermediate_Hash[0], b = c->Intermediate_Hash[1], cc = c->Intermediate_Hash[2],
             d = c->Intermediate_Hash[3], e = c->Intermediate_Hash[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20) f = (b & cc) | (~b & d);
        else if (t < 40 || t >= 60) f = b ^ cc ^ d;
        else f = (b & cc) | (b & d) | (cc & d);
        uint32_t tmp = Rol(a, 5) + f + e + W[t] + K[t / 20];
        e = d;
        d = cc;
        cc = Rol(b, 30);
        b = a;
        a = tmp;
    }
    // Adding to the old state, not replacing it, chains each block to those before it.
    c->Intermediate_Hash[0] += a;
    c->Intermediate_Hash[1] += b;
    c->Intermediate_Hash[2] += cc;
    c->Intermediate_Hash[3] += d;
    c->Intermediate_Hash[4] += e;
    c->Message_Block_Index = 0;
}

// SHA1Input processes a block as soon as it fills, so there is always room here for the 0x80
// marker.
void PadMessage(SHA1Context* c)
{
    c->Message_Block[c->Message_Block_Index++] = 0x80;
    // The last 8 bytes are kept for the length. A 55-byte tail plus the marker reaches index 56
    // and fits; a 56-byte tail reaches 57 and needs a second block.
    if (c->Message_Block_Index > 56) {
        while (c->Message_Block_Index < 64) c->Message_Block[c->Message_Block_Index++] = 0;
        ProcessBlock(c);
    }
    while (c->Message_Block_Index < 56) c->Message_Block[c->Message_Block_Index++] = 0;
    // The bit count is stored big-endian, high word first: a 3-byte message ends in 0x18.
    for (int i = 0; i < 4; ++i) {
        c->Message_Block[56 + i] = (uint8_t)(c->Length_High >> (24 - 8 * i));
        c->Message_Block[60 + i] = (uint8_t)(c->Length_Low >> (24 - 8 * i));
    }
    ProcessBlock(c);
}

}  // namespace

extern "C" {

QG_EXPORT int SHA1Reset(SHA1Context* c)
{
    if (c == nullptr) return kNull;
    memset(c, 0, sizeof *c);
    c->Intermediate_Hash[0] = 0x67452301;
    c->Intermediate_Hash[1] = 0xEFCDAB89;
    c->Intermediate_Hash[2] = 0x98BADCFE;
    c->Intermediate_Hash[3] = 0x10325476;
    c->Intermediate_Hash[4] = 0xC3D2E1F0;
    return kSuccess;
}

QG_EXPORT int SHA1Input(SHA1Context* c, const uint8_t* bytes, unsigned length)
{
    if (length == 0) return kSuccess;
    if (c == nullptr || bytes == nullptr) return kNull;
    // Adding data after the result marks the context corrupted, and SHA1Result then fails too
    // until SHA1Reset.
    if (c->Computed) {
        c->Corrupted = kStateError;
        return kStateError;
    }
    if (c->Corrupted) return c->Corrupted;
    while (length-- && !c->Corrupted) {
        c->Message_Block[c->Message_Block_Index++] = *bytes++;
        c->Length_Low += 8;
        // The length counts bits, so zero after adding 8 means the low word wrapped and carries
        // into the high one.
        if (c->Length_Low == 0 && ++c->Length_High == 0) c->Corrupted = kNull;  // message too long
        if (c->Message_Block_Index == 64) ProcessBlock(c);
    }
    return c->Corrupted;
}

QG_EXPORT int SHA1Result(SHA1Context* c, uint8_t digest[20])
{
    if (c == nullptr || digest == nullptr) return kNull;
    if (c->Corrupted) return c->Corrupted;
    // Padding runs once; later calls return the same digest from the kept hash words.
    if (!c->Computed) {
        PadMessage(c);
        memset(c->Message_Block, 0, sizeof c->Message_Block);
        c->Length_Low = 0;
        c->Length_High = 0;
        c->Computed = 1;
    }
    // Byte 5, for example, comes from word 1 shifted right by 16.
    for (int i = 0; i < 20; ++i) digest[i] = (uint8_t)(c->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    return kSuccess;
}

}  // extern "C"

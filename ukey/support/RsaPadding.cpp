// PKCS#1 v1.5 blocks around the key's raw RSA operations.
#include <string.h>
#include <sys/random.h>

#include "TvnSupport.h"

namespace {

// Builds and strips the padding that surrounds data in an RSA block. The exported functions only
// choose the block type, 1 for private-key and 2 for public-key encryption, and leave the work to
// Encode and Decode. Type 2 padding is random but must contain no zero, since Decode takes the
// first zero after the type byte as the end of the padding.
bool RandomNonZero(unsigned char* out, int n)
{
    int filled = 0;
    while (filled < n) {
        unsigned char buf[64];
        ssize_t got = getrandom(buf, sizeof buf, 0);
        if (got <= 0) return false;
        // Zero bytes are dropped, so one draw may not suffice and the outer loop draws again until
        // n are filled.
        for (ssize_t i = 0; i < got && filled < n; ++i)
            if (buf[i] != 0) out[filled++] = buf[i];
    }
    return true;
}

int Encode(unsigned char* out, const unsigned char* data, int dataLength, int modulusLength, unsigned char type)
{
    // The 11 bytes are two header bytes, at least eight of padding and the separator: a 128-byte
    // modulus carries at most 117 data bytes.
    if (out == nullptr || dataLength < 0 || (dataLength > 0 && data == nullptr) || dataLength > modulusLength - 11)
        return -1;
    // This is the offset of the data. For 16 bytes in a 128-byte block it is 112: padding fills 2
    // to 110, and the separator sits at 111.
    int padLength = modulusLength - dataLength;
    out[0] = 0x00;
    out[1] = type;
    if (type == 0x01) memset(out + 2, 0xFF, padLength - 3);
    else if (!RandomNonZero(out + 2, padLength - 3)) return -1;
    out[padLength - 1] = 0x00;
    memmove(out + padLength, data, dataLength);
    return 0;
}

// The whole block is checked: leading zero, type, at least eight padding
// bytes (all 0xFF for type 1), the zero separator.
int Decode(unsigned char* out, int* outLength, const unsigned char* block, int blockLength, int modulusLength,
           unsigned char type)
{
    if (out == nullptr || outLength == nullptr || block == nullptr || modulusLength < 11 ||
        blockLength != modulusLength || block[0] != 0x00 || block[1] != type)
        return -1;
    int zero = -1;
    for (int i = 2; i < blockLength; ++i) {
        if (block[i] == 0x00) {
            zero = i;
            break;
        }
        if (type == 0x01 && block[i] != 0xFF) return -1;
    }
    // Padding starts at index 2, so a separator at 10 is the first that leaves eight bytes. The
    // test also catches -1, when no zero was found.
    if (zero <= 9) return -1;
    // With the separator at 111 of 128 this gives 16. A separator in the last byte gives 0, a
    // valid empty message.
    int n = modulusLength - 1 - zero;
    memmove(out, block + zero + 1, n);
    *outLength = n;
    return 0;
}

}  // namespace

extern "C" {

QG_EXPORT int Encode_PriEncryptDataEx(unsigned char* out, const unsigned char* data, int dataLength,
                                      int modulusLength)
{
    return Encode(out, data, dataLength, modulusLength, 0x01);
}

QG_EXPORT int Decode_PriDataBlockEx(unsigned char* out, int* outLength, const unsigned char* block, int blockLength,
                                    int modulusLength)
{
    return Decode(out, outLength, block, blockLength, modulusLength, 0x01);
}

QG_EXPORT int Encode_PubEncryptDataEx(unsigned char* out, const unsigned char* data, int dataLength,
                                      int modulusLength)
{
    return Encode(out, data, dataLength, modulusLength, 0x02);
}

QG_EXPORT int Decode_PubDataBlockEx(unsigned char* out, int* outLength, const unsigned char* block, int blockLength,
                                    int modulusLength)
{
    return Decode(out, outLength, block, blockLength, modulusLength, 0x02);
}

}  // extern "C"

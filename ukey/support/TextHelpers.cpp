/*
 * Turns bytes into lowercase hex text, and little-endian numbers of up to four bytes into packed
 * decimal with two digits to a byte.
 */
#include <stdio.h>
#include <string.h>

#include "TvnSupport.h"

extern "C" {

// out needs room for 2 * count + 1 characters; the returned length leaves out the terminator.
QG_EXPORT int HextoStr(const unsigned char* bytes, char* out, int count)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
    return 2 * count;
}

QG_EXPORT int Trans2BCD(const unsigned char* value, int valueLength, int outLength, unsigned char* out)
{
    if (value == nullptr || out == nullptr || valueLength < 1 || valueLength > 4 || outLength <= 0) return -1;
    uint32_t number = 0;
    for (int i = 0; i < valueLength; ++i) number |= static_cast<uint32_t>(value[i]) << (8 * i);
    char digits[11];
    snprintf(digits, sizeof digits, "%010u", number);  // unsigned: 2^32-1 still fits ten digits
    unsigned char packed[5];
    for (int i = 0; i < 5; ++i)
        packed[i] = static_cast<unsigned char>((digits[2 * i] - '0') << 4 | (digits[2 * i + 1] - '0'));
    // The number sits at the right end: 12345 packs to 00 00 01 23 45, so outLength 3 gives 01 23
    // 45, 2 drops the leading 01, and 7 puts two zero bytes in front.
    if (outLength <= 5) {
        memcpy(out, packed + 5 - outLength, outLength);
    } else {
        memset(out, 0, outLength);
        memcpy(out + outLength - 5, packed, 5);
    }
    return 0;
}

}  // extern "C"

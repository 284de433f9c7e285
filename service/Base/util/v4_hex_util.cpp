/*
 * Turns bytes into hexadecimal text and lists of hexadecimal values back into bytes. The two
 * encoders differ in letter case and in output: one fills a caller's buffer, the other returns a
 * string. Both decoders share ParseHexList and differ only in whether a 0x prefix is demanded.
 */
#include "v4_util.h"

#include <cctype>
#include <cstdio>

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsHexLetter(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Values of two hex digits, each followed by one separator character;
// with prefixed set every value is written 0x.. .
int ParseHexList(bool prefixed, const char* hex, size_t hexlen, char* out, size_t* outlen)
{
    // No capacity is passed for out, so the caller must provide a byte for each value. *outlen is
    // set only on success; after an error out may already hold the earlier values.
    if (!hex || !out || !outlen) return -1;
    size_t n = 0;
    size_t i = 0;
    while (i < hexlen) {
        char c = hex[i];
        if (!isdigit(static_cast<unsigned char>(c)) && !IsHexLetter(c)) {
            ++i;
            continue;
        }
        if (prefixed) {
            // With prefixes, a value must open with 0x or 0X, otherwise the result is -2; -3 means
            // that its two digits are missing or malformed.
            if (IsHexLetter(c) || c != '0' || i + 1 >= hexlen || (hex[i + 1] != 'x' && hex[i + 1] != 'X')) return -2;
            i += 2;
            if (i >= hexlen || HexValue(hex[i]) < 0) return -3;
        }
        if (i + 1 >= hexlen) return -3;
        int high = HexValue(hex[i]);
        int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) return -3;
        out[n++] = static_cast<char>(high * 16 + low);
        // Steps over both digits and one separator, which is not examined. In "0x1A,0x2B" the
        // first value's digits start at 2, and i moves to 5, the next prefix.
        i += 3;
    }
    *outlen = n;
    return 0;
}

}  // namespace

int qg_bin2hex(const unsigned char* in, int len, char* out, int* outlen)
{
    if (len <= 0) {
        if (outlen) *outlen = 2 * len;
        return 2 * len;
    }
    static const char digits[] = "0123456789ABCDEF";
    // Writes exactly 2 * len characters and no terminator: 0x3F becomes '3' then 'F'.
    for (int i = 0; i < len; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0x0F];
    }
    if (outlen) *outlen = 2 * len;
    return 2 * len;
}

namespace util {

std::string qg_bintohex(const void* data, size_t len)
{
    // More than 255 bytes gives the same empty string as no data.
    if (!data || len == 0 || len > 255) return std::string();
    static const char digits[] = "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

int qg_hex2bin(const char* hex, size_t hexlen, char* out, size_t* outlen)
{
    return ParseHexList(false, hex, hexlen, out, outlen);
}

int qg_hex2bin2(int prefixed, const char* hex, size_t hexlen, char* out, size_t* outlen)
{
    return ParseHexList(prefixed != 0, hex, hexlen, out, outlen);
}

}  // namespace util

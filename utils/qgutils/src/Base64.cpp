/*
 * Turns bytes into Base64 lines and back. Both directions work out the whole output length before
 * the first write, so a short buffer is refused with out and outLen untouched. The decoder first
 * filters its input into a working copy and then walks it twice in groups of four, once to add up
 * bytes and once to write them; GroupBytes steers both walks, so they stop at the same group. The
 * constant alphabet table is all that calls share.
 */
#include "Base64.h"

#include <cstdlib>
#include <cstring>

const char g_aBase64Tab[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

const int kGroupsPerLine = 19;  // 76 characters

long long EncodedLength(int len)
{
    // For 57 bytes this is 76 characters, 2 for the full line and 2 for the end: 80, so a full
    // last line is followed by two CR LF pairs. The long long sum can exceed int without wrapping.
    long long groups = len / 3;
    int tail = len % 3 ? 4 : 0;
    return groups * 4 + (groups / kGroupsPerLine) * 2 + tail + 2;
}

// Index in the alphabet; "=", the zero byte and strays count as 0.
unsigned Sextet(char c)
{
    // strchr also finds the terminator, which would give index 64 for a zero byte, hence the
    // separate test.
    const char* p = c != '\0' ? strchr(g_aBase64Tab, c) : nullptr;
    return p != nullptr ? static_cast<unsigned>(p - g_aBase64Tab) : 0;
}

// Bytes that one group of four kept characters yields, and whether the
// group ends the decoding (padding). A short last group counts as padded.
int GroupBytes(const char* g, int have, bool* stop)
{
    char c2 = have > 2 ? g[2] : '=';
    char c3 = have > 3 ? g[3] : '=';
    *stop = c3 == '=';
    // A single leftover character carries only six bits, too few for a byte.
    if (have < 2) return 0;
    if (c2 == '=' && c3 == '=') return 1;
    return c3 == '=' ? 2 : 3;
}

}  // namespace

int Base64EncodeBufferSize(int n)
{
    int a = 4 * ((n + 2) / 3);
    // For n = 57, a is 76 and the result 76 + 2 + 3 = 81, exactly the 80 characters and the zero.
    return a + a / 38 + 3;
}

int Base64DecodeBufferSize(int n)
{
    return static_cast<int>(static_cast<float>(n) * 0.75f);
}

long CharPos(char* s, char c)
{
    if (s == nullptr) return -1;
    for (long i = 0; s[i] != '\0'; ++i) {
        if (s[i] == c) return i;
    }
    return -1;
}

bool chkBase64Char(char c)
{
    // CR and LF fail this test, so line breaks do not shift the groups in DecodeBase64; a zero
    // byte passes and takes up a place in its group.
    return c == '\0' || c == '=' || strchr(g_aBase64Tab, c) != nullptr;
}

int EncodeBase64(const char* in, int len, char* out, int outSize, int* outLen)
{
    if (len < 0 || (in == nullptr && len > 0) || out == nullptr || outLen == nullptr) return 0;
    if (outSize < EncodedLength(len) + 1) return 0;

    const unsigned char* b = reinterpret_cast<const unsigned char*>(in);
    char* o = out;
    int lineGroups = 0;
    int i = 0;
    // The bytes 77, 97, 110 split into the indexes 19, 22, 5, 46 and give "TWFu". The unsigned
    // view keeps the shifts free of sign bits.
    for (; i + 3 <= len; i += 3) {
        *o++ = g_aBase64Tab[b[i] >> 2];
        *o++ = g_aBase64Tab[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
        *o++ = g_aBase64Tab[((b[i + 1] & 15) << 2) | (b[i + 2] >> 6)];
        *o++ = g_aBase64Tab[b[i + 2] & 63];
        if (++lineGroups == kGroupsPerLine) {
            *o++ = '\r';
            *o++ = '\n';
            lineGroups = 0;
        }
    }
    if (len - i == 1) {
        *o++ = g_aBase64Tab[b[i] >> 2];
        *o++ = g_aBase64Tab[(b[i] & 3) << 4];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        *o++ = g_aBase64Tab[b[i] >> 2];
        *o++ = g_aBase64Tab[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
        *o++ = g_aBase64Tab[(b[i + 1] & 15) << 2];
        *o++ = '=';
    }
    *o++ = '\r';
    *o++ = '\n';
    *o = '\0';
    *outLen = static_cast<int>(o - out);
    return 1;
}

int DecodeBase64(const char* in, int len, char* out, int outSize, int* outLen)
{
    if (len < 0 || (in == nullptr && len > 0) || out == nullptr || outLen == nullptr) return 0;
    // The extra byte keeps the request above zero, so null means failure even when len is 0.
    char* kept = static_cast<char*>(calloc(static_cast<size_t>(len) + 1, 1));
    if (kept == nullptr) return 0;
    int n = 0;
    for (int i = 0; i < len; ++i) {
        if (chkBase64Char(in[i])) kept[n++] = in[i];
    }

    // First the size, so that a short buffer is refused before any write.
    int total = 0;
    bool stop = false;
    // "QUI=" adds 2 and sets stop, so outSize must be at least 3.
    for (int g = 0; g < n && !stop; g += 4) total += GroupBytes(kept + g, n - g, &stop);
    if (outSize < total + 1) {
        free(kept);
        return 0;
    }

    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    stop = false;
    for (int g = 0; g < n && !stop; g += 4) {
        const char* c = kept + g;
        int bytes = GroupBytes(c, n - g, &stop);
        unsigned v0 = Sextet(c[0]);
        // Characters are looked up only as far as bytes allows, which keeps a short last group
        // from reading beyond the kept text.
        unsigned v1 = bytes > 0 ? Sextet(c[1]) : 0;
        unsigned v2 = bytes > 1 ? Sextet(c[2]) : 0;
        unsigned v3 = bytes > 2 ? Sextet(c[3]) : 0;
        if (bytes > 0) *o++ = static_cast<unsigned char>((v0 << 2) | ((v1 >> 4) & 3));
        if (bytes > 1) *o++ = static_cast<unsigned char>((v1 << 4) | ((v2 >> 2) & 15));
        if (bytes > 2) *o++ = static_cast<unsigned char>((v2 << 6) | v3);
    }
    *o = '\0';
    *outLen = static_cast<int>(o - reinterpret_cast<unsigned char*>(out));
    free(kept);
    return 1;
}

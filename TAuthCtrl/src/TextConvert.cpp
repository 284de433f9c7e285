/*
 * Converts a whole string with one iconv call on a descriptor opened for that call. A failure,
 * including too little room, clears out again so that no partial text remains.
 */
#include "TextConvert.h"

#include <iconv.h>

#include <cstring>

int UTF8toStr(char* in, char* out, int outSize)
{
    if (in == nullptr || out == nullptr || outSize <= 0) return 0;
    out[0] = '\0';
    iconv_t cd = iconv_open("UNICODE", "UTF8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    char* src = in;
    size_t srcLeft = strlen(in);
    char* dst = out;
    // Room for the closing NUL.
    size_t dstLeft = static_cast<size_t>(outSize) - 1;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) {
        out[0] = '\0';
        return 0;
    }
    *dst = '\0';
    return 1;
}

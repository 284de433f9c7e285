/*
 * Converts text between character sets with StrToUTF8 and UTF8toStr, working in fixed stack
 * buffers, and tests whether bytes look like UTF-8. A null string gives an empty result, and text
 * over a converter's length limit is logged and handed back unconverted. Of the two print helpers,
 * one copies its input and the other runs the conversion to UTF-8.
 */
#include "v4_util.h"

#include <CertUtils.h>
#include <TvnLog.h>

#include <cstring>

namespace {

bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

}  // namespace

namespace util {

std::string v4_strtoutf8(const char* s)
{
    if (!s) return std::string();
    size_t len = strlen(s);
    if (len > 1024) {
        TvnWriteLog(V4LOG_ERROR, "str len is > 511  :%d", static_cast<int>(len));
        return s;
    }
    char in[1024] = {0};
    // Copying at most 1023 bytes leaves the last zero of the array in place as terminator.
    memcpy(in, s, len < 1023 ? len : 1023);
    char out[2048] = {0};
    int rc = StrToUTF8(in, out, sizeof(out));
    if (rc != 0) TvnWriteLog(V4LOG_ERROR, "str to utf8 failed %d", rc);
    return out;
}

std::string v4_utf8tostr(const char* s)
{
    if (!s) return std::string();
    size_t len = strlen(s);
    if (len > 511) {
        TvnWriteLog(V4LOG_ERROR, "str len is > 511  :%d", static_cast<int>(len));
        return s;
    }
    char out[512] = {0};
    UTF8toStr(s, out, sizeof(out));
    return out;
}

std::string v4_utf8toprintstr(const char* s)
{
    return v4_makestring(s);
}

std::string v4_gbktoprintstr(const char* s)
{
    return v4_strtoutf8(s);
}

bool v4_isutf8(const void* buf, long len)
{
    if (!buf || len < 1) return false;
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    long i = 0;
    while (i < len) {
        // The lead byte fixes how many continuation bytes must follow: 0x41 none, 0xC3 one, 0xE4
        // two. Leads from 0xF0 up are refused.
        unsigned char lead = p[i];
        int follow;
        if (lead < 0x80)
            follow = 0;
        else if (lead < 0xC0 || lead >= 0xF0)
            return false;
        else if (lead < 0xE0)
            follow = 1;
        else
            follow = 2;
        ++i;
        // A sequence cut off by the end of the buffer is accepted.
        for (int k = 0; k < follow && i < len; ++k, ++i)
            if (!IsContinuation(p[i])) return false;
    }
    return true;
}

}  // namespace util

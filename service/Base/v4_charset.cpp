/*
 * Carries its own GBK and UTF-8 conversion on top of iconv, and builds the util string functions
 * on it. Each conversion opens a descriptor, converts the text in one call and closes the
 * descriptor again, so no state is shared between calls. The callers supply fixed buffers and
 * return whatever text these hold, even after a conversion error.
 */
#include "v4_util.h"

#include <TvnLog.h>

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace {

// GBK <-> UTF-8 with the contract of the certificate library's StrToUTF8 and
// UTF8toStr: 0 when the whole text was converted; what was converted up to a
// failure stays in out, always terminated.
int ConvertText(const char* from, const char* to, const char* in, char* out, size_t outSize)
{
    if (!in || !out || outSize == 0) return -1;
    // Terminated before iconv_open, so out is a valid empty string even when the character set
    // pair is not available.
    out[0] = '\0';
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -2;
    char* src = const_cast<char*>(in);
    size_t srcLeft = strlen(in);
    char* dst = out;
    // One byte is held back for the terminator written at dst after the call.
    size_t dstLeft = outSize - 1;
    // iconv advances dst and lowers srcLeft as it goes, so after an error dst marks the end of the
    // converted part. Invalid input, a character cut short and a full output buffer all return -1.
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    *dst = '\0';
    iconv_close(cd);
    return (rc == static_cast<size_t>(-1) || srcLeft != 0) ? -3 : 0;
}

int StrToUTF8(const char* in, char* out, size_t outSize)
{
    return ConvertText("GBK", "UTF-8", in, out, outSize);
}

int UTF8toStr(const char* in, char* out, size_t outSize)
{
    return ConvertText("UTF-8", "GBK", in, out, outSize);
}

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
    memcpy(in, s, len < 1023 ? len : 1023);
    // Large enough for GBK input: 1023 bytes hold at most 511 two-byte characters, and at three
    // UTF-8 bytes each these take 1533.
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
        // Example of a refusal: in D6 D0 the lead D6 calls for one continuation byte, but D0
        // masked with C0 is C0, not 80.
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

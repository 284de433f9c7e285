#include <CertUtils.h>

#include <iconv.h>

#include <cstring>

namespace {

int Convert(const char* from, const char* to, const char* in, char* out, int outSize)
{
    if (!in || !out || outSize <= 0) return -1;
    out[0] = '\0';
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -2;
    char* src = const_cast<char*>(in);
    size_t srcLeft = strlen(in);
    char* dst = out;
    size_t dstLeft = static_cast<size_t>(outSize) - 1;
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    *dst = '\0';
    iconv_close(cd);
    return (rc == static_cast<size_t>(-1) || srcLeft != 0) ? -3 : 0;
}

}  // namespace

extern "C" {

int StrToUTF8(const char* in, char* out, int outSize)
{
    return Convert("GBK", "UTF-8", in, out, outSize);
}

int UTF8toStr(const char* in, char* out, int outSize)
{
    return Convert("UTF-8", "GBK", in, out, outSize);
}

}  // extern "C"

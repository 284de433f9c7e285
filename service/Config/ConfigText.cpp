/*
 * Small helpers for configuration code: bounded copies into fixed fields, trimming, hex output,
 * whole-file reads and paths in the configuration folder.
 */
#include "ConfigText.h"

#include <cstdio>
#include <cstring>

#include "QGConfig.h"

namespace qgcfg {

void CopyField(char* dst, size_t size, const char* src)
{
    if (dst == nullptr || size == 0) return;
    // One byte is reserved for the terminator: size 4 with "abcdef" gives n = 3, and the memset
    // writes the last zero. A null src clears the whole field.
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    if (n > 0) memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

std::string TrimBlank(const std::string& text)
{
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string ToHex(const unsigned char* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// A failed open leaves text as it was; a read error returns false with the part already read in
// text.
bool ReadWholeFile(const char* path, std::string& text)
{
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) return false;
    text.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, n);
    bool ok = ferror(fp) == 0;
    fclose(fp);
    return ok;
}

// No separator is added, so the folder path must already end with one.
std::string CfgPath(const char* name)
{
    return std::string(GetCfgDirPath()) + name;
}

}  // namespace qgcfg

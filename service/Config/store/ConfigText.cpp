#include "ConfigText.h"

#include <cstdio>
#include <cstring>

#include "QGConfig.h"

namespace qgcfg {

void CopyField(char* dst, size_t size, const char* src)
{
    if (dst == nullptr || size == 0) return;
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    if (n > 0) memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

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

std::string CfgPath(const char* name)
{
    return std::string(GetCfgDirPath()) + name;
}

}  // namespace qgcfg

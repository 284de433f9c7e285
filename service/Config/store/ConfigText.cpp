/*
 * Fills fixed-size fields, reads whole files up to a bound and builds configuration paths.
 */
#include "ConfigText.h"

#include <cstdio>
#include <cstring>

#include "QGConfig.h"
#include "RegularFile.h"

namespace qgcfg {

namespace {

const size_t kWholeFileMaxBytes = 16u << 20;

}  // namespace

void CopyField(char* dst, size_t size, const char* src)
{
    if (dst == nullptr || size == 0) return;
    // Stopping at size - 1 leaves the memset at least one zero to write: with size 4, "abcdef"
    // becomes "abc".
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    if (n > 0) memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

bool ReadWholeFile(const char* path, std::string& text)
{
    return ReadRegularFile(path, kWholeFileMaxBytes, text, true) == 0;
}

std::string CfgPath(const char* name)
{
    return std::string(GetCfgDirPath()) + name;
}

}  // namespace qgcfg

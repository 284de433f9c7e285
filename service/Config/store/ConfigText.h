// Small text and file helpers of the configuration store.
#ifndef CONFIG_CONFIGTEXT_H
#define CONFIG_CONFIGTEXT_H

#include <cstddef>
#include <string>

#include "QGConfig.h"

namespace qgcfg {

// Copies at most size - 1 bytes of src into dst, zero-fills the rest.
void CopyField(char* dst, size_t size, const char* src);
inline void CopyField(char* dst, size_t size, const std::string& src) { CopyField(dst, size, src.c_str()); }
template <size_t N>
void CopyField(char (&dst)[N], const std::string& src)
{
    CopyField(dst, N, src.c_str());
}
template <size_t N>
void CopyField(char (&dst)[N], const char* src)
{
    CopyField(dst, N, src);
}

// Whole file into text; false when it cannot be read, is no regular file
// (never blocking on a pipe) or is larger than 16 MiB.
bool ReadWholeFile(const char* path, std::string& text);

// The configuration folder followed by name.
std::string CfgPath(const char* name);

}  // namespace qgcfg

#endif

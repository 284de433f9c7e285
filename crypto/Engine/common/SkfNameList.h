// The names of an SKF multi-string list ("a\0b\0\0").
#ifndef QG_ENGINE_COMMON_SKFNAMELIST_H
#define QG_ENGINE_COMMON_SKFNAMELIST_H

#include <cstddef>
#include <string>
#include <vector>

// Reads no further than size bytes; a list without its final NUL ends at size.
std::vector<std::string> SplitNameList(const char* list, size_t size);

#endif

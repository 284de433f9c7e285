/*
 * Cuts a NUL-separated list into strings, ending at an empty name or the size bound; null gives
 * none.
 */
#include "SkfNameList.h"

#include <cstring>

std::vector<std::string> SplitNameList(const char* list, size_t size)
{
    std::vector<std::string> names;
    if (!list) return names;
    size_t pos = 0;
    while (pos < size && list[pos] != '\0') {
        size_t len = strnlen(list + pos, size - pos);
        names.emplace_back(list + pos, len);
        pos += len + 1;
    }
    return names;
}

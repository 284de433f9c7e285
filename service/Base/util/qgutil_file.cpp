#include "qgutil_file.h"

namespace qgutil {

FILE* OpenFile(const char* path, const char* mode)
{
    if (!path || !mode) return nullptr;
    return fopen(path, mode);
}

int GetFileSize(const char* path)
{
    FILE* f = OpenFile(path, "rb");
    if (!f) return -1;
    int size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = static_cast<int>(ftell(f));
    fclose(f);
    return size;
}

int IsFileExsit(const char* path)
{
    FILE* f = OpenFile(path, "r");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int ReadFile(const char* path, char* buf, unsigned* len)
{
    int size = GetFileSize(path);
    if (size < 0) return -1;
    if (len) *len = static_cast<unsigned>(size);
    if (!buf) return -1;
    FILE* f = OpenFile(path, "rb");
    if (!f) return -1;
    size_t got = fread(buf, 1, static_cast<size_t>(size), f);
    fclose(f);
    // A read of zero bytes is not a whole read.
    return (size > 0 && got == static_cast<size_t>(size)) ? 0 : -1;
}

int WriteFile(const char* path, const char* data, unsigned size)
{
    FILE* f = OpenFile(path, "wb");
    if (!f) return -1;
    size_t put = (data && size > 0) ? fwrite(data, 1, size, f) : 0;
    // A write error can show only when the buffered data is flushed at close.
    bool closed = fclose(f) == 0;
    return (size > 0 && put == size && closed) ? 0 : -1;
}

}  // namespace qgutil

// Whole-file byte helpers of the work-mode tests.
#ifndef QG_MODEHELPER_TESTS_FILEBYTES_H
#define QG_MODEHELPER_TESTS_FILEBYTES_H

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace filebytes {

typedef std::vector<unsigned char> Bytes;

// A file that cannot be opened gives an empty vector, just like an empty file, so callers compare
// the size or the content.
inline Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& data)
{
    // Old content is dropped first, so a shorter text leaves no tail of the former one.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
}

}  // namespace filebytes

#endif

// Whole-file reads and writes for tests that lay out installation files.
#ifndef QG_TESTING_TESTFILES_H
#define QG_TESTING_TESTFILES_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qgtest {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file (a new inode: a library mapped from the old one stays
// intact) with exactly this mode.
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    fchmod(fd, mode);
    close(fd);
}

}  // namespace qgtest

#endif

// File helpers for the configuration tests.
#ifndef CONFIG_TESTS_TESTFILES_H
#define CONFIG_TESTS_TESTFILES_H

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace cfgtest {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline mode_t Mode(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A file written anew (renamed over the old one) gets another inode.
inline ino_t Inode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A fresh private folder under /tmp.
inline std::string MakeTempDir()
{
    char tmpl[] = "/tmp/qgcfgtest.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir != nullptr ? std::string(dir) + "/" : std::string();
}

inline int RunShell(const std::string& command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace cfgtest

#endif

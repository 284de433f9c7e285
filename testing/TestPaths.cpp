// Finds the checkout and build tree a test program runs from (see TestPaths.h).
#include "qg_testing/TestPaths.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace qg_testing {
namespace {

// "/a/b" gives "/a", while "/a" and a name without a slash both give "/", where the upward search
// ends.
std::string ParentOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool HoldsCache(const std::string& dir)
{
    return access((dir + "/CMakeCache.txt").c_str(), R_OK) == 0;
}

/* The nearest folder at or above START that holds a CMakeCache.txt. */
std::string BuildTreeAbove(std::string start)
{
    // The root is itself checked before the loop stops there. The depth limit bounds the walk on
    // any input.
    for (int depth = 0; depth < 64 && !start.empty(); ++depth) {
        if (HoldsCache(start)) {
            return start;
        }
        if (start == "/") {
            break;
        }
        start = ParentOf(start);
    }
    return "";
}

std::string FindBinaryDir()
{
    // The variable wins over the search and is taken as it stands, without looking for a cache
    // file in it.
    if (const char* set = std::getenv("QG_BINARY_DIR")) {
        return set;
    }
    char exe[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string found;
    if (n > 0) {
        found = BuildTreeAbove(ParentOf(std::string(exe, static_cast<size_t>(n))));
    }
    char cwd[PATH_MAX];
    // The working directory is tried only when the program lies outside a build tree, as an
    // installed copy would.
    if (found.empty() && getcwd(cwd, sizeof(cwd)) != nullptr) {
        found = BuildTreeAbove(cwd);
    }
    if (found.empty()) {
        std::fprintf(stderr, "test paths: no build tree (CMakeCache.txt) above this program; set QG_BINARY_DIR\n");
        std::abort();
    }
    return found;
}

std::string FindSourceDir(const std::string& binaryDir)
{
    if (const char* set = std::getenv("QG_SOURCE_DIR")) {
        return set;
    }
    std::ifstream cache(binaryDir + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::string line;
    while (std::getline(cache, line)) {
        // The key must open the line, and the rest is the folder:
        // "CMAKE_HOME_DIRECTORY:INTERNAL=/work/qg" gives "/work/qg".
        if (line.compare(0, key.size(), key) == 0) {
            return line.substr(key.size());
        }
    }
    std::fprintf(stderr, "test paths: %s/CMakeCache.txt names no source folder; set QG_SOURCE_DIR\n", binaryDir.c_str());
    std::abort();
}

// Members are initialised in the order they are declared, so m_binary must stay before m_source,
// whose search reads it.
struct CRoots {
    std::string m_binary;
    std::string m_source;
    CRoots() : m_binary(FindBinaryDir()), m_source(FindSourceDir(m_binary)) {}
};

const CRoots& Roots()
{
    // The search runs once, on first use, even with several threads. The strings then stay
    // unchanged, so the pointers handed out by SourceDir and BinaryDir remain valid.
    static const CRoots roots;
    return roots;
}

}  // namespace

const char* SourceDir()
{
    return Roots().m_source.c_str();
}

const char* BinaryDir()
{
    return Roots().m_binary.c_str();
}

// "src:data/a" becomes the source folder plus "/data/a", and "bin:" does the same with the build
// tree. Other text comes back unchanged.
const char* TestPath(const char* spec)
{
    static std::mutex lock;
    static std::map<std::string, std::string> resolved;  // never shrinks: callers keep the text
    std::lock_guard<std::mutex> hold(lock);
    auto it = resolved.find(spec);
    if (it == resolved.end()) {
        const std::string text = spec;
        std::string path = text;
        if (text.compare(0, 4, "src:") == 0) {
            path = Roots().m_source + "/" + text.substr(4);
        } else if (text.compare(0, 4, "bin:") == 0) {
            path = Roots().m_binary + "/" + text.substr(4);
        }
        // A map does not move its entries when it grows, so pointers returned earlier stay good.
        it = resolved.emplace(text, path).first;
    }
    return it->second.c_str();
}

}  // namespace qg_testing

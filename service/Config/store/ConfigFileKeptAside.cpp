/*
 * Renames a file to a stamped sibling name, tightens its mode, then prunes the older siblings of
 * the same file down to kKeptAsideFiles. The rename comes first, so a failed move returns early
 * and drops nothing kept before.
 */
#include "ConfigFileKeptAside.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace qgcfg {

namespace {

// Local time to the microsecond: names of the same second still sort by age.
std::string Stamp()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    size_t n = strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    // The quotient runs from 0 to 999999, so six padded digits keep the width fixed: 5000000 ns
    // gives "-005000".
    snprintf(text + n, sizeof(text) - n, "-%06ld", static_cast<long>(now.tv_nsec / 1000));
    return text;
}

void DropOldest(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".bad";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> kept;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) kept.push_back(name);
    }
    closedir(d);
    if (kept.size() <= static_cast<size_t>(kKeptAsideFiles)) return;
    std::sort(kept.begin(), kept.end());  // fixed-width stamps: the order of age
    // With 7 names and a bound of 5, i = 0 and i = 1 pass the test, so the two oldest go.
    for (size_t i = 0; i + kKeptAsideFiles < kept.size(); ++i) {
        std::string victim = dir + "/" + kept[i];
        if (unlink(victim.c_str()) != 0 && errno == EISDIR) rmdir(victim.c_str());
    }
}

}  // namespace

std::string KeepAside(const std::string& path)
{
    std::string base = path + ".bad-" + Stamp();
    std::string kept = base;
    struct stat st {};
    // lstat also finds a dangling link, so a name taken by one is passed over and rename does not
    // replace it.
    for (int n = 1; lstat(kept.c_str(), &st) == 0; ++n) kept = base + "-" + std::to_string(n);
    if (rename(path.c_str(), kept.c_str()) != 0) return std::string();
    // Owner only; a link is left alone (chmod would change what it points to).
    if (lstat(kept.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        chmod(kept.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
    DropOldest(path);
    return kept;
}

}  // namespace qgcfg

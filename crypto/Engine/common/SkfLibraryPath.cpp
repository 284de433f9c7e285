/*
 * Turns a configured library name into a real path, or an empty string with a reason. A bare name
 * is placed in the library folder and an absolute path is taken as given. Links are then resolved,
 * and the result must lie directly in an allowed folder and pass the file check.
 */
#include "SkfLibraryPath.h"

#include "EngineFiles.h"

#include <QGConfig.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace {

// The closing slash makes the later prefix test stop at a folder boundary: /opt/lib/ does not
// match /opt/library/a.so. A folder that cannot be resolved comes back empty and is skipped.
std::string RealDir(const std::string& dir)
{
    char buf[PATH_MAX];
    if (dir.empty() || dir[0] != '/' || !realpath(dir.c_str(), buf)) return std::string();
    std::string s = buf;
    if (s.back() != '/') s += '/';
    return s;
}

// The name is appended without a separator, so the folder must end in a slash.
std::string LibraryDir()
{
    const char* dir = GetLibraryDirPath();
    if (dir && *dir) return dir;
    return std::string(GetModuleDirPath()) + "lib/";
}

}  // namespace

std::string ResolveSkfLibraryPath(const char* configured, const std::vector<std::string>& extraDirs,
                                  std::string* reason)
{
    std::string name = configured ? configured : "";
    if (name.empty()) {
        *reason = "no SKF library configured";
        return std::string();
    }
    std::string candidate;
    if (name.find('/') == std::string::npos) {
        if (name == "." || name == "..") {
            *reason = "not a file name";
            return std::string();
        }
        candidate = LibraryDir() + name;
    } else if (name[0] == '/') {
        candidate = name;
    } else {
        *reason = "relative path";
        return std::string();
    }
    char real[PATH_MAX];
    // Resolving before the folder test means a link is judged by its target, not by where the link
    // sits.
    if (!realpath(candidate.c_str(), real)) {
        *reason = "not found";
        return std::string();
    }
    std::vector<std::string> allowed{RealDir(LibraryDir())};
    for (const auto& d : extraDirs) allowed.push_back(RealDir(d));
    std::string path = real;
    bool inside = false;
    for (const auto& dir : allowed) {
        // Directly inside the folder: no deeper path may slip through.
        if (!dir.empty() && path.compare(0, dir.size(), dir) == 0 &&
            path.find('/', dir.size()) == std::string::npos)
            inside = true;
    }
    if (!inside) {
        *reason = "outside the allowed library folders";
        return std::string();
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || UnsafeFile(st, reason)) {
        // The fallback text is used only if the reason is still empty, so callers should pass in
        // an empty string.
        if (reason->empty()) *reason = "cannot stat";
        return std::string();
    }
    return path;
}

/*
 * Reads the engine's settings file and decides which SKF library path may be loaded. Both jobs
 * apply the same file check: a regular file, owned by root, not writable by group or others. Load
 * fills the folder list and the soft-card secrets of a settings object, and ResolveSkfLibraryPath
 * uses that folder list to turn a configured name into a real path. The settings object wipes its
 * secrets when it is destroyed.
 */
#include "EngineSettings.h"

#include <QGConfig.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Stops at the first broken rule and writes the reason only then. A root file with mode 0644
// passes, while 0664 fails on the group write bit.
bool Unsafe(const struct stat& st, std::string* reason)
{
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return true;
    }
    if (st.st_uid != 0) {
        *reason = "not owned by root";
        return true;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *reason = "writable by group or others";
        return true;
    }
    return false;
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Gives the resolved folder with a closing slash, or an empty string for a relative or
// unresolvable one. The slash makes the prefix test in ResolveSkfLibraryPath end at a folder
// boundary: /opt/skf/ does not match /opt/skf2/a.so.
std::string RealDir(const std::string& dir)
{
    char buf[PATH_MAX];
    if (dir.empty() || dir[0] != '/' || !realpath(dir.c_str(), buf)) return std::string();
    std::string s = buf;
    if (s.back() != '/') s += '/';
    return s;
}

std::string LibraryDir()
{
    const char* dir = GetLibraryDirPath();
    if (dir && *dir) return dir;
    return std::string(GetModuleDirPath()) + "lib/";
}

}  // namespace

CSkfEngineSettings::~CSkfEngineSettings()
{
    OPENSSL_cleanse(&m_softCardAdminPin[0], m_softCardAdminPin.size());
    OPENSSL_cleanse(&m_softCardUserPin[0], m_softCardUserPin.size());
    OPENSSL_cleanse(&m_softCardDevAuthKey[0], m_softCardDevAuthKey.size());
}

// O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks run on the open
// descriptor, so the file checked is the file later read. The caller closes the descriptor; -1
// comes with a reason.
int OpenTrustedFile(const std::string& path, std::string* reason)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || Unsafe(st, reason)) {
        // A failed fstat leaves the reason empty, whereas a broken rule has already filled it.
        if (reason->empty()) *reason = "cannot stat";
        close(fd);
        return -1;
    }
    return fd;
}

std::string RootCertPath()
{
    return std::string(GetCfgDirPath()) + SKF_ENGINE_ROOT_CERT_FILE;
}

// Returns false only when the file cannot be opened. Each SkfLibraryDir line adds a folder, while
// a repeated PIN replaces the one before.
bool CSkfEngineSettings::Load()
{
    std::string reason;
    int fd = OpenTrustedFile(std::string(GetCfgDirPath()) + SKF_ENGINE_SETTINGS_FILE, &reason);
    if (fd < 0) return false;
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline ends at the end of the text, and pos then moves past it
        // and stops the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        // The split is at the first '=', so a value may contain more of them.
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (key == "SkfLibraryDir")
            m_libraryDirs.push_back(value);
        else if (key == "SoftCardAdminPin")
            m_softCardAdminPin = value;
        else if (key == "SoftCardUserPin")
            m_softCardUserPin = value;
        else if (key == "SoftCardDevAuthKey" && value.size() == 16)
            m_softCardDevAuthKey = value;
        OPENSSL_cleanse(&line[0], line.size());
        OPENSSL_cleanse(&value[0], value.size());
    }
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}

std::string ResolveSkfLibraryPath(const char* configured, const CSkfEngineSettings& settings, std::string* reason)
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
    // Links are resolved before the folder test, so a link inside an allowed folder is judged by
    // where it points.
    if (!realpath(candidate.c_str(), real)) {
        *reason = "not found";
        return std::string();
    }
    std::vector<std::string> allowed{RealDir(LibraryDir())};
    for (const auto& d : settings.m_libraryDirs) allowed.push_back(RealDir(d));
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
    if (stat(path.c_str(), &st) != 0 || Unsafe(st, reason)) {
        if (reason->empty()) *reason = "cannot stat";
        return std::string();
    }
    return path;
}

#include "UpdateInstall.h"
#include "UpdatePackageCheck.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace update {

namespace {

const char kSystemdRunning[] = "/run/systemd/system";
const int kSystemdRunLimitSec = 10;

int RefuseAll(const std::string& copy)
{
    TvnWriteLog(V4LOG_ERROR, "update package %s refused: no package check available", copy.c_str());
    return -1;
}

PackageCheck g_check = RefuseAll;

bool OnPath(const char* tool)
{
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + tool;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The folder exists as a directory of ours, mode 0700.
bool MakeFolder(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return chmod(dir.c_str(), 0700) == 0;
}

bool CopyAll(int from, int to)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// A new file of ours in the folder (whatever had its name is gone).
int CreateFresh(const std::string& path, mode_t mode)
{
    unlink(path.c_str());
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

const int kNotRegular = -2;

// Copies the regular file at from (links are not followed) into a fresh
// file to; 0, kNotRegular, or -1 when the copy failed.
int CopyRegular(const char* from, const std::string& to)
{
    int in = open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0) close(in);
        return kNotRegular;
    }
    int out = CreateFresh(to, 0600);
    bool ok = out >= 0 && CopyAll(in, out);
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    return ok ? 0 : -1;
}

}  // namespace

void SetPackageCheck(PackageCheck check) { g_check = check != nullptr ? check : RefuseAll; }

int CheckPackage(const std::string& copy) { return g_check(copy); }

std::string NotePath(const std::string& package) { return package + ".verify"; }

std::string Folder() { return std::string(GetLogDirPath()) + "update/"; }

int StagePackage(const char* path, std::string* copy)
{
    const std::string p = path;
    const bool rpm = EndsWith(p, ".rpm");
    if (!rpm && !EndsWith(p, ".deb")) {
        TvnWriteLog(V4LOG_ERROR, "update package refused, file type invalid: %s", path);
        return -1;
    }
    if (rpm && !OnPath("rpm")) {
        TvnWriteLog(V4LOG_ERROR, "update package refused, no rpm on this system: %s", path);
        return -1;
    }
    const std::string dir = Folder();
    *copy = dir + (rpm ? "package.rpm" : "package.deb");
    const std::string note = NotePath(*copy);
    unlink(note.c_str());
    if (!MakeFolder(dir)) {
        TvnWriteLog(V4LOG_ERROR, "update package %s not copied into %s", path, dir.c_str());
        return -1;
    }
    int rc = CopyRegular(path, *copy);
    if (rc == kNotRegular) {
        TvnWriteLog(V4LOG_ERROR, "update package refused, not a regular file: %s", path);
        return -1;
    }
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "update package %s not copied into %s", path, dir.c_str());
        unlink(copy->c_str());
        return -1;
    }
    // The upgrade tool's note of checksum and signature travels with the
    // copy; without one the check refuses the package.
    if (CopyRegular(NotePath(p).c_str(), note) != 0) unlink(note.c_str());
    return 0;
}

std::string ScriptText(const std::string& copy)
{
    const std::string cfg = std::string(GetCfgDirPath()) + "qg_config.json";
    const std::string state = std::string(GetLogDirPath()) + "QuillGateClient.json";
    const std::string dir = Folder();
    const std::string log = " >>" + Quoted(std::string(GetLogDirPath()) + "update.log") + " 2>&1\n";
    const std::string install = EndsWith(copy, ".rpm") ? "rpm -Uvh " : "dpkg -i ";
    return "#!/bin/sh\n"
           "systemctl stop TvnAuthService" + log +
           "killall QuillGateClient" + log +
           "cp -p " + Quoted(cfg) + " " + Quoted(dir + "qg_config.json") + log +
           "cp -p " + Quoted(state) + " " + Quoted(dir + "QuillGateClient.json") + log +
           install + Quoted(copy) + log +
           "cp -p " + Quoted(dir + "qg_config.json") + " " + Quoted(cfg) + log +
           "cp -p " + Quoted(dir + "QuillGateClient.json") + " " + Quoted(state) + log +
           "systemctl restart TvnAuthService" + log +
           Quoted(std::string(GetModuleDirPath()) + "bin/UpdateTool") + " 10807 -c" + log +
           "rm -f " + Quoted(copy) + " " + Quoted(NotePath(copy)) + log;
}

int WriteScript(const std::string& text, std::string* script)
{
    *script = Folder() + "update.sh";
    int fd = MakeFolder(Folder()) ? CreateFresh(*script, 0700) : -1;
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fchmod(fd, 0700) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        TvnWriteLog(V4LOG_ERROR, "update script %s not written", script->c_str());
        return -1;
    }
    return 0;
}

int StartScript(const std::string& script)
{
    struct stat st;
    const bool systemd = lstat(kSystemdRunning, &st) == 0 && S_ISDIR(st.st_mode);
    std::string unit = "--unit=qg-update-" + std::to_string(getpid());
    char* const underSystemd[] = {const_cast<char*>("systemd-run"), const_cast<char*>(unit.c_str()),
                                  const_cast<char*>("--quiet"), const_cast<char*>("--collect"),
                                  const_cast<char*>(script.c_str()), nullptr};
    char* const alone[] = {const_cast<char*>(script.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (!systemd) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = systemd ? posix_spawnp(&pid, "systemd-run", nullptr, &attr, underSystemd, environ)
                     : posix_spawn(&pid, script.c_str(), nullptr, &attr, alone, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, "update script %s not started: %s", script.c_str(), strerror(rc));
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "update script %s started (%s)", script.c_str(), systemd ? "systemd-run" : "setsid");
    if (!systemd) {
        // The script stops the service in the end; until then its exit is
        // collected here rather than left as a zombie.
        std::thread([pid] {
            int ignored = 0;
            while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return 0;
    }
    // systemd-run only hands the script to the service manager.
    int status = 0;
    for (int i = 0; i < kSystemdRunLimitSec * 10; i++) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
        if (got < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    TvnWriteLog(V4LOG_ERROR, "systemd-run did not end within %d s", kSystemdRunLimitSec);
    return -1;
}

}  // namespace update

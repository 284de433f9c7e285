/*
 * Takes an update package from a path to a running install script. OpenPackage yields descriptors,
 * StagePackage copies their bytes into the update folder, ScriptText builds the shell steps for
 * that copy, and WriteScript and StartScript store and launch them. CheckPackage has to be run on
 * the staged copy before StartScript, since neither staging nor starting calls it. The descriptors
 * stay open until ClosePackage, and the check in force is the one piece of changeable state the
 * functions share in memory.
 */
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
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace update {

namespace {

const char kSystemdRunning[] = "/run/systemd/system";
const int kSystemdRunLimitSec = 10;

// Stands in g_check whenever no real check is set, so a forgotten set-up refuses packages instead
// of letting them through.
int RefuseAll(const std::string& copy)
{
    TvnWriteLog(V4LOG_ERROR, "update package %s refused: no package check available", copy.c_str());
    return -1;
}

PackageCheck g_check = RefuseAll;

// Walks PATH entry by entry and skips empty ones, which a shell would take as the current
// directory. With "/usr/bin::/bin" and rpm it tries /usr/bin/rpm, passes over the gap, then tries
// /bin/rpm.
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
std::string Failure(const char* what) { return std::string(what) + ": " + strerror(errno); }

// false with the reason in *why.
bool MakeFolder(const std::string& dir, std::string* why)
{
    // Named without its trailing slash: with one, a link in the folder's
    // place would be followed rather than refused.
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // An existing name is no error yet: whether it is a directory and whose it is gets settled
    // through the descriptor below.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = Failure("the folder cannot be made");
        return false;
    }
    // Checked and closed through one descriptor: what is closed to others is
    // what was checked.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        if (fd >= 0) close(fd);
        *why = "not a folder of the service's";
        return false;
    }
    // Needed for a folder that was already there with wider permissions, since mkdir sets the mode
    // only on one it makes.
    const bool closed = fchmod(fd, 0700) == 0;
    if (!closed) *why = Failure("the folder cannot be closed to others");
    close(fd);
    return closed;
}

// Copies from's bytes to to; false past limit bytes or when a read or a
// write fails, with the reason in *why.
bool CopyAll(int from, int to, unsigned long long limit, std::string* why)
{
    std::vector<char> buf(65536);
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(from, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            *why = Failure("read failed");
            return false;
        }
        // Counted before writing, so the block that crosses the limit is never written; a file of
        // exactly limit bytes still passes.
        total += static_cast<unsigned long long>(n);
        if (total > limit) {
            *why = "it grew past " + std::to_string(limit) + " bytes";
            return false;
        }
        // A write may take fewer bytes than asked, so the rest is offered again from done. A
        // result of 0 counts as failure, as retrying it could loop forever.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *why = w < 0 ? Failure("write failed") : "write failed";
                return false;
            }
            done += w;
        }
    }
}

// A new file of ours in the folder (whatever had its name is gone).
int CreateFresh(const std::string& path, mode_t mode)
{
    // The unlink makes way for O_EXCL, which then fails if anything takes the name again before
    // the open. The result of unlink is not needed: a missing file is fine, and a name that could
    // not be removed makes the open fail.
    unlink(path.c_str());
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Within single quotes the shell expands nothing, so spaces and dollar signs in a path stay
// literal. The text itself must not contain a single quote.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

const unsigned long long kDefaultMaxPackageBytes = 512ULL << 20;
const unsigned long long kNoteCopyLimit = 4096;
const char kMaxBytesSetting[] = "update_max_bytes";

// A regular file at path, never through a link, opened for reading; -1
// otherwise. *size receives its size.
int OpenRegular(const char* path, unsigned long long* size)
{
    // O_NONBLOCK keeps the open from hanging on a fifo without a writer; the fifo is then turned
    // away by the S_ISREG test.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        *size = static_cast<unsigned long long>(st.st_size);
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

// Copies the open file into a fresh file to; false when it failed or grew
// past limit.
bool CopyInto(int from, const std::string& to, unsigned long long limit, std::string* why)
{
    int out = CreateFresh(to, 0600);
    if (out < 0) {
        *why = Failure("the copy cannot be made");
        return false;
    }
    bool ok = true;
    // The descriptor's offset may have moved since the open, and a copy begun midway would lack
    // the start of the file.
    if (lseek(from, 0, SEEK_SET) != 0) {
        *why = Failure("the package cannot be read from its start");
        ok = false;
    } else {
        ok = CopyAll(from, out, limit, why);
    }
    // Some file systems report a failed write only at close, so its result counts too. An earlier
    // reason in *why is kept.
    if (close(out) != 0 && ok) {
        *why = Failure("the copy cannot be closed");
        ok = false;
    }
    return ok;
}

}  // namespace

// Only a plain positive decimal number replaces the default: "1048576" gives 1 MiB, while "10MB"
// stops at the M and falls back to 536870912 bytes. The first-digit test matters because strtoull
// itself would accept "-1" and wrap it to a huge value. Zero and out-of-range numbers, which set
// errno, also give the default.
unsigned long long MaxPackageBytes()
{
    const std::string text = KeySetting(kMaxBytesSetting);
    char* end = nullptr;
    errno = 0;
    unsigned long long v = text.empty() || text[0] < '0' || text[0] > '9' ? 0 : strtoull(text.c_str(), &end, 10);
    return v > 0 && errno == 0 && end != nullptr && *end == '\0' ? v : kDefaultMaxPackageBytes;
}

// Fills *package only once all tests have passed; a refusal leaves it untouched and closes what
// was opened. On success the caller owns both descriptors. A missing note is no refusal here:
// noteFd is then -1.
int OpenPackage(const char* path, HandedPackage* package)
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
    unsigned long long size = 0;
    int fd = OpenRegular(path, &size);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "update package refused, not a regular file: %s", path);
        return -1;
    }
    // An early refusal by the size at opening, which spares a copy that would fail anyway.
    const unsigned long long limit = MaxPackageBytes();
    if (size > limit) {
        TvnWriteLog(V4LOG_ERROR, "update package refused, larger than %llu bytes: %s", limit, path);
        close(fd);
        return -1;
    }
    unsigned long long noteSize = 0;
    package->fd = fd;
    package->noteFd = OpenRegular(NotePath(p).c_str(), &noteSize);
    package->rpm = rpm;
    package->path = p;
    return 0;
}

// Resets both descriptors to -1, so a second call does nothing and cannot close a number reused
// meanwhile.
void ClosePackage(HandedPackage* package)
{
    if (package->fd >= 0) close(package->fd);
    if (package->noteFd >= 0) close(package->noteFd);
    package->fd = package->noteFd = -1;
}

// Null puts RefuseAll back, so g_check is never null and CheckPackage can call it without a test.
void SetPackageCheck(PackageCheck check) { g_check = check != nullptr ? check : RefuseAll; }

int CheckPackage(const std::string& copy) { return g_check(copy); }

std::string NotePath(const std::string& package) { return package + ".verify"; }

std::string Folder() { return std::string(GetLogDirPath()) + "update/"; }

// Writes *copy even when it fails, so callers must go by the return value. The package's
// descriptors are left open for the caller.
int StagePackage(const HandedPackage& package, std::string* copy)
{
    const std::string dir = Folder();
    *copy = dir + (package.rpm ? "package.rpm" : "package.deb");
    const std::string note = NotePath(*copy);
    // A note left from an earlier update goes first, so that it can never be taken for the new
    // package's, even if a step below fails.
    unlink(note.c_str());
    std::string why;
    if (!MakeFolder(dir, &why)) {
        TvnWriteLog(V4LOG_ERROR, "update package %s not copied into %s: %s", package.path.c_str(), dir.c_str(),
                    why.c_str());
        return -1;
    }
    // The file may have grown since it was opened: the limit holds for the copy.
    if (!CopyInto(package.fd, *copy, MaxPackageBytes(), &why)) {
        TvnWriteLog(V4LOG_ERROR, "update package %s not copied into %s: %s", package.path.c_str(), dir.c_str(),
                    why.c_str());
        unlink(copy->c_str());
        return -1;
    }
    // The upgrade tool's note of checksum and signature travels with the
    // copy; without one the check refuses the package.
    if (package.noteFd < 0 || !CopyInto(package.noteFd, note, kNoteCopyLimit, &why)) unlink(note.c_str());
    return 0;
}

// Each step ends in the log redirection, which also carries the newline. There is no set -e, so a
// failing step, such as killall with no client running, does not stop the later ones, and the
// service is restarted even after a failed install. Configuration and state are saved before the
// install and copied back after it, so files the package overwrites return to their former
// contents before the restart.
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
    std::string why;
    int fd = MakeFolder(Folder(), &why) ? CreateFresh(*script, 0700) : -1;
    // MakeFolder gives its own reason when it fails, so an empty one means that CreateFresh failed
    // and errno still tells why.
    if (fd < 0 && why.empty()) why = Failure("cannot be created");
    // A short write counts as failure, since half a script must not run. The fchmod restores mode
    // 0700 where the umask has taken bits from it at creation.
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fchmod(fd, 0700) == 0;
    if (fd >= 0 && !ok) why = Failure("cannot be written");
    // Closing must come before the script is started: Linux refuses to execute a file that is
    // still open for writing.
    if (fd >= 0 && close(fd) != 0 && ok) {
        why = Failure("cannot be closed");
        ok = false;
    }
    if (!ok) {
        TvnWriteLog(V4LOG_ERROR, "update script %s not written: %s", script->c_str(), why.c_str());
        return -1;
    }
    return 0;
}

// Returning 0 means that the script was launched, not that the update succeeded. The script stops
// the service, so it must live outside the service's unit, whose stop would by default kill every
// process in its control group.
int StartScript(const std::string& script)
{
    struct stat st;
    // This directory exists only where systemd is the running init system, so having systemd
    // installed is not enough.
    const bool systemd = lstat(kSystemdRunning, &st) == 0 && S_ISDIR(st.st_mode);
    // The pid sets the unit name apart, for instance qg-update-1234. With --collect the unit is
    // unloaded even after a failure, which frees the name for another try by the same process.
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
    // The posix_spawn functions return the error number itself rather than setting errno, hence
    // strerror(rc).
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
    // Polls 100 times at 100 ms, about 10 seconds in all, so a hanging systemd-run cannot block
    // the caller for good. A waitpid result of 0 means it is still running, and an interrupted
    // call is simply tried again.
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

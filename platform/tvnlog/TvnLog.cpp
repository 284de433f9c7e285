// A small levelled file logger. One process-wide state behind one mutex:
// lines of concurrent writers never interleave.
#include "TvnLog.h"

#include <qg_export.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A log that reaches the size limit moves to path.1 (path.1 to path.2 ...),
// keeping this many earlier files; a local flood cannot fill the disk.
const long kDefaultMaxBytes = 10L * 1024 * 1024;
const int kDefaultBackups = 3;

struct LogState {
    std::mutex lock;
    int fd = -1;
    std::atomic<int> crashFd{-1};  // read without the lock by a crash handler
    std::string path;
    long size = 0;
    long maxBytes = kDefaultMaxBytes;
    int backups = kDefaultBackups;
    int minLevel = V4LOG_INFO;
    bool console = false;
    bool configLoaded = false;
    V4LOG_CaptureFn capture = nullptr;
    void* captureCtx = nullptr;
};

LogState& State()
{
    static LogState* state = new LogState;  // never destroyed: logging works until exit
    return *state;
}

const char* LevelName(int level)
{
    if (level >= V4LOG_FATAL) return "FATAL";
    if (level >= V4LOG_ERROR) return "ERROR";
    if (level >= V4LOG_WARN) return "WARN ";
    if (level >= V4LOG_INFO) return "INFO ";
    if (level >= V4LOG_DEBUG) return "DEBUG";
    return "TRACE";
}

void CloseLocked(LogState& s)
{
    s.crashFd = -1;
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.size = 0;
}

int OpenLocked(LogState& s, const char* path)
{
    CloseLocked(s);
    s.path.clear();
    if (path == nullptr || path[0] == '\0') return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    struct stat st {};
    s.size = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    s.fd = fd;
    s.crashFd = fd;
    s.path = path;
    return 0;
}

std::string Backup(const std::string& path, int n) { return path + "." + std::to_string(n); }

// Another process appending to the same file may have rotated it already.
void RotateIfFullLocked(LogState& s, size_t lineSize)
{
    if (s.fd < 0 || s.maxBytes <= 0 || s.size + static_cast<long>(lineSize) <= s.maxBytes) return;
    struct stat byName {}, held {};
    if (stat(s.path.c_str(), &byName) == 0 && fstat(s.fd, &held) == 0 &&
        (byName.st_ino != held.st_ino || byName.st_size < s.size)) {
        std::string path = s.path;
        OpenLocked(s, path.c_str());
        if (s.size + static_cast<long>(lineSize) <= s.maxBytes) return;
    }
    if (s.backups <= 0) {
        if (ftruncate(s.fd, 0) == 0) s.size = 0;
        return;
    }
    for (int i = s.backups - 1; i >= 1; --i) rename(Backup(s.path, i).c_str(), Backup(s.path, i + 1).c_str());
    rename(s.path.c_str(), Backup(s.path, 1).c_str());
    std::string path = s.path;
    OpenLocked(s, path.c_str());
}

// "10MB", "512KB", "1GB" or plain bytes; -1 when not a size.
long ParseSize(const std::string& text)
{
    char* end = nullptr;
    long long n = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || n < 0) return -1;
    std::string unit = end;
    long long scale = 1;
    if (strcasecmp(unit.c_str(), "KB") == 0) scale = 1024;
    else if (strcasecmp(unit.c_str(), "MB") == 0) scale = 1024 * 1024;
    else if (strcasecmp(unit.c_str(), "GB") == 0) scale = 1024LL * 1024 * 1024;
    else if (!unit.empty()) return -1;
    if (n > (1LL << 40) / scale) return -1;
    return static_cast<long>(n * scale);
}

int ParseLevel(const std::string& name)
{
    static const struct { const char* name; int level; } kLevels[] = {
        {"TRACE", V4LOG_TRACE}, {"DEBUG", V4LOG_DEBUG}, {"INFO", V4LOG_INFO},
        {"WARN", V4LOG_WARN},   {"ERROR", V4LOG_ERROR}, {"FATAL", V4LOG_FATAL},
    };
    for (const auto& l : kLevels) {
        if (strcasecmp(name.c_str(), l.name) == 0) return l.level;
    }
    return -1;
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

extern "C" {

QG_EXPORT void TvnWriteLog(int level, const char* fmt, ...)
{
    LogState& s = State();
    if (fmt == nullptr) return;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (level < s.minLevel) return;
    }

    char message[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);
    size_t len = strlen(message);
    while (len > 0 && (message[len - 1] == '\n' || message[len - 1] == '\r')) message[--len] = '\0';

    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);

    std::string line;
    line.reserve(len + 64);
    char head[96];
    snprintf(head, sizeof(head), "%s.%03ld [%s] [%ld] ", stamp, ts.tv_nsec / 1000000L, LevelName(level),
             static_cast<long>(syscall(SYS_gettid)));
    line += head;
    line.append(message, len);
    line += '\n';

    std::lock_guard<std::mutex> g(s.lock);
    RotateIfFullLocked(s, line.size());
    if (s.fd >= 0) {
        ssize_t n = write(s.fd, line.data(), line.size());
        if (n > 0) s.size += n;  // a full disk must not stop the program; the line is lost
    }
    if (s.console) {
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }
    if (s.capture != nullptr) s.capture(level, message, s.captureCtx);
}

QG_EXPORT int V4LOG_IsLog4Cxx(void)
{
    LogState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    return s.configLoaded ? 1 : 0;
}

QG_EXPORT int V4LOG_LoadConfigFile(const char* path)
{
    if (path == nullptr) return -1;
    FILE* f = fopen(path, "r");
    if (f == nullptr) return -1;
    std::string file;
    int level = -1;
    long maxBytes = -1;
    int backups = -1;
    char buf[1024];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        std::string line = Trim(buf);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (key == "log4j.rootLogger") {
            level = ParseLevel(Trim(value.substr(0, value.find(','))));
        } else if (key.size() > 20 && key.compare(0, 15, "log4j.appender.") == 0 &&
                   key.compare(key.size() - 5, 5, ".File") == 0) {
            file = value;
        } else if (key.compare(0, 15, "log4j.appender.") == 0 && key.size() > 12 &&
                   key.compare(key.size() - 12, 12, ".MaxFileSize") == 0) {
            maxBytes = ParseSize(value);
        } else if (key.compare(0, 15, "log4j.appender.") == 0 && key.size() > 15 &&
                   key.compare(key.size() - 15, 15, ".MaxBackupIndex") == 0) {
            backups = atoi(value.c_str());
        }
    }
    fclose(f);

    LogState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (level > 0) s.minLevel = level;
    if (maxBytes >= 0) s.maxBytes = maxBytes;
    if (backups >= 0) s.backups = backups;
    if (!file.empty() && OpenLocked(s, file.c_str()) != 0) return -1;
    s.configLoaded = true;
    return 0;
}

QG_EXPORT int V4LOG_SetLogPath(const char* path)
{
    LogState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    return OpenLocked(s, path);
}

QG_EXPORT int V4LOG_SetMaxFileSize(long maxBytes, int backups)
{
    if (maxBytes < 0 || backups < 0) return -1;
    LogState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.maxBytes = maxBytes;
    s.backups = backups;
    return 0;
}

QG_EXPORT int V4LOG_GetLogFd(void) { return State().crashFd.load(); }

QG_EXPORT int V4LOG_SetLogLevel(int level)
{
    LogState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.minLevel = level;
    return 0;
}

QG_EXPORT int V4LOG_ConsoleOutput(int on)
{
    LogState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.console = on != 0;
    return 0;
}

QG_EXPORT void V4LOG_SetCapture(V4LOG_CaptureFn fn, void* ctx)
{
    LogState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.capture = fn;
    s.captureCtx = ctx;
}

}  // extern "C"

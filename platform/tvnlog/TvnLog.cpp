// A small levelled file logger. One process-wide state behind one mutex:
// lines of concurrent writers never interleave and keep the order in which
// they were logged. The mutex only guards copying a line into the pending
// buffer; the file is written by one thread at a time outside it, and lines
// that arrive meanwhile go out with that thread's next write, so a busy
// program neither waits for the disk on every line nor on another thread's
// write. A line is in the file when its call returns, unless another thread
// is writing it at that moment.
#include "TvnLog.h"

#include <qg_export.h>

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// A log that reaches the size limit moves to path.1 (path.1 to path.2 ...),
// keeping this many earlier files; a local flood cannot fill the disk.
const long kDefaultMaxBytes = 10L * 1024 * 1024;
const int kDefaultBackups = 3;
// Lines waiting for the writing thread; a caller finding it full waits.
const size_t kPendingBytes = 64 * 1024;
// A writing thread takes at most this many further batches of others' lines
// before it returns to its own work; the next line logged takes the rest.
const int kMaxBatches = 16;
// How long the end of the process waits for a thread that holds the log.
const auto kExitWait = std::chrono::seconds(1);
// Places the flood guard tells apart; two places sharing a slot share its lines.
const size_t kGuardPlaces = 512;
// Kept files a rotation under the flood guard may grow to.
const int kMaxKeptFiles = 9;
// How much of a place's format text names it in a count line.
const int kPlaceNameBytes = 80;

// Lines of one place in the code (one format string) in its current window.
struct GuardPlace {
    const char* fmt = nullptr;
    time_t windowStart = 0;
    int lines = 0;
    long dropped = 0;
};

struct LogState {
    std::mutex lock;
    std::condition_variable written;  // a writing thread finished
    bool writing = false;             // a thread writes outside the lock; fd stays as it is meanwhile
    std::string pending;
    std::string batch;  // the writing thread's copy, kept for its capacity
    int fd = -1;
    std::atomic<int> crashFd{-1};  // read without the lock by a crash handler
    std::string path;
    long size = 0;  // of the file, with the pending lines counted in
    long maxBytes = kDefaultMaxBytes;
    int backups = kDefaultBackups;
    std::atomic<int> minLevel{V4LOG_INFO};
    bool console = false;
    bool configLoaded = false;
    V4LOG_CaptureFn capture = nullptr;
    void* captureCtx = nullptr;
    // The flood guard (off while guardLines is 0).
    int guardLines = 0;
    int guardWindowSec = 0;
    std::atomic<size_t> guardMessage{0};
    int keepYoungSec = 0;
    GuardPlace places[kGuardPlaces];
    bool placesDropped = false;  // some place has a count to write
    long droppedFull = 0;        // lines dropped while every kept file was young
    time_t fullRetry = 0;        // no rotation is tried again before
};

void FlushAtExit();
void BeforeFork();
void AfterForkInParent();
void AfterForkInChild();

std::atomic<unsigned> g_forkGeneration{0};

LogState& State()
{
    static LogState* state = [] {
        LogState* s = new LogState;  // never destroyed: logging works until exit
        s->pending.reserve(kPendingBytes);
        s->batch.reserve(kPendingBytes);
        atexit(FlushAtExit);
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return s;
    }();
    return *state;
}

// Whole lines or nothing more: a full disk or a closed file must not stop
// the program, the rest of the batch is lost.
void WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (fd >= 0 && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Called with the lock held and no thread writing: the pending lines go to
// the file as they are, before the file changes.
void WritePendingLocked(LogState& s)
{
    WriteAll(s.fd, s.pending);
    s.pending.clear();
}

void WaitForWriterLocked(LogState& s, std::unique_lock<std::mutex>& g)
{
    s.written.wait(g, [&s] { return !s.writing; });
}

// This thread writes what is pending, batch by batch, dropping the lock
// around each write; lines logged meanwhile join the next batch.
void WriteBatchesLocked(LogState& s, std::unique_lock<std::mutex>& g)
{
    s.writing = true;
    for (int i = 0; i <= kMaxBatches && !s.pending.empty(); ++i) {
        s.batch.swap(s.pending);
        int fd = s.fd;
        g.unlock();
        WriteAll(fd, s.batch);
        g.lock();
        s.batch.clear();
    }
    s.writing = false;
    s.written.notify_all();
}

void FlushAtExit()
{
    LogState& s = State();
    // A thread that never lets go of the log (a capture that hangs) must not
    // keep the process from ending.
    std::unique_lock<std::mutex> g(s.lock, std::defer_lock);
    auto until = std::chrono::steady_clock::now() + kExitWait;
    while (!g.try_lock()) {
        if (std::chrono::steady_clock::now() > until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!s.written.wait_until(g, until, [&s] { return !s.writing; })) return;
    WritePendingLocked(s);
}

// A child gets the lock in a known state and none of the parent's pending
// lines (the parent writes those).
void BeforeFork() { State().lock.lock(); }
void AfterForkInParent() { State().lock.unlock(); }
void AfterForkInChild()
{
    LogState& s = State();
    s.pending.clear();
    s.batch.clear();
    s.writing = false;
    g_forkGeneration.fetch_add(1);
    s.lock.unlock();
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
    // A link placed at the name is refused, never written through.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    struct stat st {};
    s.size = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    s.fd = fd;
    s.crashFd = fd;
    s.path = path;
    return 0;
}

std::string Backup(const std::string& path, int n) { return path + "." + std::to_string(n); }

// The file is about to change: no thread may be writing to it and what is
// pending goes to it first.
void SettleLocked(LogState& s, std::unique_lock<std::mutex>& g)
{
    WaitForWriterLocked(s, g);
    WritePendingLocked(s);
}

// Another process appending to the same file may have rotated it already.
// False when the line has no room: under the flood guard every kept file is
// too young to be deleted.
bool RotateIfFullLocked(LogState& s, std::unique_lock<std::mutex>& g, size_t lineSize)
{
    if (s.fd < 0 || s.maxBytes <= 0 || s.size + static_cast<long>(lineSize) <= s.maxBytes) return true;
    SettleLocked(s, g);
    // Another thread may have moved the file while this one waited.
    if (s.fd < 0 || s.maxBytes <= 0 || s.size + static_cast<long>(lineSize) <= s.maxBytes) return true;
    struct stat byName {}, held {};
    if (stat(s.path.c_str(), &byName) == 0 && fstat(s.fd, &held) == 0 &&
        (byName.st_ino != held.st_ino || byName.st_size < s.size)) {
        std::string path = s.path;
        OpenLocked(s, path.c_str());
        if (s.size + static_cast<long>(lineSize) <= s.maxBytes) return true;
    }
    if (s.backups <= 0) {
        if (ftruncate(s.fd, 0) == 0) s.size = 0;
        return true;
    }
    int keep = s.backups;
    if (s.guardLines > 0 && s.keepYoungSec > 0) {
        // The file the shift would delete is kept while it is young, up to
        // kMaxKeptFiles; when even the last is young, nothing is deleted.
        const time_t now = time(nullptr);
        if (now < s.fullRetry) return false;
        auto young = [&s, now](int n) {
            struct stat st {};
            return stat(Backup(s.path, n).c_str(), &st) == 0 && now - st.st_mtime < s.keepYoungSec;
        };
        while (keep < kMaxKeptFiles && young(keep)) ++keep;
        if (young(keep)) {
            s.fullRetry = now + 1;
            return false;
        }
    }
    for (int i = keep - 1; i >= 1; --i) rename(Backup(s.path, i).c_str(), Backup(s.path, i + 1).c_str());
    rename(s.path.c_str(), Backup(s.path, 1).c_str());
    std::string path = s.path;
    OpenLocked(s, path.c_str());
    return true;
}

// The head of a line: local time to the millisecond, level and thread id,
// "2026-12-16 08:40:53.123 [INFO ] [4242] ". Each thread keeps the text of
// the current second and of its id, so a line costs neither a time-zone
// conversion, a system call nor a printf for them: the head is put together
// from pieces, as busy services log a line per request.
const size_t kMaxHead = 64;

struct HeadCache {
    time_t second = -1;
    char stamp[32] = {};
    size_t stampLen = 0;
    char tid[32] = {};  // "] [4242] "
    size_t tidLen = 0;
    unsigned generation = ~0u;
};

size_t FormatHead(int level, char* out, size_t size)
{
    thread_local HeadCache cache;
    if (size < kMaxHead) return 0;
    unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (cache.generation != generation) {
        int n = snprintf(cache.tid, sizeof(cache.tid), "] [%ld] ", static_cast<long>(syscall(SYS_gettid)));
        cache.tidLen = n > 0 ? static_cast<size_t>(n) : 0;
        cache.generation = generation;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cache.second) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        cache.stampLen = strftime(cache.stamp, sizeof(cache.stamp), "%Y-%m-%d %H:%M:%S", &tm);
        cache.second = ts.tv_sec;
    }
    size_t n = cache.stampLen;
    memcpy(out, cache.stamp, n);
    const long ms = ts.tv_nsec / 1000000L;
    out[n++] = '.';
    out[n++] = static_cast<char>('0' + ms / 100);
    out[n++] = static_cast<char>('0' + ms / 10 % 10);
    out[n++] = static_cast<char>('0' + ms % 10);
    out[n++] = ' ';
    out[n++] = '[';
    memcpy(out + n, LevelName(level), 5);
    n += 5;
    memcpy(out + n, cache.tid, cache.tidLen);
    return n + cache.tidLen;
}

// The length of the UTF-8 sequence at in[0..len) and its code point; 0 when
// it is not one (a stray, cut, overlong or surrogate sequence).
size_t Utf8Sequence(const unsigned char* in, size_t len, unsigned* cp)
{
    const unsigned char c = in[0];
    size_t n;
    unsigned value, min;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, value = c & 0x1f, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, value = c & 0x0f, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, value = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((in[i] & 0xc0) != 0x80) return 0;
        value = (value << 6) | (in[i] & 0x3f);
    }
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    *cp = value;
    return n;
}

// The length of in[0..len) without a UTF-8 sequence its end cuts short.
size_t WithoutCutCharacter(const char* in, size_t len)
{
    size_t start = len;
    while (start > 0 && len - start < 3 && (static_cast<unsigned char>(in[start - 1]) & 0xc0) == 0x80) --start;
    if (start == 0) return len;
    const unsigned char lead = static_cast<unsigned char>(in[start - 1]);
    const size_t need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    return need > len - (start - 1) ? start - 1 : len;
}

// Messages carry text from outside (request bodies, names, files): a control
// character written as is could start a forged line or steer a terminal, so
// it is written escaped, as are the C1 controls, the Unicode line and
// paragraph separators (line ends to some readers) and bytes that are not
// UTF-8. Stops before an escape that would not fit whole; the length written.
size_t EscapeControls(const char* in, size_t len, char* out, size_t room)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in);
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        // Printable ASCII, nearly every message, goes over in runs.
        size_t end = i;
        while (end < len && bytes[end] >= 0x20 && bytes[end] < 0x7f) ++end;
        if (end > i) {
            const size_t take = end - i < room - o ? end - i : room - o;
            memcpy(out + o, in + i, take);
            o += take;
            i += take;
            if (i < end) break;
            continue;
        }
        const unsigned char c = bytes[i];
        char esc[8];
        const char* e = nullptr;
        size_t take = 1;
        if (c >= 0x80) {
            unsigned cp = 0;
            take = Utf8Sequence(bytes + i, len - i, &cp);
            if (take == 0) {
                take = 1;
                snprintf(esc, sizeof(esc), "\\x%02x", c);
                e = esc;
            } else if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029) {
                snprintf(esc, sizeof(esc), "\\u%04x", cp);
                e = esc;
            }
        } else if (c < 0x20 || c == 0x7f) {
            e = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
            if (e == nullptr) {
                snprintf(esc, sizeof(esc), "\\x%02x", c);
                e = esc;
            }
        }
        if (e == nullptr) {
            if (o + take > room) break;
            memcpy(out + o, in + i, take);
            o += take;
        } else {
            const size_t elen = strlen(e);
            if (o + elen > room) break;
            memcpy(out + o, e, elen);
            o += elen;
        }
        i += take;
    }
    return o;
}

// The place's slot: its own, a free one, or (all probed slots taken) one it
// shares with another place.
GuardPlace& PlaceOf(LogState& s, const char* fmt)
{
    const size_t first = (reinterpret_cast<uintptr_t>(fmt) >> 3) % kGuardPlaces;
    for (size_t i = 0; i < 8; ++i) {
        GuardPlace& p = s.places[(first + i) % kGuardPlaces];
        if (p.fmt == fmt) return p;
        if (p.fmt == nullptr) {
            p.fmt = fmt;
            return p;
        }
    }
    return s.places[first];
}

// Seconds of a clock that does not jump with the time of day.
time_t MonotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// A line of the log library's own, head included.
std::string OwnLine(int level, const std::string& text)
{
    char head[96];
    size_t n = FormatHead(level, head, sizeof(head));
    return std::string(head, n) + text + "\n";
}

// The count lines of places whose window is over, appended to out; their
// windows start again.
void TakeDueCountsLocked(LogState& s, time_t now, std::string& out)
{
    if (!s.placesDropped) return;
    bool left = false;
    for (GuardPlace& p : s.places) {
        if (p.dropped == 0) continue;
        if (now - p.windowStart < s.guardWindowSec) {
            left = true;
            continue;
        }
        char name[kPlaceNameBytes * 4 + 1];
        size_t n = EscapeControls(p.fmt, strnlen(p.fmt, kPlaceNameBytes), name, sizeof(name) - 1);
        name[n] = '\0';
        out += OwnLine(V4LOG_WARN, "\"" + std::string(name) + "\": " + std::to_string(p.dropped) +
                                       " more in the last " + std::to_string(s.guardWindowSec) + " s");
        p.dropped = 0;
        p.lines = 0;
        p.windowStart = now;
    }
    s.placesDropped = left;
}

// False when the place has had its lines of the window: the line is counted.
bool PlaceMayWriteLocked(LogState& s, const char* fmt, time_t now)
{
    GuardPlace& p = PlaceOf(s, fmt);
    if (now - p.windowStart >= s.guardWindowSec && p.dropped == 0) {
        p.windowStart = now;
        p.lines = 0;
    }
    if (p.lines >= s.guardLines) {
        ++p.dropped;
        s.placesDropped = true;
        return false;
    }
    ++p.lines;
    return true;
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
    if (fmt == nullptr || level < s.minLevel.load(std::memory_order_relaxed)) return;

    char line[8192 + 96];
    size_t head = FormatHead(level, line, sizeof(line));
    char* message = line + head;
    const size_t room = sizeof(line) - head - 1;  // one byte for the line end
    char raw[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(raw, sizeof(raw), fmt, ap);
    va_end(ap);
    size_t rawLen = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(raw) ? static_cast<size_t>(n) : sizeof(raw) - 1);
    // A message longer than the buffer ends on a character's start, not on
    // the escapes of a character's first bytes.
    if (n > 0 && static_cast<size_t>(n) >= sizeof(raw)) rawLen = WithoutCutCharacter(raw, rawLen);
    while (rawLen > 0 && (raw[rawLen - 1] == '\n' || raw[rawLen - 1] == '\r')) --rawLen;
    size_t len;
    const size_t cut = s.guardMessage.load(std::memory_order_relaxed);
    if (cut > 0 && n > 0 && static_cast<size_t>(n) > cut) {
        // Cut on a character's start; the mark tells the whole size.
        size_t keep = cut;
        while (keep > 0 && (static_cast<unsigned char>(raw[keep]) & 0xc0) == 0x80) --keep;
        len = EscapeControls(raw, keep, message, room);
        char mark[48];
        int m = snprintf(mark, sizeof(mark), "... (%d bytes)", n);
        if (m > 0 && len + static_cast<size_t>(m) <= room) {
            memcpy(message + len, mark, static_cast<size_t>(m));
            len += static_cast<size_t>(m);
        }
    } else {
        len = EscapeControls(raw, rawLen, message, room);
    }
    message[len] = '\n';
    const size_t lineSize = head + len + 1;

    std::unique_lock<std::mutex> g(s.lock);
    std::string counts;
    bool own = true;  // this line is written, not only counts before it
    if (s.guardLines > 0) {
        const time_t now = MonotonicSeconds();
        TakeDueCountsLocked(s, now, counts);
        own = PlaceMayWriteLocked(s, fmt, now);
        if (!own && counts.empty()) return;
    }
    if (s.droppedFull > 0 && s.fd >= 0) {
        counts = OwnLine(V4LOG_WARN, std::to_string(s.droppedFull) +
                                         " lines dropped while every kept log was younger than " +
                                         std::to_string(s.keepYoungSec) + " s") + counts;
    }
    // Room in the file and in the pending buffer, checked again after every
    // wait: other threads log meanwhile.
    const size_t need = counts.size() + (own ? lineSize : 0);
    for (;;) {
        if (!RotateIfFullLocked(s, g, need)) {
            // Every kept file is young: the line is dropped and counted.
            s.droppedFull += own ? 1 : 0;
            return;
        }
        if (s.fd < 0 || !s.writing || s.pending.size() + need <= kPendingBytes) break;
        s.written.wait(g);
    }
    s.droppedFull = 0;
    if (s.fd >= 0) {
        if (s.pending.size() + counts.size() + lineSize > kPendingBytes) WritePendingLocked(s);
        s.pending += counts;
        s.size += static_cast<long>(counts.size());
        if (own) {
            s.pending.append(line, lineSize);
            s.size += static_cast<long>(lineSize);
        }
    }
    if (!own) {
        if (!s.pending.empty() && !s.writing) WriteBatchesLocked(s, g);
        return;
    }
    if (s.console) {
        fwrite(line, 1, lineSize, stdout);
        fflush(stdout);
    }
    if (s.capture != nullptr) {
        message[len] = '\0';
        s.capture(level, message, s.captureCtx);
    }
    // Errors are on disk when the call returns; other lines may go out with
    // the batch of the thread writing now.
    if (s.writing) {
        if (level < V4LOG_ERROR) return;
        WaitForWriterLocked(s, g);
    }
    if (!s.pending.empty()) WriteBatchesLocked(s, g);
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
    std::unique_lock<std::mutex> g(s.lock);
    if (level > 0) s.minLevel = level;
    if (maxBytes >= 0) s.maxBytes = maxBytes;
    if (backups >= 0) s.backups = backups;
    SettleLocked(s, g);
    if (!file.empty() && OpenLocked(s, file.c_str()) != 0) return -1;
    s.configLoaded = true;
    return 0;
}

QG_EXPORT int V4LOG_SetLogPath(const char* path)
{
    LogState& s = State();
    std::unique_lock<std::mutex> g(s.lock);
    SettleLocked(s, g);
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

QG_EXPORT int V4LOG_SetFloodGuard(int maxLines, int windowSec, int maxMessage, int keepYoungSec)
{
    if (maxLines < 0 || windowSec < 0 || maxMessage < 0 || keepYoungSec < 0) return -1;
    LogState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.guardLines = maxLines;
    s.guardWindowSec = windowSec;
    s.guardMessage = maxLines > 0 ? static_cast<size_t>(maxMessage) : 0;
    s.keepYoungSec = maxLines > 0 ? keepYoungSec : 0;
    for (GuardPlace& p : s.places) p = GuardPlace();
    s.placesDropped = false;
    s.droppedFull = 0;
    s.fullRetry = 0;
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

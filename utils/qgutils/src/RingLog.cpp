/*
 * Writes time-stamped entries to a log file that starts over from the beginning once it reaches a
 * size limit. Each entry is followed by a zero byte that marks the write position; the next entry
 * overwrites it, and OpenRing looks for it to resume after a reopen. The file is opened on the
 * first write, and CloseRing makes the next write open it again. File name, descriptor, position
 * and limit are shared state, changed under a mutex that SetLogFile replaces.
 */
#include "RingLog.h"

#include "qg_lock.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The limit is in bytes, pos is the offset of the next entry, and setter is the process that last
// set the name.
struct RingState {
    char name[1024] = {0};
    unsigned long limit = 512000;
    int fd = -1;
    off_t pos = 0;
    pid_t setter = -1;
};

RingState g_ring;
std::atomic<CMyMutex*> g_ringMutex{nullptr};

CMyMutex* RingMutex()
{
    CMyMutex* m = g_ringMutex.load();
    if (m != nullptr) return m;
    CMyMutex* made = new CMyMutex();
    // Two threads may both find no mutex and make one. The loser deletes its own, and the failed
    // exchange has loaded the winner's pointer into m.
    if (!g_ringMutex.compare_exchange_strong(m, made)) {
        delete made;
        return m;
    }
    return made;
}

void CloseRing()
{
    if (g_ring.fd >= 0) close(g_ring.fd);
    g_ring.fd = -1;
}

// Opens the file and finds the zero byte where the last writer stopped.
bool OpenRing()
{
    const char* name = g_ring.name[0] != '\0' ? g_ring.name : "log.log";
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    off_t pos = 0;
    char buf[4096];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof(buf), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // With the zero byte at offset 4500, the first read of 4096 bytes finds nothing and pos
        // becomes 4096; the second finds it at 404, giving 4500. Without a zero byte, pos ends at
        // the end of the file.
        const void* zero = memchr(buf, 0, static_cast<size_t>(n));
        if (zero != nullptr) {
            pos += static_cast<const char*>(zero) - buf;
            break;
        }
        pos += n;
    }
    g_ring.fd = fd;
    g_ring.pos = pos;
    return true;
}

bool WriteAll(const std::string& data, off_t at)
{
    size_t done = 0;
    while (done < data.size()) {
        // pwrite may store fewer bytes than asked, so the rest is written from where it stopped.
        ssize_t n = pwrite(g_ring.fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string FormatEntry(const char* fmt, va_list ap)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char stamp[80];  // room for any int fields, so the stamp is never cut
    snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    va_list copy;
    // The first vsnprintf only measures, but it uses up its argument list, so it works on a copy
    // and leaves ap for the real formatting.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string entry = stamp;
    if (n > 0) {
        // One byte more than the measured length, for the terminator that vsnprintf writes; the
        // resize then removes it.
        std::string msg(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&msg[0], msg.size(), fmt, ap);
        msg.resize(static_cast<size_t>(n));
        entry += msg;
    }
    entry += "\n\n";
    return entry;
}

}  // namespace

void SetLogFile(const char* name)
{
    pid_t self = getpid();
    // The name can be set once per process. A forked child has another pid and may choose its own
    // file.
    if (name == nullptr || g_ring.setter == self) return;
    // Leaves room for the suffix and the zero: 1019 characters fit the 1024-byte field, 1020 do
    // not.
    if (strlen(name) + strlen(".log") >= sizeof(g_ring.name)) return;
    // A fresh mutex: after fork the child may inherit one that a parent
    // thread held.
    delete g_ringMutex.exchange(nullptr);
    CMyMutex* m = RingMutex();
    m->Lock();
    CloseRing();
    snprintf(g_ring.name, sizeof(g_ring.name), "%s.log", name);
    g_ring.setter = self;
    m->UnLock();
}

long SetLogFileSize(unsigned long kb)
{
    CMyMutex* m = RingMutex();
    m->Lock();
    // The argument is in units of 1024 bytes and the result in bytes: 500 gives 512000, the same
    // as the default.
    g_ring.limit = kb * 1024;
    long bytes = static_cast<long>(g_ring.limit);
    m->UnLock();
    return bytes;
}

void WriteLog(const char* fmt, ...)
{
    if (fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    std::string entry = FormatEntry(fmt, ap);
    va_end(ap);

    CMyMutex* m = RingMutex();
    m->Lock();
    if (g_ring.fd >= 0 || OpenRing()) {
        // The entry, then the zero byte that stays under the next write.
        entry.push_back('\0');
        if (WriteAll(entry, g_ring.pos)) {
            // The zero byte is left out of the count, so the next entry starts on top of it.
            g_ring.pos += static_cast<off_t>(entry.size() - 1);
            // Checked after the write, so entries are not split and the file can pass the limit.
            // With a limit of 1024, 50 bytes written at 1000 end at 1050, and the next entry goes
            // to 0.
            if (static_cast<unsigned long>(g_ring.pos) >= g_ring.limit) g_ring.pos = 0;
        } else {
            CloseRing();
        }
    }
    m->UnLock();
}

/*
 * Accepts connections for event loops and keeps them from spinning when descriptors or kernel
 * memory run out. A spare descriptor shared by all threads is given up to take and close one
 * waiting connection, then reserved again.
 */
#include "ListenerAccept.h"

#include <TvnLog.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

std::mutex g_spareLock;
std::atomic<int> g_spare{-1};  // changed under g_spareLock only
CLogBudget g_exhaustedNotes(1);

void Pause(long ms)
{
    // nanosleep writes the time left back into ts, so an interrupted sleep resumes. ms must stay
    // below 1000 to keep tv_nsec in range.
    struct timespec ts {0, ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Reserves the spare descriptor while descriptors are still available.
void ReserveSpare()
{
    std::lock_guard<std::mutex> g(g_spareLock);
    if (g_spare < 0) g_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ShedOneConnection(int listenFd)
{
    bool shed = false;
    {
        std::lock_guard<std::mutex> g(g_spareLock);
        if (g_spare >= 0) {
            // Closing the spare frees one number for accept4, but another thread may take it
            // first; then nothing is shed.
            close(g_spare.load());
            int conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) close(conn);
            shed = conn >= 0;
            // If this fails, g_spare is -1 and the next AcceptConnection tries to reserve again.
            g_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
    }
    unsigned long suppressed = 0;
    if (g_exhaustedNotes.Take(&suppressed)) {
        TvnWriteLog(V4LOG_ERROR, "No descriptor left for a new connection on %d: %s (%lu more since the last note)",
                    listenFd, shed ? "closed at once" : "left waiting", suppressed);
    }
    // The spare was lost to another thread: wait for descriptors to free up.
    if (!shed) Pause(50);
}

}  // namespace

int AcceptConnection(int listenFd, int flags, sockaddr_storage* peer)
{
    // The spare is set aside while descriptors are still there to take.
    if (g_spare < 0) ReserveSpare();
    for (;;) {
        // Reset on each try, since accept4 overwrites it.
        socklen_t len = sizeof(sockaddr_storage);
        int conn = accept4(listenFd, reinterpret_cast<sockaddr*>(peer), peer ? &len : nullptr, flags);
        if (conn >= 0) return conn;
        int err = errno;
        if (err == EINTR) continue;
        if (err == EMFILE || err == ENFILE) {
            ShedOneConnection(listenFd);
        } else if (err == ENOBUFS || err == ENOMEM) {
            Pause(50);
        }
        // Shedding, logging and pausing may have changed errno. Even after a shed connection the
        // caller gets -1.
        errno = err;
        return -1;
    }
}

int SetConnectionKeepAlive(int fd)
{
    int on = 1, idle = kKeepAliveIdleSec, interval = kKeepAliveIntervalSec, probes = kKeepAliveProbes;
    // With these values a silent peer is dropped after 60 + 3 * 10 = 90 seconds.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0)
        return -1;
    return 0;
}

bool CLogBudget::Take(unsigned long* suppressed)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Windows are fixed clock minutes: with a budget of 1, lines at 59 s and 61 s both pass.
    long minute = static_cast<long>(now.tv_sec / 60);
    std::lock_guard<std::mutex> g(m_lock);
    if (minute != m_minute) {
        m_minute = minute;
        m_used = 0;
    }
    bool allowed = m_used < m_perMinute;
    if (allowed) {
        ++m_used;
        *suppressed = m_suppressed;
        m_suppressed = 0;
    } else {
        // The count carries over into later minutes until a line is allowed.
        ++m_suppressed;
    }
    return allowed;
}

/*
 * Polls for an exclusive flock on a hidden sibling file until a deadline, and releases it in the
 * destructor. The constructor does not report a failure, so callers must ask Held().
 */
#include "ConfigFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

std::string CConfigFileLock::LockPath(const std::string& confPath)
{
    size_t slash = confPath.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : confPath.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? confPath : confPath.substr(slash + 1);
    return dir + "." + name + ".lock";
}

CConfigFileLock::CConfigFileLock(const std::string& confPath, int waitMs)
{
    int fd = open(LockPath(confPath).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return;
        }
        // The lock is tried before the clock is read, so a waitMs of 0 still gets one attempt.
        // Errors other than contention or a signal end the wait.
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
}

CConfigFileLock::~CConfigFileLock()
{
    if (m_fd < 0) return;
    flock(m_fd, LOCK_UN);
    close(m_fd);
}

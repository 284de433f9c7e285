// The advisory lock that every writer of qg_config.json takes (the
// service's save, the management tool run as root): an exclusive flock on
// a root-only lock file beside it, since a save replaces the file itself.
#ifndef CONFIG_CONFIGFILELOCK_H
#define CONFIG_CONFIGFILELOCK_H

#include <string>

class CConfigFileLock {
public:
    // Waits at most waitMs for the lock.
    explicit CConfigFileLock(const std::string& confPath, int waitMs = kWaitMs);
    ~CConfigFileLock();
    CConfigFileLock(const CConfigFileLock&) = delete;
    CConfigFileLock& operator=(const CConfigFileLock&) = delete;

    bool Held() const { return m_fd >= 0; }
    // "<folder>/.<name>.lock" of the configuration file.
    static std::string LockPath(const std::string& confPath);

    static const int kWaitMs = 5000;

private:
    int m_fd = -1;
};

#endif

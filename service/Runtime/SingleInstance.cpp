#include "SingleInstance.h"

#include <QGConfig.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* const kPidFile = "TvnAuthService.pid";
// How long a start waits for a lock another run holds: as long as the
// service manager gives a stop.
const int kLockWaitMs = 15000;
const int kLockPollMs = 100;

// The pid of the process holding the lock on fd, or -1.
long LockHolder(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return -1;
    return static_cast<long>(fl.l_pid);
}

}  // namespace

int lock_file(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl);
}

int vpn_already_running()
{
    char path[256] = {0};
    snprintf(path, sizeof(path), "%s%s", GetCfgDirPath(), kPidFile);
    // Held open for the life of the process: the lock lives with it.
    // A link placed at the name is refused, never written through.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "[QuillGate] start ended: pid file %s cannot be opened: %s\n", path, strerror(errno));
        return -1;
    }
    // A restart may begin before the run that ends has let go of the lock:
    // the start waits for it as long as a stop may take.
    bool told = false;
    for (int waited = 0;; waited += kLockPollMs) {
        if (lock_file(fd) == 0) break;
        int err = errno;
        if (err != EAGAIN && err != EACCES) {
            close(fd);
            fprintf(stderr, "[QuillGate] start ended: pid file %s cannot be locked: %s\n", path, strerror(err));
            return -1;
        }
        const long holder = LockHolder(fd);
        if (waited >= kLockWaitMs) {
            close(fd);
            printf("[QuillGate]::Service already exist!\n");
            fprintf(stderr, "[QuillGate] start ended: another instance, pid %ld, holds %s after %d s\n", holder, path,
                    kLockWaitMs / 1000);
            return 1;
        }
        if (!told) {
            fprintf(stderr, "[QuillGate] start waits for the lock on %s held by pid %ld\n", path, holder);
            told = true;
        }
        usleep(kLockPollMs * 1000);
    }
    if (told) fprintf(stderr, "[QuillGate] lock on %s taken, start goes on\n", path);
    // Text and a newline, as readers of pid files expect.
    char text[32];
    int n = snprintf(text, sizeof(text), "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || write(fd, text, static_cast<size_t>(n)) != n) {
        fprintf(stderr, "[QuillGate] start ended: pid file %s cannot be written: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

bool CheckServiceExist() { return vpn_already_running() > 0; }

#include "SingleInstance.h"

#include <QGConfig.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* const kPidFile = "TvnAuthService.pid";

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
    if (fd < 0) return -1;
    if (lock_file(fd) < 0) {
        int err = errno;
        close(fd);
        if (err == EAGAIN || err == EACCES) {
            printf("[QuillGate]::Service already exist!\n");
            return 1;
        }
        return -1;
    }
    char text[32];
    int n = snprintf(text, sizeof(text), "%ld", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || write(fd, text, static_cast<size_t>(n) + 1) != n + 1) return -1;
    return 0;
}

bool CheckServiceExist() { return vpn_already_running() > 0; }

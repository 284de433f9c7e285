#include "ServiceLifecycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void ForkAndLeaveParent()
{
    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) exit(0);
}

}  // namespace

void init_daemon()
{
    ForkAndLeaveParent();
    setsid();
    ForkAndLeaveParent();
    for (int fd = 3; fd < 64; ++fd) close(fd);
    // Files the daemon creates are not writable by others; secrets set 0600 themselves.
    umask(022);
}

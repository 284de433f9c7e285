#include "ServiceLifecycle.h"

#include <fcntl.h>
#include <signal.h>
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

// The launcher's streams may be a pipe or terminal that goes away (as with
// "-d | head -1"): a write there would end the daemon by SIGPIPE before the
// crash handler logs anything. The daemon writes to /dev/null instead, and
// until the crash handler takes SIGPIPE over, a broken pipe only fails the write.
void DetachStreams()
{
    signal(SIGPIPE, SIG_IGN);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null, fd);
    if (null > STDERR_FILENO) close(null);
}

}  // namespace

void init_daemon()
{
    ForkAndLeaveParent();
    setsid();
    ForkAndLeaveParent();
    DetachStreams();
    for (int fd = 3; fd < 64; ++fd) close(fd);
    // Files the daemon creates are not writable by others; secrets set 0600 themselves.
    umask(022);
}

/*
 * Starts a program with fork and execve, polls for its end and kills its process group once the
 * deadline passes. v4_execve is the same call with the default limit.
 */
#include "Execve.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const long kPollNs = 10 * 1000 * 1000;

// The monotonic clock ignores changes to the system time, so setting the clock does not move the
// deadline.
long long NowMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int v4_execve(const char* path, char* const argv[], char* const envp[])
{
    return v4_execve_within(path, argv, envp, kExecveDeadlineMs);
}

int v4_execve_within(const char* path, char* const argv[], char* const envp[], int deadlineMs)
{
    if (path == nullptr) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // A group of its own: at the deadline what it started goes too.
        setpgid(0, 0);
        static char* const noEnv[] = {nullptr};
        execve(path, argv, envp != nullptr ? envp : noEnv);
        // _exit skips the exit handlers and buffered output inherited from the parent, which exit
        // would run and flush a second time.
        _exit(127);
    }
    setpgid(pid, pid);  // either side may come first
    const long long deadline = NowMs() + deadlineMs;
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        // Tested before the deadline, so a child that has just ended still gets its real status.
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return -1;
        if (NowMs() >= deadline) break;
        struct timespec pause = {0, kPollNs};
        nanosleep(&pause, nullptr);
    }
    // The negative pid addresses the whole group. The wait below then collects the child, which
    // would otherwise remain a zombie.
    kill(-pid, SIGKILL);
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return kExecveTimedOut;
}

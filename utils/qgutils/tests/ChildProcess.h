// Runs a check in a forked child, for state that is set once per process.
#ifndef QG_TESTS_CHILDPROCESS_H
#define QG_TESTS_CHILDPROCESS_H

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// True when fn returned true in a child process. The child's exit status
// for that is unusual, so that code which ends the process early with
// exit(0) does not pass.
inline bool RunInChild(const std::function<bool()>& fn)
{
    const int kPassed = 73;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(fn() ? kPassed : 1);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == kPassed;
}

#endif

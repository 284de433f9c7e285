#include "Execve.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

int v4_execve(const char* path, char* const argv[], char* const envp[])
{
    if (path == nullptr) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        static char* const noEnv[] = {nullptr};
        execve(path, argv, envp != nullptr ? envp : noEnv);
        _exit(127);
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got == pid ? status : -1;
}

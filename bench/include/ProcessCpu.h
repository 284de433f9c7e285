// The CPU a whole child process costs: for benchmarks that compare the
// start-up and first operation of our programs with a reference's; and the
// calling thread's CPU clock, for work timed inside one process.
#ifndef BENCH_PROCESSCPU_H
#define BENCH_PROCESSCPU_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qgbench {

// The process CPU seconds (user and system) of argv run to its end, with no
// input and its output dropped unless keepOutput; negative when it fails or
// outlasts 30 s. peakKb, when given, receives the process's largest
// resident set in KB.
inline double ProcessCpu(const std::vector<std::string>& argv, bool keepOutput = false, long* peakKb = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        if (!keepOutput) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    rusage usage{};
    for (int waited = 0; wait4(pid, &status, WNOHANG, &usage) == 0; ++waited) {
        if (waited == 3000) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            return -1;
        }
        usleep(10000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    if (peakKb) *peakKb = usage.ru_maxrss;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the calling thread has used so far.
inline double ThreadCpuNow()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace qgbench

#endif

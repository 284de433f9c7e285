#include "CrashHandler.h"

#include <TvnLog.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

const int kCrashSignals[] = {SIGPIPE, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGILL};
const int kMaxFrames = 100;
const int kOwnFrames = 2;
std::atomic<int> g_noteFd{-1};

}  // namespace

void SetIgnoredSignalNotes(int fd) { g_noteFd = fd; }

void BackTraces(int signal, siginfo_t* info, void*)
{
    if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_TKILL)) {
        // Logging may allocate and lock: from a handler only a pipe write is safe.
        int fd = g_noteFd.load();
        CIgnoredSignalNote note{signal, static_cast<int>(info->si_pid)};
        if (fd < 0 || write(fd, &note, sizeof(note)) != static_cast<ssize_t>(sizeof(note))) {
            TvnWriteLog(V4LOG_INFO, "Recv sig=%d from pid=%d, igonred.", signal, note.pid);
        }
        return;
    }
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    char** symbols = backtrace_symbols(frames, n);
    if (symbols != nullptr) {
        std::string stars(29, '*');
        TvnWriteLog(V4LOG_ERROR, "%s", stars.c_str());
        TvnWriteLog(V4LOG_ERROR, "Program received signal:%d, Stack trace:", signal);
        for (int i = kOwnFrames; i < n; ++i) {
            TvnWriteLog(V4LOG_ERROR, "%d: %lx -> %s ", i - kOwnFrames, reinterpret_cast<unsigned long>(frames[i]),
                        symbols[i]);
        }
        TvnWriteLog(V4LOG_ERROR, "%s", stars.c_str());
        free(symbols);
    }
    _exit(1);
}

int GenMiniDump()
{
    struct sigaction sa {};
    sa.sa_sigaction = BackTraces;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals) sigaction(sig, &sa, nullptr);
    return 0;
}

#include "CrashHandler.h"

#include "SignalSafeLine.h"

#include <TvnLog.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>

// Everything the handler does is async-signal-safe: a fault inside malloc,
// or while another thread holds the allocator's or the logger's lock, must
// still end the process (so that the service manager restarts it) instead of
// hanging it. The trace is written straight to the log file's descriptor.
namespace {

const int kCrashSignals[] = {SIGPIPE, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGILL};
const int kMaxFrames = 100;
const int kOwnFrames = 2;
std::atomic<int> g_noteFd{-1};

void StarLine(int fd)
{
    CSignalSafeLine line("ERROR");
    line.Text("*****************************");  // 29
    line.WriteTo(fd);
}

void WriteTrace(int signal, int fd)
{
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    StarLine(fd);
    CSignalSafeLine("ERROR").Text("Program received signal:").Dec(signal).Text(", Stack trace:").WriteTo(fd);
    for (int i = kOwnFrames; i < n; ++i) {
        CSignalSafeLine("ERROR")
            .Dec(i - kOwnFrames)
            .Text(": ")
            .Hex(reinterpret_cast<unsigned long>(frames[i]))
            .Text(" -> ")
            .WriteTo(fd, false);
        backtrace_symbols_fd(&frames[i], 1, fd);  // the symbol text and the line end
    }
    StarLine(fd);
}

}  // namespace

void SetIgnoredSignalNotes(int fd) { g_noteFd = fd; }

void BackTraces(int signal, siginfo_t* info, void*)
{
    int logFd = V4LOG_GetLogFd();
    if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_TKILL)) {
        // Passed to the stop-signal thread, which logs it with the usual writer.
        int fd = g_noteFd.load();
        CIgnoredSignalNote note{signal, static_cast<int>(info->si_pid)};
        if (fd < 0 || write(fd, &note, sizeof(note)) != static_cast<ssize_t>(sizeof(note))) {
            CSignalSafeLine("INFO ")
                .Text("Recv sig=")
                .Dec(signal)
                .Text(" from pid=")
                .Dec(note.pid)
                .Text(", igonred.")
                .WriteTo(logFd);
        }
        return;
    }
    WriteTrace(signal, logFd);
    _exit(1);
}

int GenMiniDump()
{
    // The first backtrace loads the unwinder (and allocates): done here, not in the handler.
    void* frame[1];
    backtrace(frame, 1);
    CSignalSafeLine::PrimeClock();
    struct sigaction sa {};
    sa.sa_sigaction = BackTraces;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals) sigaction(sig, &sa, nullptr);
    return 0;
}

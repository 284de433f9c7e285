/*
 * Turns SIGINT and SIGTERM into one call of a stop callback on a dedicated thread. Starting blocks
 * the signals, opens a signal descriptor and a note pipe, then runs a poll loop over both. Notes
 * of ignored signals arrive through the pipe, and a note with signal 0 ends the loop; the
 * descriptors are closed after the join.
 */
#include "StopSignals.h"

#include "CrashHandler.h"

#include <TvnLog.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

namespace {

void (*g_onStop)(int) = nullptr;
pthread_t g_thread;
std::atomic<bool> g_running{false};
int g_signalFd = -1;
int g_notes[2] = {-1, -1};

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Logs the notes of ignored signals; false once the quit note came.
bool DrainNotes()
{
    CIgnoredSignalNote note{};
    // The read end is non-blocking, so an empty pipe ends this loop instead of holding up the
    // poll.
    while (read(g_notes[0], &note, sizeof(note)) == static_cast<ssize_t>(sizeof(note))) {
        if (note.signal == 0) return false;
        TvnWriteLog(V4LOG_INFO, "Recv sig=%d from pid=%d, igonred.", note.signal, note.pid);
    }
    return true;
}

void* Serve(void*)
{
    bool stopped = false;
    for (;;) {
        pollfd fds[2] = {{g_signalFd, POLLIN, 0}, {g_notes[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // Later signals are still read, which keeps poll from reporting them again, but only
            // the first reaches onStop.
            if (read(g_signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)) && !stopped) {
                stopped = true;
                if (g_onStop != nullptr) g_onStop(static_cast<int>(info.ssi_signo));
            }
        }
        if ((fds[1].revents & POLLIN) && !DrainNotes()) return nullptr;
    }
}

bool OpenDescriptors(const sigset_t& set)
{
    g_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    return g_signalFd >= 0 && pipe2(g_notes, O_CLOEXEC | O_NONBLOCK) == 0;
}

void CloseDescriptors()
{
    for (int* fd : {&g_signalFd, &g_notes[0], &g_notes[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

}  // namespace

int StartStopSignalWaiter(void (*onStop)(int))
{
    if (g_running) return 0;
    g_onStop = onStop;
    sigset_t set = StopSet();
    // Must precede pthread_create so that the new thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (!OpenDescriptors(set) || pthread_create(&g_thread, nullptr, Serve, nullptr) != 0) {
        // Nobody would read them: the signals keep their default action
        // (the process ends) rather than staying blocked for ever.
        CloseDescriptors();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return -1;
    }
    SetIgnoredSignalNotes(g_notes[1]);
    g_running = true;
    return 0;
}

void EndStopSignalWaiter()
{
    if (!g_running.exchange(false)) return;
    // Withdraws the pipe's write end before it is closed. The join also comes before the closing,
    // since the thread polls these descriptors.
    SetIgnoredSignalNotes(-1);
    CIgnoredSignalNote quit{};
    if (write(g_notes[1], &quit, sizeof(quit)) != static_cast<ssize_t>(sizeof(quit))) {
    }
    pthread_join(g_thread, nullptr);
    CloseDescriptors();
}

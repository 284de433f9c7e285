#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {

void (*g_onStop)(int) = nullptr;
pthread_t g_waiter;
std::atomic<bool> g_running{false};
std::atomic<bool> g_ending{false};

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void* WaitForStop(void*)
{
    sigset_t set = StopSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (!g_ending && g_onStop != nullptr) g_onStop(sig);
    return nullptr;
}

}  // namespace

int StartStopSignalWaiter(void (*onStop)(int))
{
    if (g_running) return 0;
    g_onStop = onStop;
    sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (pthread_create(&g_waiter, nullptr, WaitForStop, nullptr) != 0) return -1;
    g_running = true;
    return 0;
}

void EndStopSignalWaiter()
{
    if (!g_running.exchange(false)) return;
    g_ending = true;
    // Wakes the waiter if no signal came; harmless when it already returned.
    pthread_kill(g_waiter, SIGTERM);
    pthread_join(g_waiter, nullptr);
}

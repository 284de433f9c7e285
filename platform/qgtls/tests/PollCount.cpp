/*
 * Defines poll for the whole program, adds one to a shared atomic counter for every entry naming
 * the chosen descriptor, then forwards the call unchanged to the next definition.
 */
#include "PollCount.h"

#include <dlfcn.h>
#include <poll.h>

#include <atomic>

namespace {

std::atomic<int> s_countedFd{-1};
std::atomic<int> s_polls{0};

}  // namespace

namespace qgtls_test {

void CountPollsOf(int fd)
{
    s_polls = 0;
    s_countedFd = fd;
}

int PollsCounted() { return s_polls; }

}  // namespace qgtls_test

// Seen by the libraries (the build hides symbols by default).
extern "C" __attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    using PollFn = int (*)(struct pollfd*, nfds_t, int);
    static const PollFn next = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    const int counted = s_countedFd;
    // A negative choice skips the scan, so nothing is counted.
    for (nfds_t i = 0; counted >= 0 && i < count; ++i)
        if (fds[i].fd == counted) ++s_polls;
    return next(fds, count, timeoutMs);
}

// Reads the first line a test peer prints on its standard output (its
// "ready" line with the port), within one deadline for the whole line: a
// peer that trickles bytes without a newline must not keep the test waiting.
#ifndef QG_TESTING_READY_LINE_H
#define QG_TESTING_READY_LINE_H

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "qg_testing/TimeFactor.h"

namespace qg_testing {

// The line without its newline; what came so far when the deadline passed,
// the peer closed its output or the line reached maxLen bytes.
inline std::string ReadReadyLine(int fd, int maxWaitMs, size_t maxLen = 64 * 1024)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(maxWaitMs));
    std::string line;
    while (line.size() < maxLen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // One byte at a time: whatever follows the line stays in the pipe.
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

}  // namespace qg_testing

#endif

/*
 * Moves length-prefixed messages over file descriptors under a time limit. ReadRequestFrame and
 * WriteResponseFrame each fix one deadline at the start and hand it down to ReadExact or WriteAll,
 * which call WaitReady before each transfer. Passing a point in time rather than a duration keeps
 * many small transfers from stretching the limit.
 */
#include "StdioFrame.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    // The cast drops fractions, so with 0.9 ms left this gives 0, which WaitReady takes as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events; 0, -1 failure or hang-up without
// data, -2 deadline.
int WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so a poll interrupted by a signal resumes with only the
        // time that remains.
        int left = MsLeft(deadline);
        if (left == 0) {
            return -2;
        }
        struct pollfd pfd = {fd, events, 0};
        int n = poll(&pfd, 1, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return -2;
        }
        // A hang-up with data still buffered reads the data first.
        if ((pfd.revents & events) != 0) {
            return 0;
        }
        return -1;
    }
}

// Passes on WaitReady's -1 or -2 and gives -1 when the stream ends before len bytes. With len 0 it
// succeeds without touching the descriptor.
int ReadExact(int fd, char* buf, size_t len, Clock::time_point deadline) {
    size_t got = 0;
    while (got < len) {
        int rc = WaitReady(fd, POLLIN, deadline);
        if (rc != 0) {
            return rc;
        }
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

int WriteAll(int fd, const char* buf, size_t len, Clock::time_point deadline) {
    size_t put = 0;
    while (put < len) {
        int rc = WaitReady(fd, POLLOUT, deadline);
        if (rc != 0) {
            // A passed deadline (-2) is folded into -1 here, so callers of the write side see a
            // single failure code.
            return -1;
        }
        ssize_t n = write(fd, buf + put, len - put);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        put += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int ReadRequestFrame(int fd, int timeoutMs, std::string& text, uint32_t& announced) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    announced = 0;
    char head[4];
    int rc = ReadExact(fd, head, sizeof(head), deadline);
    if (rc != 0) {
        return rc;
    }
    memcpy(&announced, head, sizeof(announced));
    // Must come before the body is read: it limits announced to 1023, which is what keeps the read
    // inside the fixed buffer below. An announced length of 0 passes and yields an empty text.
    if (announced >= QG_WEBHOST_MAX_REQUEST) {
        return -3;
    }
    char body[QG_WEBHOST_MAX_REQUEST] = {0};
    rc = ReadExact(fd, body, announced, deadline);
    if (rc != 0) {
        return rc;
    }
    text.assign(body, announced);
    return 0;
}

int WriteResponseFrame(int fd, const std::string& text, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t len = static_cast<uint32_t>(text.size());
    // Length and text are joined into one buffer, so a single WriteAll covers both: a 5-byte text
    // becomes a 9-byte frame.
    std::string frame(reinterpret_cast<const char*>(&len), sizeof(len));
    frame += text;
    return WriteAll(fd, frame.data(), frame.size(), deadline);
}

// Test helper: the command replies a handler writes to one end of a socket pair.
#ifndef UICMD_TESTS_REPLYREADER_H
#define UICMD_TESTS_REPLYREADER_H

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace uicmdtest {

struct Frame {
    int code = 0;
    int status = 0;
    uint32_t length = 0;
    std::string body;
    size_t wireSize = 0;
};

// Everything readable on fd within waitMs (0: what is there now).
inline std::string Drain(int fd, int waitMs)
{
    std::string all;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, all.empty() ? waitMs : 0) == 1) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

inline bool Parse(const std::string& wire, Frame* f)
{
    if (wire.size() < 12) return false;
    uint32_t w[3];
    memcpy(w, wire.data(), sizeof(w));
    f->code = static_cast<int>(ntohl(w[0]));
    f->status = static_cast<int>(ntohl(w[1]));
    f->length = ntohl(w[2]);
    f->body = wire.substr(12);
    f->wireSize = wire.size();
    return f->body.size() == f->length;
}

// Exactly n bytes from fd, each read within waitMs of the one before.
inline bool ReadExactly(int fd, std::string* out, size_t n, int waitMs)
{
    char buf[4096];
    while (out->size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return false;
        size_t want = n - out->size() < sizeof(buf) ? n - out->size() : sizeof(buf);
        ssize_t got = recv(fd, buf, want, 0);
        if (got <= 0) return false;
        out->append(buf, static_cast<size_t>(got));
    }
    return true;
}

// The next whole reply on fd; false when none comes within waitMs.
inline bool NextFrame(int fd, int waitMs, Frame* f)
{
    std::string wire;
    if (!ReadExactly(fd, &wire, 12, waitMs)) return false;
    uint32_t len = 0;
    memcpy(&len, wire.data() + 8, sizeof(len));
    if (!ReadExactly(fd, &wire, 12 + ntohl(len), waitMs)) return false;
    return Parse(wire, f);
}

}  // namespace uicmdtest

#endif

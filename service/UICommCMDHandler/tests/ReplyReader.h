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

}  // namespace uicmdtest

#endif

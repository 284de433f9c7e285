/*
 * Carries one request and one reply over a non-blocking TCP socket to 127.0.0.1. AuthCientComm
 * checks the buffers, fixes one absolute deadline and hands it through Connect and Exchange down
 * to Transfer, so connecting, sending and receiving draw on a single time budget. Each call opens
 * and closes its own socket. The time-outs are shared by all callers and are atomics, so
 * SetTimeouts may run while an exchange is under way; that exchange keeps the deadline it started
 * with.
 */
#include "ActiveCommClient.h"

#include "ServicePort.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<int> g_queryMs{10000};
std::atomic<int> g_loginMs{90000};

// Monotonic, so setting the wall clock neither shortens nor stretches a deadline.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the socket to be ready for events before the deadline; false
// on time-out or error.
bool WaitReady(int fd, short events, long long deadline)
{
    for (;;) {
        // Worked out anew on each round, so a poll interrupted by a signal goes on with the time
        // that is left.
        long long left = deadline - NowMs();
        if (left <= 0) return false;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // Hang-up and error count as ready, because the send, recv or getsockopt that follows
        // reports the actual outcome.
        if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

int Connect(int port, long long deadline)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    int err = 0;
    socklen_t errLen = sizeof(err);
    // A connect still under way gives EINPROGRESS. Becoming writable only means that the attempt
    // has ended; SO_ERROR tells whether it succeeded.
    if (errno == EINPROGRESS && WaitReady(fd, POLLOUT, deadline) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0) {
        return fd;
    }
    close(fd);
    return -1;
}

// Sends or receives exactly len bytes before the deadline; false when the
// peer ends, fails or is too slow.
bool Transfer(int fd, unsigned char* data, int len, bool sending, long long deadline)
{
    int done = 0;
    while (done < len) {
        size_t left = static_cast<size_t>(len - done);
        // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE,
        // which could end the program that loaded the library.
        ssize_t n = sending ? send(fd, data + done, left, MSG_NOSIGNAL) : recv(fd, data + done, left, 0);
        if (n > 0) {
            done += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitReady(fd, sending ? POLLOUT : POLLIN, deadline)) return false;
        } else {
            // A recv of 0, the peer's orderly close, also ends here, so a message cut short is
            // never taken as whole.
            return false;
        }
    }
    return true;
}

// Stores the bytes as they are; the caller applies htonl where network order is wanted. memcpy
// puts no alignment demand on the address.
void PutWord(unsigned char* at, uint32_t v) { memcpy(at, &v, 4); }
uint32_t GetBigEndian(const unsigned char* at)
{
    uint32_t v;
    memcpy(&v, at, 4);
    return ntohl(v);
}

// The caller must have limited len to kTacMaxBody, because the frame is a fixed array. The reply
// header differs from the request's: command, status, length.
int Exchange(int fd, int cmd, const unsigned char* body, int len, int* cmdOut, int* status, unsigned char* reply,
             int* replyLen, int replyRoom, long long deadline)
{
    unsigned char frame[kTacFrameSize];
    PutWord(frame, 1);  // version, host order
    PutWord(frame + 4, htonl(static_cast<uint32_t>(cmd)));
    PutWord(frame + 8, htonl(static_cast<uint32_t>(len)));
    if (len > 0) memcpy(frame + kTacHeaderSize, body, static_cast<size_t>(len));
    if (!Transfer(fd, frame, kTacHeaderSize + len, true, deadline)) return -2;

    unsigned char head[kTacHeaderSize];
    if (!Transfer(fd, head, kTacHeaderSize, false, deadline)) return -3;
    int echoed = static_cast<int>(GetBigEndian(head));
    uint32_t length = GetBigEndian(head + 8);
    // One byte stays free for the NUL: with replyRoom 16384 the longest accepted body is 16383.
    // Comparing unsigned also rejects lengths that would turn negative as int.
    if (length >= static_cast<uint32_t>(replyRoom) || echoed != cmd) return -4;
    // Both outputs are set before the body is read, so they can hold values even when the result
    // is -5.
    if (cmdOut != nullptr) *cmdOut = echoed;
    if (status != nullptr) *status = static_cast<int>(GetBigEndian(head + 4));
    // Clearing the whole buffer is what puts the NUL behind the body.
    memset(reply, 0, static_cast<size_t>(replyRoom));
    if (length > 0 && !Transfer(fd, reply, static_cast<int>(length), false, deadline)) return -5;
    *replyLen = static_cast<int>(length);
    return 0;
}

}  // namespace

void CActiveCommClient::SetTimeouts(int queryMs, int loginMs)
{
    g_queryMs = queryMs;
    g_loginMs = loginMs;
}

int CActiveCommClient::TimeoutFor(int cmd) { return cmd == 4 || cmd == 99 ? g_loginMs.load() : g_queryMs.load(); }

int CActiveCommClient::ServicePort() { return TacServicePort(); }

void CActiveCommClient::SetConfigPath(const char* path) { TacSetConfigPath(path); }

int CActiveCommClient::AuthCientComm(int cmd, const unsigned char* body, int len, int* cmdOut, int* status,
                                     unsigned char* reply, int* replyLen, int replyRoom)
{
    if (reply == nullptr || replyLen == nullptr || replyRoom <= 0) return -2;
    *replyLen = 0;
    if (len < 0 || len > kTacMaxBody || (len > 0 && body == nullptr)) return -2;
    long long deadline = NowMs() + TimeoutFor(cmd);
    int fd = Connect(ServicePort(), deadline);
    if (fd < 0) return -1;
    int ret = Exchange(fd, cmd, body, len, cmdOut, status, reply, replyLen, replyRoom, deadline);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return ret;
}

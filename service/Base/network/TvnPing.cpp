/*
 * Sends ICMP echo requests over a raw IPv4 socket and waits up to a second after each for the
 * matching reply, stopping at the first success. The public ping calls lead to TVNPingOpt(), which
 * opens the socket, resolves the host and runs the attempts. AwaitReply() filters incoming
 * datagrams by sender and decode_resp() judges the rest. The thread id marks our requests, so
 * sending and decoding must happen on the same thread. Opening the raw socket needs root or
 * CAP_NET_RAW.
 */
#include "TvnPing.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// An 8-byte ICMP header and 32 bytes of fill.
const int kEchoSize = 40;
const int kBufSize = 1024;
const unsigned char kFill = 0x45;

struct IcmpHeader {
    unsigned char type;
    unsigned char code;
    unsigned short cksum;
    unsigned short id;
    unsigned short seq;
};

// A raw ICMP socket also sees replies to other pings, and this value tells them apart. Only the
// low 16 bits fit the header: thread 70000 becomes 4464.
unsigned short OwnIdentifier() { return static_cast<unsigned short>(syscall(SYS_gettid) & 0xFFFF); }

bool Resolve(const char* host, in_addr* out)
{
    // The callers pass dotted addresses; names are still resolved.
    if (inet_pton(AF_INET, host, out) == 1) return true;
    addrinfo hints{};
    // Limits the results to IPv4, which the cast to sockaddr_in below relies on.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Milliseconds left until deadline, never negative. The monotonic clock: a
// wall clock set back must not stretch the wait.
long MsLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<long>(left.count());
}

// Waits up to one second for our echo reply; datagrams of other hosts and
// other pings do not end the wait.
int AwaitReply(int fd, const char* host, const in_addr& target, char* buf)
{
    // Fixed once before the loop. Each poll() gets only what is left, so a stream of foreign
    // datagrams cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int answer = TVNPING_E_TIMEOUT;
    for (;;) {
        // poll, not select: a busy service hands out descriptors above 1023.
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(MsLeft(deadline)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            TvnWriteLog(V4LOG_ERROR, "ping %s recv meet error  %d", host, n);
            return TVNPING_E_WAIT;
        }
        if (n == 0) {
            if (answer == TVNPING_E_TIMEOUT) TvnWriteLog(V4LOG_ERROR, "ping %s recv timeout ", host);
            return answer;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        ssize_t got = recvfrom(fd, buf, kBufSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            // The socket is non-blocking, so a datagram that is gone after poll() gives EAGAIN;
            // the wait then goes on under the same deadline.
            if (errno == EAGAIN || errno == EINTR) continue;
            TvnWriteLog(V4LOG_ERROR, "ping  %s recv error  %d", host, n);
            return TVNPING_E_RECV;
        }
        if (from.sin_addr.s_addr != target.s_addr) {
            char other[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &from.sin_addr, other, sizeof(other));
            TvnWriteLog(V4LOG_INFO, "icmp recv other host:%s pkg, org host:%s", other, host);
            continue;
        }
        int r = decode_resp(buf, static_cast<int>(got), &from);
        if (r == 0) {
            TvnWriteLog(V4LOG_DEBUG, "ping %s  success!", host);
            return TVNPING_OK;
        }
        answer = r;
    }
}

}  // namespace

// Internet checksum: the 16-bit words are added in memory order, carries are folded back in and
// the sum is complemented. The result can therefore be stored in the header without a byte swap.
unsigned short checksum(const unsigned short* data, int len)
{
    unsigned long sum = 0;
    while (len > 1) {
        sum += *data++;
        len -= 2;
    }
    if (len == 1) sum += *reinterpret_cast<const unsigned char*>(data);
    sum = (sum >> 16) + (sum & 0xFFFF);
    // The first fold can carry again: 0x1FFFF becomes 0x10000, this step makes it 0x10001, and the
    // low 16 bits complemented give 0xFFFE.
    sum += sum >> 16;
    return static_cast<unsigned short>(~sum);
}

// The buffer must hold at least the 8 header bytes, which are written whatever len says. Sequence
// and checksum stay zero here, because the send loop sets them for each attempt.
void fill_icmp_data(char* buf, int len)
{
    IcmpHeader h{};
    h.type = 8;
    h.id = OwnIdentifier();
    memcpy(buf, &h, sizeof(h));
    if (len > static_cast<int>(sizeof(h))) memset(buf + sizeof(h), kFill, len - sizeof(h));
}

int decode_resp(char* buf, int len, sockaddr_in* from)
{
    char source[INET_ADDRSTRLEN] = {0};
    if (from != nullptr) inet_ntop(AF_INET, &from->sin_addr, source, sizeof(source));
    // A raw IPv4 socket delivers the IP header too. Its low nibble counts 4-byte words, so 0x45
    // puts the ICMP part at offset 20 and at least 28 bytes are required.
    int ipLen = (static_cast<unsigned char>(buf[0]) & 0x0F) * 4;
    if (len <= ipLen + 7) {
        TvnWriteLog(V4LOG_INFO, "ping Too few bytes from %s\n", source);
        return TVNPING_E_PARAM;
    }
    IcmpHeader h{};
    memcpy(&h, buf + ipLen, sizeof(h));
    // Type 0 is an echo reply. Other types share their result code with a failed socket() call in
    // TVNPingOpt().
    if (h.type != 0) {
        TvnWriteLog(V4LOG_INFO, "ping non-echo type %d recvd", h.type);
        return TVNPING_E_SOCKET;
    }
    // The sequence number is only logged, so a late reply to an earlier attempt of this thread
    // counts as success too.
    if (h.id != OwnIdentifier()) {
        TvnWriteLog(V4LOG_INFO, "ping recv error response!");
        return TVNPING_E_IDENT;
    }
    TvnWriteLog(V4LOG_DEBUG, "ping recv %d bytes from %s: icmp_seq = %d. ", len, source, h.seq);
    return 0;
}

int TVNPingOpt(const char* host, int count, bool flag)
{
    if (host == nullptr || count < 1) {
        TvnWriteLog(V4LOG_ERROR, "QuillGate ping param failed!");
        return TVNPING_E_PARAM;
    }
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "QuillGate ping WSASocket() failed: %s\n", strerror(errno));
        return TVNPING_E_SOCKET;
    }
    // Keeps recvfrom() from blocking past the deadline when poll() reported data that is no longer
    // there.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (!Resolve(host, &to.sin_addr)) {
        TvnWriteLog(V4LOG_INFO, "ping %s failed, domain parse failed", host);
        close(fd);
        return TVNPING_E_RESOLVE;
    }
    char* sendBuf = static_cast<char*>(calloc(1, kBufSize));
    char* recvBuf = static_cast<char*>(malloc(kBufSize));
    int answer = TVNPING_E_TIMEOUT;
    if (sendBuf == nullptr || recvBuf == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "ping %s malloc memory failed %d", host, errno);
        answer = TVNPING_E_NOMEM;
    } else {
        fill_icmp_data(sendBuf, kEchoSize);
        IcmpHeader* h = reinterpret_cast<IcmpHeader*>(sendBuf);
        for (int i = 0; i < count; ++i) {
            h->seq = static_cast<unsigned short>(i);
            // The checksum covers its own field, so the field must be zero while summing. A new
            // sequence number makes the previous checksum wrong, hence the recalculation per
            // attempt.
            h->cksum = 0;
            h->cksum = checksum(reinterpret_cast<unsigned short*>(sendBuf), kEchoSize);
            ssize_t sent = sendto(fd, sendBuf, kEchoSize, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            if (sent < 0) {
                TvnWriteLog(V4LOG_ERROR, "ping %s sendto failed: %d", host, errno);
                answer = TVNPING_E_SEND;
                break;
            }
            if (sent < kEchoSize) {
                TvnWriteLog(V4LOG_ERROR, "ping %s sendto  %d bytes,incomplete", host, static_cast<int>(sent));
                answer = TVNPING_E_SEND_SHORT;
                break;
            }
            // A failed wait moves on to the next attempt, while a send error ends the loop. A
            // silent host with count 3 takes about three seconds, and the last attempt's result is
            // returned.
            answer = AwaitReply(fd, host, to.sin_addr, recvBuf);
            if (answer == TVNPING_OK) break;
        }
    }
    // Also reached when an allocation failed; free() accepts null.
    free(sendBuf);
    free(recvBuf);
    close(fd);
    return answer;
}

int TVNPingOk(const char* host, int count)
{
    // The null test serves the log line alone; TVNPingOpt() then rejects a null host with
    // TVNPING_E_PARAM.
    TvnWriteLog(V4LOG_INFO, "try to ping addr  %s begin !", host ? host : "");
    return TVNPingOpt(host, count, true);
}

int TVNPing(const char* host, int count) { return TVNPingOpt(host, count, false); }

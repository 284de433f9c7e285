/*
 * Moves fixed-size records over a connection in two patterns and supplies a plain-TCP echo with
 * matching send and receive callbacks. Both patterns know the connection only through those
 * callbacks, stop at the first one that returns false, and count bytes without comparing the echo.
 * The echo server runs on a thread of its own from construction to destruction, serving one client
 * until that client closes before accepting the next.
 */
#include "BulkStream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "BenchStart.h"

namespace tlcpbench {

bool StreamThroughWindow(int fd, size_t records, const SendChunk& send, const ReceiveChunk& receive) {
    static uint8_t chunk[kBulkChunk], back[kBulkChunk];
    std::fill(chunk, chunk + kBulkChunk, uint8_t(0x5a));
    // The low-water mark comes to 64 * 1536 / 3 = 32768 bytes, which is 21 records and a third, so
    // a wake-up usually finds a record cut short.
    const int on = 1, lowWater = int(kBulkWindow * kBulkChunk / 3), anyByte = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof(lowWater));
    bool ok = true;
    size_t sent = 0;
    for (; ok && sent < kBulkWindow && sent < records; ++sent)
        ok = send(chunk);
    for (; ok && sent < records; ++sent)
        ok = receive(back) && send(chunk);
    // The last reads must not wait for bytes that never come.
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &anyByte, sizeof(anyByte));
    // Reads back what is still in flight, the smaller of the window and `records`. With 100
    // records, 64 fill the window, 36 are read and replaced above, and 64 remain here; with 10,
    // the loop above does nothing and 10 remain.
    for (size_t i = 0; ok && i < kBulkWindow && i < records; ++i)
        ok = receive(back);
    return ok;
}

bool PingPong(size_t records, const SendChunk& send, const ReceiveChunk& receive) {
    static uint8_t chunk[kBulkChunk], back[kBulkChunk];
    std::fill(chunk, chunk + kBulkChunk, uint8_t(0x5a));
    bool ok = true;
    for (size_t i = 0; ok && i < records; ++i)
        ok = send(chunk) && receive(back);
    return ok;
}

CPlainEcho::CPlainEcho() {
    m_listener = qgbench::ListenLoopback(&m_port, 1);
    if (m_listener >= 0)
        m_thread = std::thread([this] { Serve(); });
}

CPlainEcho::~CPlainEcho() {
    // Ends the accept the thread waits in.
    if (m_listener >= 0)
        shutdown(m_listener, SHUT_RDWR);
    // No thread was started if listening failed. The join returns only after the current client
    // has closed its connection, since shutting the listener down does not end a recv on an
    // accepted socket.
    if (m_thread.joinable())
        m_thread.join();
    // Closed after the join, so that the thread cannot call accept on a descriptor number already
    // reused.
    if (m_listener >= 0)
        close(m_listener);
}

void CPlainEcho::Serve() {
    // One client at a time, until the listener is shut down.
    for (int fd; (fd = accept(m_listener, nullptr, nullptr)) >= 0; close(fd)) {
        uint8_t buffer[1600];
        for (bool open = true; open;) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            open = n > 0;
            for (ssize_t at = 0; open && at < n;) {
                ssize_t w = send(fd, buffer + at, size_t(n - at), MSG_NOSIGNAL);
                open = w > 0;
                at += w;
            }
        }
    }
}

SendChunk PlainSend(int fd) {
    return [fd](const uint8_t* chunk) {
        for (size_t at = 0; at < kBulkChunk;) {
            ssize_t n = send(fd, chunk + at, kBulkChunk - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    };
}

ReceiveChunk PlainReceive(int fd) {
    // Reads ahead as much as has come, as a record layer does: one recv
    // serves several chunks.
    struct SReadAhead {
        uint8_t bytes[64 * 1024];
        size_t pos = 0, end = 0;
    };
    // std::function needs a copyable callable, so the buffer is shared: copies of the callback
    // continue from one read position. Bytes read ahead live only here, so a connection should
    // keep one receiver for a whole transfer.
    auto ahead = std::make_shared<SReadAhead>();
    return [fd, ahead](uint8_t* back) {
        for (size_t at = 0; at < kBulkChunk;) {
            if (ahead->pos == ahead->end) {
                ssize_t n = recv(fd, ahead->bytes, sizeof(ahead->bytes), 0);
                if (n <= 0)
                    return false;
                ahead->pos = 0;
                ahead->end = size_t(n);
            }
            size_t take = std::min(kBulkChunk - at, ahead->end - ahead->pos);
            std::memcpy(back + at, ahead->bytes + ahead->pos, take);
            ahead->pos += take;
            at += take;
        }
        return true;
    };
}

} // namespace tlcpbench

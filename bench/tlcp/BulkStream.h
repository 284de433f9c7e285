// How the bulk rows move data, the same for every client: records written
// one at a time through a window kept in flight ahead of the echo (as a
// download keeps the pipe full), or one record per round trip (ping-pong).
// A plain-TCP echo beside the peer's server gives the socket work alone.
#ifndef BENCH_TLCP_BULKSTREAM_H
#define BENCH_TLCP_BULKSTREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace tlcpbench {

/* Application data per record: below the 1600 bytes the peer's server reads
   at once, so that it echoes whole records. */
constexpr size_t kBulkChunk = 1536;
/* Records in flight ahead of the echo in a windowed stream. */
constexpr size_t kBulkWindow = 64;

/* Writes one record of kBulkChunk bytes / reads kBulkChunk bytes back;
   false on failure. */
using SendChunk = std::function<bool(const uint8_t*)>;
using ReceiveChunk = std::function<bool(uint8_t*)>;

/* `records` records through a window of kBulkWindow on the client socket
   fd: the window is filled, then each record read back lets one more go,
   then the window drains. The socket sends every segment at once
   (TCP_NODELAY) and wakes its reader only once a third of the window has
   come (SO_RCVLOWAT), so reads end inside records as in a download. The
   loopback route should acknowledge at once (the echo writes with Nagle on),
   or the window waits for delayed ACKs. */
bool StreamThroughWindow(int fd, size_t records, const SendChunk& send, const ReceiveChunk& receive);

/* `records` rounds of one record written and its echo read. */
bool PingPong(size_t records, const SendChunk& send, const ReceiveChunk& receive);

/* Plain TCP on loopback, no TLS: a thread that accepts connections one at a
   time and echoes what it reads, at most 1600 bytes at a time, as the peer's
   server does with records. */
class CPlainEcho {
public:
    CPlainEcho();
    ~CPlainEcho();
    CPlainEcho(const CPlainEcho&) = delete;
    CPlainEcho& operator=(const CPlainEcho&) = delete;
    int Port() const { return m_port; }

private:
    void Serve();

    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

/* Send/receive over a plain socket. */
SendChunk PlainSend(int fd);
ReceiveChunk PlainReceive(int fd);

} // namespace tlcpbench

#endif

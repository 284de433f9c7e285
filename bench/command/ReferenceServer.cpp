/*
 * Serves one fixed version reply per request, with one accepting thread and several epoll workers.
 * Accept writes each new descriptor into a worker's pipe in turn; Work picks it up there, adds it
 * to its own epoll and owns it until it closes it. Workers share no connection state, so nothing
 * is locked. The stop flag is what ends the threads, which wait at most 50 ms before looking at it
 * again. Stop joins them before it closes the pipes they use.
 */
#include "ReferenceServer.h"

#include "BenchStart.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace {

const char kVersion[] = "{\"version\":\"1.0.0.1\"}";

// Read progress of one connection, kept across partial reads. bodyLeft is -1 until the header is
// complete, then counts down to 0.
struct Pending {
    unsigned char header[12];
    int got = 0;
    int bodyLeft = -1;
};

// Sends three big-endian words and the text without its terminating NUL: 12 + 21 = 33 bytes.
// MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
void Reply(int fd)
{
    uint32_t len = sizeof(kVersion) - 1;
    unsigned char out[12 + sizeof(kVersion)];
    uint32_t w[3] = {htonl(22), 0, htonl(len)};
    memcpy(out, w, 12);
    memcpy(out + 12, kVersion, len);
    (void)!send(fd, out, 12 + len, MSG_NOSIGNAL);
}

}  // namespace

CReferenceServer::CReferenceServer(int lfd, int workers) : m_lfd(lfd)
{
    for (int i = 0; i < workers; ++i) {
        int p[2];
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) continue;
        m_handoffRead.push_back(p[0]);
        m_handoff.push_back(p[1]);
    }
    // Threads start only once both vectors are full, because they index them without a lock and a
    // later push_back could move the elements.
    for (size_t i = 0; i < m_handoff.size(); ++i) m_threads.emplace_back(&CReferenceServer::Work, this, static_cast<int>(i));
    m_threads.emplace_back(&CReferenceServer::Accept, this);
}

double CReferenceServer::CpuSeconds() { return qgbench::ThreadsCpuSeconds(m_threads); }

void CReferenceServer::Stop()
{
    // The destructor calls Stop again after an explicit call; the exchange lets only the first one
    // join and close.
    if (m_stop.exchange(true)) return;
    for (std::thread& t : m_threads) t.join();
    for (int fd : m_handoff) close(fd);
    for (int fd : m_handoffRead) close(fd);
}

void CReferenceServer::Accept()
{
    size_t next = 0;
    while (!m_stop) {
        pollfd p{m_lfd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int fd = accept4(m_lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A write this small to a pipe is atomic, so a worker can't read half a descriptor. If the
        // pipe is full the write fails, and the connection is closed here since no worker owns it.
        if (write(m_handoff[next], &fd, sizeof(fd)) != sizeof(fd)) close(fd);
        next = (next + 1) % m_handoff.size();
    }
}

void CReferenceServer::Work(int index)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_handoffRead[index];
    epoll_ctl(ep, EPOLL_CTL_ADD, m_handoffRead[index], &ev);
    std::map<int, Pending> conns;
    epoll_event ready[256];
    while (!m_stop) {
        int n = epoll_wait(ep, ready, 256, 50);
        for (int i = 0; i < n; ++i) {
            int fd = ready[i].data.fd;
            if (fd == m_handoffRead[index]) {
                int conn;
                while (read(fd, &conn, sizeof(conn)) == sizeof(conn)) {
                    conns[conn] = Pending();
                    epoll_event add{};
                    add.events = EPOLLIN;
                    add.data.fd = conn;
                    epoll_ctl(ep, EPOLL_CTL_ADD, conn, &add);
                }
                continue;
            }
            Pending& c = conns[fd];
            bool done = false, failed = false;
            while (!done && !failed) {
                unsigned char sink[4096];
                ssize_t r;
                if (c.got < 12) {
                    r = recv(fd, c.header + c.got, 12 - c.got, 0);
                } else {
                    r = recv(fd, sink, c.bodyLeft < 4096 ? c.bodyLeft : 4096, 0);
                }
                if (r < 0 && errno == EAGAIN) break;
                if (r <= 0) {
                    failed = true;
                    break;
                }
                if (c.got < 12) {
                    c.got += static_cast<int>(r);
                    if (c.got == 12) {
                        int32_t len;
                        memcpy(&len, c.header + 8, 4);
                        c.bodyLeft = static_cast<int32_t>(ntohl(static_cast<uint32_t>(len)));
                        if (c.bodyLeft < 0) c.bodyLeft = 0;
                    }
                } else {
                    c.bodyLeft -= static_cast<int>(r);
                }
                // Tested after each read, so a request with no body ends without a zero-length
                // recv, whose result of 0 would look like a closed peer.
                done = c.got == 12 && c.bodyLeft == 0;
            }
            if (!done && !failed) continue;
            if (done) Reply(fd);
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            conns.erase(fd);
        }
    }
    for (auto& c : conns) close(c.first);
    close(ep);
}

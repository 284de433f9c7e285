/*
 * Runs the machinery the tunnel tests lean on: shell commands, polling with a deadline, an event
 * loop on its own thread, a channel that stores what is written to it, and bound UDP sockets. The
 * loop registers itself as the event hub while it lives, so its lifetime has to enclose the work
 * that relies on it. Writers and the test thread share the channel's list and gate under one lock,
 * and the record and UDP views are computed afresh from a copy of that list.
 */
#include "TunnelFixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <qg_testing/Shell.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "v4_thread.h"
#include "qg_testing/TimeFactor.h"

namespace tuntest {

std::string Sh(const std::string& cmd) { return qg_testing::ShellOutput(cmd); }

bool WaitUntil(const std::function<bool()>& cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(qg_testing::Scaled(ms));
    while (!cond()) {
        // Asked once more after the deadline, since the condition may have come true during the
        // last sleep.
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

EventLoop::EventLoop()
{
    m_base.setName("tunnel test loop");
    m_base.init();
    m_thread = std::thread([this] {
        m_tid = v4_curent_thread_id();
        m_base.base_thread_id = m_tid.load();
        m_base.ep_loop();
    });
    // The hub is set only after this wait, so that the loop's thread has normally started and
    // ThreadId() has its answer.
    WaitUntil([this] { return m_tid != 0; });
    EP_SetEventBaseHub(this);
}

EventLoop::~EventLoop()
{
    // The hub is withdrawn before the loop stops, and the join comes before m_base is destroyed,
    // because the thread runs inside it.
    EP_SetEventBaseHub(nullptr);
    m_base.ep_exit(true);
    m_thread.join();
}

int RecordingChannel::WriteData(const char* data, int len)
{
    std::unique_lock<std::mutex> g(m_lock);
    // Kept before the gate: a write held there is seen with what it carries.
    m_writes.emplace_back(data, static_cast<size_t>(len));
    // Waiting releases m_lock, so Writes() and SetGate() still work while a writer is held.
    m_gateChanged.wait(g, [this] { return m_gateOpen; });
    // Read after the gate, so a result set while the writer is held applies to that write.
    int r = m_result;
    return r != 0 ? r : len;
}

std::vector<std::string> RecordingChannel::Writes()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_writes;
}

// Each write split at the records' length fields (least significant byte
// first); a write that does not split into whole records stays as it is.
std::vector<std::string> RecordingChannel::Records()
{
    std::vector<std::string> out;
    for (const std::string& w : Writes()) {
        std::vector<std::string> parts;
        size_t at = 0;
        while (at + 2 <= w.size()) {
            size_t n = static_cast<uint8_t>(w[at]) | (static_cast<uint8_t>(w[at + 1]) << 8);
            // Bytes 03 00 announce 3 more bytes, a record of 5 in all. A zero length or one past
            // the end stops here with at short of the size, which the check below turns into the
            // unsplit write.
            if (n == 0 || at + 2 + n > w.size()) break;
            parts.push_back(w.substr(at, 2 + n));
            at += 2 + n;
        }
        if (at != w.size()) parts.assign(1, w);
        out.insert(out.end(), parts.begin(), parts.end());
    }
    return out;
}

std::vector<std::string> RecordingChannel::UdpTo(uint16_t port)
{
    std::vector<std::string> out;
    for (const std::string& r : Records()) {
        // 2 bytes of length prefix, then at least 20 of IPv4 and 8 of UDP header; byte 9 of the
        // packet is the protocol.
        if (r.size() < 2 + 28 || static_cast<uint8_t>(r[2 + 9]) != 17) continue;
        size_t ihl = (static_cast<uint8_t>(r[2]) & 15) * 4;
        uint16_t dport = static_cast<uint16_t>((static_cast<uint8_t>(r[2 + ihl + 2]) << 8) |
                                               static_cast<uint8_t>(r[2 + ihl + 3]));
        if (dport == port) out.push_back(r);
    }
    return out;
}

void RecordingChannel::SetGate(bool open)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_gateOpen = open;
    }
    m_gateChanged.notify_all();
}

UdpSocket::UdpSocket(const char* addr, uint16_t port)
{
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(addr);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        fprintf(stderr, "bind %s:%u: %s\n", addr, port, strerror(errno));
        return;
    }
    // With port 0 the system picks the port at bind, so it is read back here.
    socklen_t len = sizeof(a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
}

UdpSocket::~UdpSocket()
{
    if (m_fd >= 0) close(m_fd);
}

int UdpSocket::SendTo(const char* addr, uint16_t port, const std::string& payload)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(addr);
    return static_cast<int>(
        sendto(m_fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
}

std::string UdpSocket::Receive(int ms)
{
    pollfd p{m_fd, POLLIN, 0};
    // A timeout, a failed poll and an empty datagram all give the same empty string.
    if (poll(&p, 1, ms) != 1) return "";
    char buf[65536];
    ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace tuntest

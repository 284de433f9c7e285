// Shared pieces of the tunnel tests: shell commands in the test's network
// namespace, an event loop for the tunnel's read event, a channel that
// records what the tunnel sends, and UDP sockets on the interface.
#ifndef IPPROXY_TESTS_TUNNELFIXTURE_H
#define IPPROXY_TESTS_TUNNELFIXTURE_H

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelBase.h"
#include "ep_event.h"
#include "ep_event_base.h"

namespace tuntest {

// Output of a shell command (test set-up only, never product code).
std::string Sh(const std::string& cmd);
// Waits up to ms for cond; its last answer.
bool WaitUntil(const std::function<bool()>& cond, int ms = 10000);

// One event loop that takes every event, the tunnel's included.
class EventLoop : public IEventBaseHub {
public:
    EventLoop();
    ~EventLoop() override;
    ep_event_base* GetEventPoll() override { return &m_base; }
    ep_event_base* GetWorkEventPoll(int) override { return &m_base; }
    // Kernel id of the loop's thread.
    int ThreadId() const { return m_tid; }

private:
    ep_event_base m_base;
    std::atomic<int> m_tid{0};
    std::thread m_thread;
};

// A tunnel channel that keeps every record written to it; a closed gate
// holds writers until it opens (what they write is kept at once).
class RecordingChannel : public CChannelBase {
public:
    explicit RecordingChannel(IAuthServer* server) : CChannelBase(server) {}
    int Init(const char*, int, int, bool) override { return 0; }
    int GetServerIP(char*, int) override { return -1; }
    std::string GetLocalIp() override { return ""; }
    int WriteData(const char* data, int len) override;
    int ReadData(char*, int) override { return -1; }
    int ReadNData(char*, int) override { return -1; }
    int WriteNData(const char*, int) override { return -1; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return 0; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return -1; }
    void Close() override {}
    int IsTimeout() override { return 0; }

    // What each WriteData call was given.
    std::vector<std::string> Writes();
    // The length-prefixed records those writes carried, in order.
    std::vector<std::string> Records();
    // The records whose packet is UDP to that destination port.
    std::vector<std::string> UdpTo(uint16_t port);
    void SetGate(bool open);
    std::atomic<int> m_result{0};  // 0: answer the length written

private:
    std::mutex m_lock;
    std::condition_variable m_gateChanged;
    bool m_gateOpen = true;
    std::vector<std::string> m_writes;
};

// A UDP socket bound to addr:port (port 0: any free one).
class UdpSocket {
public:
    UdpSocket(const char* addr, uint16_t port = 0);
    ~UdpSocket();
    uint16_t Port() const { return m_port; }
    int SendTo(const char* addr, uint16_t port, const std::string& payload);
    // The next datagram within ms; "" when none came.
    std::string Receive(int ms = 3000);

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace tuntest

#endif

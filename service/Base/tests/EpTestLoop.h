// Test helpers: an event base run by its own thread, and waiting for a condition.
#ifndef EPTESTLOOP_H
#define EPTESTLOOP_H

#include "ep_event_base.h"
#include "v4_thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "qg_testing/TimeFactor.h"

namespace eptest {

// Polls cond until it holds or the generous deadline passes.
inline bool WaitFor(const std::function<bool()>& cond, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qg_testing::Scaled(seconds));
    // The condition is tested before the deadline, so it runs at least once and a late success
    // still counts. It runs on the caller's thread and must be able to read the loop's data
    // safely.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The base is initialised in the constructor, so requests can be posted before Start(). Start()
// may follow a Stop(), but not a running thread: assigning over a joinable std::thread ends the
// process.
class LoopThread {
public:
    explicit LoopThread(const char* name = "test base")
    {
        base.setName(name);
        initResult = base.init();
    }
    ~LoopThread() { Stop(); }

    void Start()
    {
        m_thread = std::thread([this] {
            base.base_thread_id = v4_curent_thread_id();
            base.ep_loop();
        });
    }
    void Stop()
    {
        // Makes a repeated Stop(), such as the destructor's, do nothing. After the join the base
        // can be inspected without racing its loop.
        if (!m_thread.joinable()) return;
        base.ep_exit(true);
        m_thread.join();
    }

    ep_event_base base;
    int initResult;

private:
    std::thread m_thread;
};

// A connected AF_UNIX stream pair, closed on scope exit (a -1 end is skipped).
struct SocketPair {
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~SocketPair()
    {
        // Once an event base has taken over an end, the test must set it to -1, or it would be
        // closed twice.
        for (int f : fd)
            if (f >= 0) close(f);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int fd[2] = {-1, -1};
};

// Thread-safe record of what callbacks saw.
class Recorder {
public:
    void Add(int what)
    {
        // One lock covers both pushes, so entry k of Seen() and of Times() belong to the same
        // callback.
        std::lock_guard<std::mutex> g(m_lock);
        m_seen.push_back(what);
        m_times.push_back(std::chrono::steady_clock::now());
    }
    std::vector<int> Seen() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen;
    }
    std::vector<std::chrono::steady_clock::time_point> Times() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_times;
    }
    size_t Count(int what) const
    {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (int w : m_seen) n += (w == what);
        return n;
    }

private:
    mutable std::mutex m_lock;
    std::vector<int> m_seen;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

}  // namespace eptest

#endif

// Logins wait on a gateway for up to a whole exchange, so they run on
// threads of their own and never on a command loop. A fixed number run at
// once; the others wait in a bounded queue for a short while and are then
// refused as busy, so that every login is answered within its exchange and
// that wait. Requests to the identity and certificate-pair servers wait on
// their servers the same way: a second queue of its own, with fewer threads.
#ifndef UICOMMAND_LOGINQUEUE_H
#define UICOMMAND_LOGINQUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CUICommandBaseHandler;

class CLoginQueue {
public:
    struct SLimits {
        const char* what;
        int threads;
        size_t room;
        int waitMs;
        // The answer of a request refused for want of a thread, and of one
        // taken after Close.
        int busyCode;
        int closedCode;
    };
    static constexpr int kThreads = 16;
    static constexpr size_t kRoom = 64;
    static constexpr int kWaitMs = 5000;
    static constexpr int kServerThreads = 4;
    static constexpr size_t kServerRoom = 16;

    static CLoginQueue* Instance();
    // The identity-server and certificate-pair requests.
    static CLoginQueue* ServerRequests();

    // Takes the handler and a copy of the request for gateway id: 0, or the
    // refusal code (the handler stays the caller's) when the queue is full
    // or closed.
    int Submit(CUICommandBaseHandler* h, const unsigned char* body, int len, const std::string& gateway);
    // Answers the waiting logins of the gateway (all of them for an empty
    // id) as cancelled.
    void CancelWaiting(const std::string& gateway);
    // The service stops: the waiting logins are cancelled, no more are taken.
    void Close();
    // Whether every running request ended within ms (after Close).
    bool WaitIdle(int ms);

private:
    using Clock = std::chrono::steady_clock;
    struct CJob {
        CUICommandBaseHandler* handler;
        std::vector<unsigned char> body;
        int len;
        std::string gateway;
        Clock::time_point deadline;
    };

    explicit CLoginQueue(const SLimits& limits) : m_limits(limits) {}
    void Work();
    void Watch();
    bool StartThread(void (CLoginQueue::*body)());
    void Run(CJob& job);
    void Refuse(CJob& job, int code);

    const SLimits m_limits;
    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_watch;
    std::condition_variable m_idleChanged;
    int m_running = 0;
    std::deque<CJob> m_jobs;
    int m_threads = 0;
    int m_idle = 0;
    bool m_watching = false;
    bool m_closed = false;
};

#endif

#include "ProxyWorkers.h"

#include <TvnLog.h>

#include <chrono>
#include <thread>

namespace {
// Every set-up a client can hold is bounded in time (the request limit, the
// channel handshake and tunnel reply limits), so the cap only has to stay
// above the slow clients a limit lets pile up; threads are cheap until used.
const int kMaxThreads = 1024;
const auto kIdleExit = std::chrono::seconds(30);
}  // namespace

CProxyWorkers* CProxyWorkers::Instance()
{
    static CProxyWorkers* self = new CProxyWorkers();
    return self;
}

void CProxyWorkers::Post(std::function<void()> job)
{
    std::unique_lock<std::mutex> g(m_lock);
    m_jobs.push_back(std::move(job));
    // A waiting thread is taken now, not when it wakes: a burst posted before
    // it runs must still start threads of its own.
    if (m_idle > 0) {
        m_idle--;
        m_wakeups++;
        m_cv.notify_one();
        return;
    }
    if (m_threads >= kMaxThreads) return;  // a busy thread takes it next
    m_threads++;
    g.unlock();
    try {
        std::thread([this] { Work(); }).detach();
    } catch (...) {
        // No new thread: the queued job waits for a running one.
        std::lock_guard<std::mutex> l(m_lock);
        m_threads--;
        TvnWriteLog(V4LOG_ERROR, "proxy workers: cannot start a thread (%d running)", m_threads);
    }
}

int CProxyWorkers::Threads()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_threads;
}

void CProxyWorkers::Work()
{
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        if (m_jobs.empty()) {
            m_idle++;
            if (!m_cv.wait_for(g, kIdleExit, [this] { return m_wakeups > 0; })) {
                m_idle--;
                break;
            }
            m_wakeups--;  // Post took this thread out of m_idle
            continue;     // another thread may have run the job already
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        g.unlock();
        job();
        g.lock();
    }
    m_threads--;
}

#include "ProxyWorkers.h"

#include <TvnLog.h>

#include <chrono>
#include <thread>

namespace {
const int kMaxThreads = 64;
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
    if (m_idle > 0 || m_threads >= kMaxThreads) {
        m_cv.notify_one();
        return;
    }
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
        m_idle++;
        bool woke = m_cv.wait_for(g, kIdleExit, [this] { return !m_jobs.empty(); });
        m_idle--;
        if (!woke) break;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        g.unlock();
        job();
        g.lock();
    }
    m_threads--;
}

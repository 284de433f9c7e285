// Threads that set proxied connections up (client handshake, route, gateway
// channel and tunnel request, all blocking steps) before the relay loops
// take them over. The pool grows while every thread is busy, up to a cap,
// and shrinks again when idle.
#ifndef APPPROXY_PROXYWORKERS_H
#define APPPROXY_PROXYWORKERS_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class CProxyWorkers {
public:
    // The proxies share Instance(). A pool of one's own is never deleted:
    // its threads outlive their last job.
    CProxyWorkers() = default;
    static CProxyWorkers* Instance();
    void Post(std::function<void()> job);
    int Threads();

private:
    void Work();

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    int m_threads = 0;
    int m_idle = 0;     // waiting and not yet promised a job
    int m_wakeups = 0;  // jobs promised to waiting threads
};

#endif

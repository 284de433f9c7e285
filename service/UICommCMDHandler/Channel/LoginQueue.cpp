/*
 * Runs blocking requests on a limited set of detached threads and refuses those that wait too
 * long. Submit queues a job and starts threads on demand, Work takes jobs from the front, and
 * Watch refuses the ones past their deadline. All state is under m_lock, but handlers run and are
 * refused outside it. A job leaves the deque under the lock, so exactly one thread runs or refuses
 * it, and from Submit's 0 on the queue owns the handler.
 */
#include "LoginQueue.h"

#include "UICommandBaseHandler.h"
#include "v4_error.h"

#include <TvnLog.h>
#include <openssl/crypto.h>

#include <system_error>
#include <thread>

namespace {

void Wipe(std::vector<unsigned char>& v)
{
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

}  // namespace

CLoginQueue* CLoginQueue::Instance()
{
    // Never destroyed: its threads wait on it to the end of the process.
    static CLoginQueue* self =
        new CLoginQueue({"login", kThreads, kRoom, kWaitMs, V4_E_LOGIN_BUSY, V4_E_LOGIN_CANCELLED});
    return self;
}

CLoginQueue* CLoginQueue::ServerRequests()
{
    // With 4 threads and room for 16, up to 20 requests are in hand; one more finds the queue full
    // and gets the busy code.
    static CLoginQueue* self = new CLoginQueue(
        {"server request", kServerThreads, kServerRoom, kWaitMs, V4_E_SERVER_REQUEST_BUSY, V4_E_REQUEST_CANCELLED});
    return self;
}

bool CLoginQueue::StartThread(void (CLoginQueue::*body)())
{
    try {
        // The constructor throws when the system has no thread to give; Submit needs that as a
        // plain refusal.
        std::thread(body, this).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

int CLoginQueue::Submit(CUICommandBaseHandler* h, const unsigned char* body, int len, const std::string& gateway)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return m_limits.closedCode;
    if (m_jobs.size() >= m_limits.room) return m_limits.busyCode;
    // The watcher must run before the first job is queued, or a job no worker reaches would never
    // be refused. If it cannot start, m_watching stays false and the next Submit tries again.
    if (!m_watching) {
        if (!StartThread(&CLoginQueue::Watch)) return m_limits.busyCode;
        m_watching = true;
    }
    // A thread is added only when the waiting jobs already match the idle workers: 0 jobs and 0
    // idle starts one, 0 jobs and 1 idle does not. A worker notified but not yet awake still
    // counts as idle while its job still counts as waiting, so the two balance.
    if (static_cast<int>(m_jobs.size()) >= m_idle && m_threads < m_limits.threads && StartThread(&CLoginQueue::Work))
        m_threads++;
    if (m_threads == 0) return m_limits.busyCode;
    CJob job{h, {}, len, gateway, Clock::now() + std::chrono::milliseconds(m_limits.waitMs)};
    // The frame's buffer takes the next request: the job keeps a copy, with
    // the terminator the handlers read up to.
    if (body != nullptr && len > 0) {
        job.body.assign(body, body + len);
        job.body.push_back(0);
    }
    m_jobs.push_back(std::move(job));
    m_work.notify_one();
    // The watcher sleeps without a time limit while the queue is empty, so it must be told of a
    // new deadline.
    m_watch.notify_one();
    return 0;
}

void CLoginQueue::Run(CJob& job)
{
    CUICommandBaseHandler* h = job.handler;
    // The length passed on leaves out the added terminator.
    int ret = h->DealUIRequest(job.body.empty() ? nullptr : job.body.data(), job.body.empty() ? 0 : job.len);
    Wipe(job.body);
    if (ret != 0 && ret != V4_E_WOULD_BOLCK)
        TvnWriteLog(V4LOG_ERROR, "UICMDService %s failed, nRet:%d", m_limits.what, ret);
    // A handler that answers later owns itself; else it lets go of the
    // connection as it goes.
    if (ret != V4_E_WOULD_BOLCK) delete h;
}

void CLoginQueue::Refuse(CJob& job, int code)
{
    TvnWriteLog(V4LOG_INFO, "UICMDService %s for [%s] not run: %s", m_limits.what, job.gateway.c_str(),
                v4_err_desp(code).c_str());
    Wipe(job.body);
    job.handler->RefuseRequest(code);
    delete job.handler;
}

void CLoginQueue::Work()
{
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        m_idle++;
        m_work.wait(l, [this] { return !m_jobs.empty(); });
        m_idle--;
        CJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Counted in the same hold of the lock that removes the job, so WaitIdle cannot miss a job
        // between queue and run.
        m_running++;
        l.unlock();
        Run(job);
        l.lock();
        if (--m_running == 0) m_idleChanged.notify_all();
    }
}

void CLoginQueue::Watch()
{
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        if (m_jobs.empty()) {
            m_watch.wait(l);
        } else {
            // A copy: a worker may take the job while this waits.
            const Clock::time_point until = m_jobs.front().deadline;
            m_watch.wait_until(l, until);
        }
        // The oldest wait ends first.
        std::vector<CJob> late;
        const Clock::time_point now = Clock::now();
        // Every job gets the same wait and joins at the back, so deadlines rise along the queue
        // and the check can stop at the first one not yet due.
        while (!m_jobs.empty() && m_jobs.front().deadline <= now) {
            late.push_back(std::move(m_jobs.front()));
            m_jobs.pop_front();
        }
        if (late.empty()) continue;
        l.unlock();
        TvnWriteLog(V4LOG_ERROR, "UICMDService %d of %s waited %d ms for one of %d threads", (int)late.size(),
                    m_limits.what, m_limits.waitMs, m_limits.threads);
        for (CJob& job : late) Refuse(job, m_limits.busyCode);
        l.lock();
    }
}

void CLoginQueue::CancelWaiting(const std::string& gateway)
{
    std::vector<CJob> cancelled;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_jobs.begin(); it != m_jobs.end();) {
            if (gateway.empty() || it->gateway == gateway) {
                cancelled.push_back(std::move(*it));
                it = m_jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (CJob& job : cancelled) Refuse(job, m_limits.closedCode);
}

void CLoginQueue::Close()
{
    std::vector<CJob> cancelled;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set in the same hold of the lock that empties the queue, so no Submit can slip a job in
        // behind it.
        m_closed = true;
        for (CJob& job : m_jobs) cancelled.push_back(std::move(job));
        m_jobs.clear();
    }
    for (CJob& job : cancelled) Refuse(job, m_limits.closedCode);
}

bool CLoginQueue::WaitIdle(int ms)
{
    std::unique_lock<std::mutex> l(m_lock);
    // Looks at running jobs only: without Close first, waiting jobs could still start afterwards.
    // A handler that answers later counts as ended once DealUIRequest returns.
    return m_idleChanged.wait_for(l, std::chrono::milliseconds(ms), [this] { return m_running == 0; });
}

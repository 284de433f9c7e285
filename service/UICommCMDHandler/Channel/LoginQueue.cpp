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
    static CLoginQueue* self = new CLoginQueue();
    return self;
}

bool CLoginQueue::StartThread(void (CLoginQueue::*body)())
{
    try {
        std::thread(body, this).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

int CLoginQueue::Submit(CUICommandBaseHandler* h, const unsigned char* body, int len, const std::string& gateway)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return V4_E_LOGIN_CANCELLED;
    if (m_jobs.size() >= kRoom) return V4_E_LOGIN_BUSY;
    if (!m_watching) {
        if (!StartThread(&CLoginQueue::Watch)) return V4_E_LOGIN_BUSY;
        m_watching = true;
    }
    if (static_cast<int>(m_jobs.size()) >= m_idle && m_threads < kThreads && StartThread(&CLoginQueue::Work))
        m_threads++;
    if (m_threads == 0) return V4_E_LOGIN_BUSY;
    CJob job{h, {}, len, gateway, Clock::now() + std::chrono::milliseconds(kWaitMs)};
    // The frame's buffer takes the next request: the job keeps a copy, with
    // the terminator the handlers read up to.
    if (body != nullptr && len > 0) {
        job.body.assign(body, body + len);
        job.body.push_back(0);
    }
    m_jobs.push_back(std::move(job));
    m_work.notify_one();
    m_watch.notify_one();
    return 0;
}

void CLoginQueue::Run(CJob& job)
{
    CUICommandBaseHandler* h = job.handler;
    int ret = h->DealUIRequest(job.body.empty() ? nullptr : job.body.data(), job.body.empty() ? 0 : job.len);
    Wipe(job.body);
    if (ret != 0 && ret != V4_E_WOULD_BOLCK)
        TvnWriteLog(V4LOG_ERROR, "UICMDService login request failed, nRet:%d", ret);
    // A handler that answers later owns itself; else it lets go of the
    // connection as it goes.
    if (ret != V4_E_WOULD_BOLCK) delete h;
}

void CLoginQueue::Refuse(CJob& job, int code)
{
    TvnWriteLog(V4LOG_INFO, "UICMDService login for [%s] not run: %s", job.gateway.c_str(), v4_err_desp(code).c_str());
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
        l.unlock();
        Run(job);
        l.lock();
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
        while (!m_jobs.empty() && m_jobs.front().deadline <= now) {
            late.push_back(std::move(m_jobs.front()));
            m_jobs.pop_front();
        }
        if (late.empty()) continue;
        l.unlock();
        TvnWriteLog(V4LOG_ERROR, "UICMDService %d logins waited %d ms for one of %d login threads", (int)late.size(),
                    kWaitMs, kThreads);
        for (CJob& job : late) Refuse(job, V4_E_LOGIN_BUSY);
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
    for (CJob& job : cancelled) Refuse(job, V4_E_LOGIN_CANCELLED);
}

void CLoginQueue::Close()
{
    std::vector<CJob> cancelled;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
        for (CJob& job : m_jobs) cancelled.push_back(std::move(job));
        m_jobs.clear();
    }
    for (CJob& job : cancelled) Refuse(job, V4_E_LOGIN_CANCELLED);
}

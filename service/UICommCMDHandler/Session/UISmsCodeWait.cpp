/*
 * Keeps at most one login parked until its SMS code arrives. The place, its flag and its deadline
 * are shared under one lock between the callers and a single thread; whichever of them clears the
 * flag has the login from then on and finishes it. The gateway is called on a copy, without the
 * lock, and a handler still unanswered afterwards is answered here.
 */
#include "UISmsCodeWait.h"

#include "UILoginCMDHandler.h"
#include "v4_error.h"

#include <TvnLog.h>

CUISmsCodeWait* CUISmsCodeWait::Instance()
{
    // Never destroyed: its thread may be waiting when the process ends.
    static CUISmsCodeWait* self = new CUISmsCodeWait();
    return self;
}

bool CUISmsCodeWait::Claim(IAuthServer* server, const std::shared_ptr<CUILoginCMDHandler>& login)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_bWaiting || server == nullptr || !login) return false;
    m_waiting.server = CAuthServerRef(server);
    m_waiting.login = login;
    m_bWaiting = true;
    m_deadline = std::chrono::steady_clock::now() + m_limit;
    // The thread starts with the first claim and is neither joined nor detached, so it stays
    // joinable and later claims reuse it.
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    // Wakes the thread from its unlimited wait so that it takes up the new deadline.
    m_wake.notify_all();
    return true;
}

bool CUISmsCodeWait::Take(Waiting* out)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bWaiting) return false;
    *out = m_waiting;
    m_waiting = Waiting();
    m_bWaiting = false;
    m_wake.notify_all();
    return true;
}

bool CUISmsCodeWait::Peek(Waiting* out)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bWaiting) return false;
    *out = m_waiting;
    return true;
}

void CUISmsCodeWait::SetWaitLimit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Counts from the next claim; a login already waiting keeps its deadline.
    m_limit = limit;
}

void CUISmsCodeWait::Run()
{
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        if (!m_bWaiting) {
            m_wake.wait(g);
            continue;
        }
        // An early wake means the place may have changed hands, so the state and deadline are read
        // afresh.
        if (m_wake.wait_until(g, m_deadline) != std::cv_status::timeout) continue;
        // The place can change between the timeout and regaining the lock: a login due at 180 s
        // may be gone and another may wait until 359 s, which must not be ended.
        if (!m_bWaiting || std::chrono::steady_clock::now() < m_deadline) continue;
        Waiting w = m_waiting;
        m_waiting = Waiting();
        m_bWaiting = false;
        g.unlock();
        TvnWriteLog(V4LOG_ERROR, "no SMS code for %s in time, login ended", w.server->server_name().c_str());
        End(w, V4_E_NO_OPER_LONG_TIME, nullptr);
        // Lets go of the session and handler before the lock is taken again, so their destructors
        // do not run under it.
        w = Waiting();
        g.lock();
    }
}

namespace {

// A session that no longer waits (logged out meanwhile) leaves its handler
// unanswered: it is answered here so that its connection ends.
int AnswerIfStale(CUISmsCodeWait::Waiting& w, int ret, int code)
{
    if (w.login && !w.login->Answered()) {
        w.login->ResponseToUI(code, v4_err_desp(code).c_str());
        if (ret == 0) ret = code;
    }
    return ret;
}

}  // namespace

int CUISmsCodeWait::Submit(Waiting& w, const char* code, int len)
{
    IAuthServer* ps = w.server.get();
    int ret = ps != nullptr ? ps->SubmitMessageCode(code, len) : V4_E_INNER_DATA_ERROR;
    // A code of a bad length ends the login too: its place is taken.
    if (ret == V4_E_PARAMETER_INVALID && ps != nullptr) ret = ps->AbandonMessageCode(ret, "短信验证码为空");
    return AnswerIfStale(w, ret, V4_E_INNER_DATA_ERROR);
}

int CUISmsCodeWait::RequestCode(Waiting& w, char* text, int len)
{
    IAuthServer* ps = w.server.get();
    return ps != nullptr ? ps->RequestMessageCode(text, len) : V4_E_INNER_DATA_ERROR;
}

int CUISmsCodeWait::End(Waiting& w, int code, const char* text)
{
    IAuthServer* ps = w.server.get();
    int ret = ps != nullptr ? ps->AbandonMessageCode(code, text) : V4_E_INNER_DATA_ERROR;
    return AnswerIfStale(w, ret, code);
}

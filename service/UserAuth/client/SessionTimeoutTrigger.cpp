/*
 * Polls on one detached thread and ends the gateway sessions when a time limit runs out.
 * StartupSessionTimeout arms the exit flag and starts the thread, which runs either Start (idle
 * time) or CtrlHeartBeatStart (heartbeat) until StopSessionTimeout or a time-out ends it. Callers
 * feed it through atomics, and the limit and the login state are read again at each poll, so a
 * change in them counts without a restart.
 */
#include "SessionTimeoutTrigger.h"

#include <TvnLog.h>

#include <thread>

#include "TerminalInfo.h"
#include "TerminalPolicyHooks.h"

namespace {

const unsigned kPollSeconds = 3;

}  // namespace

CSessionTimeoutTrigger* CSessionTimeoutTrigger::Instance()
{
    // Never deleted, so the detached thread cannot outlive the object it works on.
    static CSessionTimeoutTrigger* self = new CSessionTimeoutTrigger();
    return self;
}

void CSessionTimeoutTrigger::SetActions(CActions actions) { m_actions.Set(std::move(actions)); }

bool CSessionTimeoutTrigger::SessionAuthed()
{
    CActions act = m_actions.Get();
    return act.isAuthed && act.isAuthed();
}

void CSessionTimeoutTrigger::SetIdleTimeSource(std::function<int64_t()> source)
{
    m_hasIdleSource = false;
    m_idleSource = std::move(source);
    m_hasIdleSource = static_cast<bool>(m_idleSource);
}

int64_t CSessionTimeoutTrigger::IdleMs()
{
    if (m_hasIdleSource) return m_idleSource();
    return static_cast<int64_t>(CGetLastInputTime::Instance()->GetLastInputTime());
}

void CSessionTimeoutTrigger::StartupSessionTimeout()
{
    int notStarted = 0;
    // Only the caller that turns 0 into 1 starts a thread; both loops set it back to 0 on leaving,
    // which allows a new start.
    if (!m_nIsStartup.compare_exchange_strong(notStarted, 1)) return;
    // Armed before the thread runs so that a stop right after the start is
    // not lost.
    m_nIsExit = 0;
    std::thread(ThrdSessionTimeout, this).detach();
}

void CSessionTimeoutTrigger::StopSessionTimeout(int)
{
    // The flag goes first so that the woken loop finds it set. The call does not wait for the
    // thread to end.
    m_nIsExit = 1;
    m_TimeoutWaiter->wake();
}

void* CSessionTimeoutTrigger::ThrdSessionTimeout(void* param)
{
    auto* self = static_cast<CSessionTimeoutTrigger*>(param);
    if (self->m_bEnableCtrlTimeout) {
        self->CtrlHeartBeatStart();
    } else {
        self->Start();
    }
    return nullptr;
}

int CSessionTimeoutTrigger::Start()
{
    while (m_nIsExit == 0) {
        int limitS = 0;
        if (SessionAuthed() && TerminalIdleTimeout(limitS)) {
            time_t now = time(nullptr);
            // With an app proxy counted the reference is now, so a positive limit is never
            // reached. With none, a limit of 600 and a proxy time of 1000, the first test holds
            // from 1600 on, and the idle time must also be at least 600000 ms.
            time_t reference = m_nAppProxyCount < 1 ? m_nProxyTime.load() : now;
            int64_t limit = limitS;
            if (now >= reference + limit && IdleMs() >= limit * 1000) {
                CActions act = m_actions.Get();
                if (act.notify) act.notify("会话超时断开");
                TvnWriteLog(V4LOG_ERROR, "Idle timeout,stop ssl vpn service!");
                if (act.stopSessions) act.stopSessions();
                break;
            }
        }
        m_nPolls++;
        m_TimeoutWaiter->wait(kPollSeconds, 0);
    }
    m_nIsStartup = 0;
    return 0;
}

int CSessionTimeoutTrigger::CtrlHeartBeatStart()
{
    // Counting starts here, else the initial 0 would look like a heartbeat long overdue.
    m_nHeartBeatTime = time(nullptr);
    if (!m_bEnableCtrlTimeout) {
        TvnWriteLog(V4LOG_INFO, "Not Enable CtrlTimeout");
        m_nIsStartup = 0;
        return 0;
    }
    int limitS = 0;
    bool on = TerminalIdleTimeout(limitS);
    TvnWriteLog(V4LOG_INFO, "CtrlHeartBeatStart: VPNserver sessin time out flag=%d, TimeoutTime=%d s", on ? 1 : 0,
                limitS);
    while (m_nIsExit == 0) {
        on = TerminalIdleTimeout(limitS);
        if (on && SessionAuthed() && time(nullptr) >= m_nHeartBeatTime + limitS) {
            TvnWriteLog(V4LOG_ERROR, "ctrl heart beat timeout,stop ssl vpn service!");
            CActions act = m_actions.Get();
            if (act.stopSessions) act.stopSessions();
            break;
        }
        m_nPolls++;
        m_TimeoutWaiter->wait(kPollSeconds, 0);
    }
    m_nIsStartup = 0;
    return 0;
}

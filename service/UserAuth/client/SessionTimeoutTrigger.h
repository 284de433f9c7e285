// Ends every gateway session when the terminal has been idle for the
// gateway's session time-out, or, in its second form, when the desktop
// program's control heartbeat has not been seen for that time. One polling
// thread, every 3 seconds.
#ifndef USERAUTH_SESSIONTIMEOUTTRIGGER_H
#define USERAUTH_SESSIONTIMEOUTTRIGGER_H

#include <Waiter.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "HooksHolder.h"

class CSessionTimeoutTrigger {
public:
    // What the trigger acts on, filled in at start-up
    // (Runtime/SessionWiring.cpp): whether a gateway session is logged in,
    // a notice to the user, and the end of every session. Without them it
    // finds no session logged in. The idle time-out itself is the terminal
    // configuration's (TerminalPolicyHooks.h): without it none is on.
    struct CActions {
        std::function<bool()> isAuthed;
        std::function<void(const char* text)> notify;
        std::function<void()> stopSessions;
    };

    static CSessionTimeoutTrigger* Instance();

    void SetActions(CActions actions);

    void StartupSessionTimeout();
    void StopSessionTimeout(int nWait);
    void SetProxyTime(time_t t) { m_nProxyTime = t; }
    void AddAppProxyCount() { m_nAppProxyCount++; }
    void DelAppProxyCount() { m_nAppProxyCount--; }
    void SetHeartBeatTime(time_t t) { m_nHeartBeatTime = t; }
    void SetCtrlTimeoutTime(int t) { m_nCtrlTimeoutTime = t; }
    void EnableCtrlTimeout(bool on) { m_bEnableCtrlTimeout = on; }
    bool IsEnableCtrlTimeout() const { return m_bEnableCtrlTimeout; }
    bool IsStarted() const { return m_nIsStartup != 0; }
    // Checks made by the polling thread since the process started: a check
    // that found no time-out is otherwise invisible.
    unsigned Polls() const { return m_nPolls; }

    int Start();
    int CtrlHeartBeatStart();

    // The user's idle time in milliseconds; the platform has no source and
    // reports 0. Tests and a platform with idle detection put theirs here.
    void SetIdleTimeSource(std::function<int64_t()> source);

    std::atomic<int> m_nIsExit{1};
    std::atomic<int> m_nIsStartup{0};
    std::atomic<int> m_nCtrlTimeoutTime{0};
    std::atomic<bool> m_bEnableCtrlTimeout{false};
    std::atomic<time_t> m_nProxyTime{0};
    std::atomic<time_t> m_nHeartBeatTime{0};
    std::atomic<int> m_nAppProxyCount{0};
    CWaiter* m_TimeoutWaiter;

private:
    CSessionTimeoutTrigger() : m_TimeoutWaiter(new CWaiter()) {}
    CSessionTimeoutTrigger(const CSessionTimeoutTrigger&) = delete;
    CSessionTimeoutTrigger& operator=(const CSessionTimeoutTrigger&) = delete;
    int64_t IdleMs();
    bool SessionAuthed();
    static void* ThrdSessionTimeout(void* param);

    std::function<int64_t()> m_idleSource;
    CHooksHolder<CActions> m_actions;
    std::atomic<unsigned> m_nPolls{0};
    std::atomic<bool> m_hasIdleSource{false};
};

#endif

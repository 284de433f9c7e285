// Service-wide state next to the gateway sessions: the terminal's work mode
// (kept in the work-mode file), gateway mode, the process-wide traffic
// counters, the login-cancel flag and the time the desktop went to sleep.
#ifndef USERAUTH_AUTHSERVICESTATE_H
#define USERAUTH_AUTHSERVICESTATE_H

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <functional>

#include "HooksHolder.h"

class CAuthServiceState {
public:
    // What gateway mode needs of the parts around it, filled in at start-up
    // (Runtime/SessionWiring.cpp): the tunnel interface's index, and the
    // switch back to a work mode that tells the desktop program.
    struct CGatewayModeHooks {
        std::function<unsigned int()> tunnelInterfaceIndex;
        std::function<int(int mode, bool bForceSwitch)> switchAndNotifyWorkMode;
    };

    static CAuthServiceState* Instance();

    void SetGatewayModeHooks(CGatewayModeHooks hooks);

    bool CheckState(char* pErr, size_t pErrLen);
    bool IsCancel() const { return m_bCancelLogin; }
    void SetCancel(bool on) { m_bCancelLogin = on; }

    void TrafficStatisClear();
    void UpdateTunnelTraffic(short send, short recv);
    void UpdateProxyTraffic(short send, short recv);
    void GetTunnelTraffic(uint64_t& send, uint64_t& recv);
    void GetProxyTraffic(uint64_t& send, uint64_t& recv);

    int InitWorkMode();
    bool IsWorkModeNetIsolation();
    bool IsWorkModeNormal();
    bool IsWorkModeEnhance();
    int GetCurWorkMode() const { return qg_work_mode_; }
    void SetCurWorkMode(int mode);
    int ChangeWorkMode(int from, int to);
    int SwitchWorkMode(int mode, bool bForceSwitch);

    static int SetGatewayMode(bool enable);
    static bool IsEanbleGatewayMode() { return m_bEnableGatewayMode; }
    int CreateRouteChangeMoniterThread() { return 0; }
    int StartRouteChangeMoniter() { return 0; }
    int CancelRouteChangeMoniter() { return 0; }

    void UpdateOSHibernateBeginTime(time_t t) { os_hibernate_time_ = t; }
    time_t GetOSHibernateTime() const { return time(nullptr) - os_hibernate_time_; }
    time_t HibernateBeginTime() const { return os_hibernate_time_; }

    int GetHDiskUUID(char* pcUUid, size_t maxLen);

    static std::atomic<bool> m_bEnableGatewayMode;

private:
    CAuthServiceState() = default;
    // Reads the mode from the work-mode file when it is not known yet.
    int ModeNow();
    void LeaveMode(int mode);
    void EnterMode(int mode);

    std::atomic<int> m_nAuthEvent{-1};
    std::atomic<bool> m_bCancelLogin{false};
    std::atomic<int> qg_work_mode_{-1};
    std::atomic<time_t> os_hibernate_time_{0};
    CHooksHolder<CGatewayModeHooks> m_hooks;
};

// Process-wide traffic counters, bytes.
extern std::atomic<uint64_t> nproxy_send, nproxy_recv, ntunnel_send, ntunnel_recv;

#endif

// Automatic re-authentication: the queue of gateways lost without the user
// asking, and one worker thread that logs each in again with the method it
// used before, paced by the screen and network events.
#ifndef USERAUTH_AUTOAUTHTRIGGER_H
#define USERAUTH_AUTOAUTHTRIGGER_H

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "IAuthServer.h"

enum _E_NETWORK_STATE { E_NETWORK_DISCONNECTION = 0, E_NETWORK_CONNECTED = 1 };

class CAutoAuthTrigger {
public:
    static CAutoAuthTrigger* Instance();
    int AddServerToList(IAuthServer* ps);
    bool IsServerInReAuthList(IAuthServer* ps);
    int CloseAutoReAuth(IAuthServer* ps);
    int CancelReAuth();
    void WakeThread(int wakeEvent);
    void Wake();
    void Exit(int nWait);
    int Init();
    // Logs a gateway that is not logged in again at once, on the caller's thread.
    int AutoAuthenticate(IAuthServer* ps);
    int Run();

    bool IsScreenOn() const { return m_ScreenOn != 0; }
    bool IsThreadAlive() const { return m_bThreadAlive; }
    // The waiting time between rounds, in milliseconds.
    int WaitMs() const { return m_Sec * 1000 + m_Microsec; }
    static const char* StrValue(bool b) { return b ? "true" : "false"; }

private:
    struct _AutoAuthItem {
        explicit _AutoAuthItem(IAuthServer* s) : ps(s) {}
        int nAuthCount = 0;
        std::atomic<bool> bExitFlag{false};
        CAuthServerRef ps;
    };
    typedef std::shared_ptr<_AutoAuthItem> ItemPTR;

    CAutoAuthTrigger() = default;
    void SetWait(int sec, int ms);
    // Starts the worker when gateways wait and none runs; then wakes it.
    void StartAndWake();
    void Remove(const ItemPTR& item);
    // Waits for the next round; false when the worker is to end, which it
    // then marks under the queue's lock, so that a gateway queued meanwhile
    // starts a new worker instead of being left behind. On exit the queue
    // moves to *left.
    bool WaitRound(std::list<ItemPTR>* left);

    std::atomic<int> m_nExitFlag{0};
    std::atomic<bool> m_bThreadAlive{false};
    std::atomic<int> m_ScreenOn{1};
    std::atomic<int> m_Sec{600};
    std::atomic<int> m_Microsec{0};
    std::atomic<int> m_NetworkState{E_NETWORK_CONNECTED};
    std::atomic<int> m_AutoAuthCount{0};
    // Guards the queue and the wake flag; never held during a re-login or a wait.
    std::mutex m_lock;
    std::condition_variable m_ReAuthWaiter;
    bool m_bWoken = false;
    std::list<ItemPTR> m_ServerList;
    // Held by the worker for its whole run: at most one loop runs.
    std::mutex m_runLock;
};

#endif

/*
 * Queues gateways that lost their session and logs them in again from one detached worker thread.
 * Queueing a gateway or a system event sets the waiting time, starts the worker if none runs and
 * wakes it. The worker then takes a copy of the queue and tries each gateway in turn without
 * holding the queue's lock. Cancelling removes an entry from the queue, marks it and cancels its
 * gateway, so a worker still holding a copy notices the mark. After Exit, gateways are no longer
 * queued until Init clears the exit flag.
 */
#include "AutoAuthTrigger.h"

#include <TvnLog.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "TerminalPolicyHooks.h"
#include "v4_error.h"

CAutoAuthTrigger* CAutoAuthTrigger::Instance()
{
    static CAutoAuthTrigger* self = new CAutoAuthTrigger();
    return self;
}

// The second value is in milliseconds despite the member's name, as WaitMs adds it unscaled:
// SetWait(0, 500) gives 500 ms, SetWait(600, 0) gives 600,000 ms.
void CAutoAuthTrigger::SetWait(int sec, int ms)
{
    m_Sec = sec;
    m_Microsec = ms;
}

// Returns 0 also when the gateway is already queued or the exit flag is set, and in those cases
// wakes nobody. Gateways are compared by pointer, not by ID.
int CAutoAuthTrigger::AddServerToList(IAuthServer* ps)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_nExitFlag) {
            TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger has set exit flag!");
            return 0;
        }
        if (ps == nullptr) {
            TvnWriteLog(V4LOG_ERROR, "AutoAuthTrigger parameter invalid!");
            return -1;
        }
        TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger add %s to auto reauth list!", ps->tostring().c_str());
        for (const ItemPTR& item : m_ServerList) {
            if (item->ps.get() == ps) {
                TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger server %s has existed in reauth list!", ps->tostring().c_str());
                return 0;
            }
        }
        m_ServerList.push_back(std::make_shared<_AutoAuthItem>(ps));
    }
    // Called after the lock's block has ended: WakeThread ends in StartAndWake, which takes the
    // same non-recursive mutex and would deadlock. Event 0 leaves the screen and network state as
    // they are.
    WakeThread(0);
    return 0;
}

bool CAutoAuthTrigger::IsServerInReAuthList(IAuthServer* ps)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (const ItemPTR& item : m_ServerList) {
        if (item->ps.get() == ps) return true;
    }
    return false;
}

// Taking the entry off the queue is not enough, since the worker may be logging in from its own
// copy. The mark tells it to drop the entry, and Cancel is called on the gateway itself. Both
// happen outside the lock; the shared pointer keeps the entry alive meanwhile. Returns 0 whether
// or not the gateway was queued.
int CAutoAuthTrigger::CloseAutoReAuth(IAuthServer* ps)
{
    ItemPTR found;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_ServerList.begin(); it != m_ServerList.end(); ++it) {
            if ((*it)->ps.get() == ps) {
                found = *it;
                m_ServerList.erase(it);
                break;
            }
        }
    }
    if (found) {
        found->bExitFlag = true;
        found->ps->Cancel();
    }
    return 0;
}

int CAutoAuthTrigger::CancelReAuth()
{
    std::vector<ItemPTR> items;
    {
        std::lock_guard<std::mutex> g(m_lock);
        items.assign(m_ServerList.begin(), m_ServerList.end());
        m_ServerList.clear();
    }
    for (const ItemPTR& item : items) {
        item->bExitFlag = true;
        item->ps->Cancel();
    }
    return 0;
}

// Records the screen or network state and picks the wait for the following rounds: 500 ms when the
// screen is on and the network connected, otherwise 600 s. Network on (3) with the screen off
// therefore keeps 600 s, and the later screen-on event (2) shortens it.
void CAutoAuthTrigger::WakeThread(int wakeEvent)
{
    TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger waked by  %s event!", StrDeviceSysEvent(wakeEvent).c_str());
    const bool connected = m_NetworkState == E_NETWORK_CONNECTED;
    switch (wakeEvent) {
    case 1:
        m_ScreenOn = 0;
        SetWait(600, 0);
        break;
    case 2:
    case 5:
        m_ScreenOn = 1;
        connected ? SetWait(0, 500) : SetWait(600, 0);
        break;
    case 3:
        m_NetworkState = E_NETWORK_CONNECTED;
        m_ScreenOn ? SetWait(0, 500) : SetWait(600, 0);
        break;
    case 4:
        m_NetworkState = E_NETWORK_DISCONNECTION;
        SetWait(600, 0);
        break;
    default:
        (!m_ScreenOn || !connected) ? SetWait(600, 0) : SetWait(0, 500);
        break;
    }
    StartAndWake();
}

void CAutoAuthTrigger::Wake() { StartAndWake(); }

void CAutoAuthTrigger::StartAndWake()
{
    std::lock_guard<std::mutex> g(m_lock);
    TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger: ExitFlag %d IsThreadAlive %s IsReAuthListEmpty %s!", (int)m_nExitFlag,
                StrValue(m_bThreadAlive), StrValue(m_ServerList.empty()));
    if (!m_nExitFlag && !m_bThreadAlive && !m_ServerList.empty()) {
        TvnWriteLog(V4LOG_INFO, "Create Auto Auth Thread");
        // Set under the lock before the thread exists, so a second call in between does not start
        // another worker.
        m_bThreadAlive = true;
        std::thread([] { Instance()->Run(); }).detach();
    }
    TvnWriteLog(V4LOG_INFO, "AutoAuthTrigger: Auto Auth Thread wake!");
    // The flag keeps a wake that comes before the worker waits; a notification alone would be lost
    // then.
    m_bWoken = true;
    m_ReAuthWaiter.notify_all();
}

// The flag goes up first, so nothing can be queued after CancelReAuth empties the list. The last
// call only wakes a running worker, as StartAndWake creates none while the flag is set. It returns
// without waiting for the worker to end.
void CAutoAuthTrigger::Exit(int)
{
    m_nExitFlag = 1;
    m_NetworkState = E_NETWORK_CONNECTED;
    CancelReAuth();
    WakeThread(0);
}

int CAutoAuthTrigger::Init()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_nExitFlag = 0;
    m_ScreenOn = 1;
    m_NetworkState = E_NETWORK_CONNECTED;
    SetWait(600, 0);
    m_AutoAuthCount = 0;
    return 0;
}

int CAutoAuthTrigger::AutoAuthenticate(IAuthServer* ps)
{
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "AutoAuthenticate failed,IAuthServer is NULL!");
        return -1;
    }
    if (ps->IsAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "AutoAuthenticate Gateway %s has authed!", ps->server_name().c_str());
        return 0;
    }
    // A cancel from an earlier login would otherwise still be reported by CheckState and IsCancel
    // during this one.
    CAuthServiceState::Instance()->SetCancel(false);
    return CAuthClientService::Instance()->ReAutoLogin(ps);
}

void CAutoAuthTrigger::Remove(const ItemPTR& item)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Does nothing when CloseAutoReAuth or CancelReAuth has already taken the entry out.
    m_ServerList.remove(item);
}

bool CAutoAuthTrigger::WaitRound(std::list<ItemPTR>* left)
{
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        if (m_nExitFlag) {
            TvnWriteLog(V4LOG_INFO, "Auto Auth Thread exit: m_nIsExit set to 1");
            // The entries go to the caller's list and are destroyed when Run returns, after the
            // queue's lock is released.
            left->swap(m_ServerList);
            m_bThreadAlive = false;
            return false;
        }
        if (m_ServerList.empty()) {
            TvnWriteLog(V4LOG_INFO, "Auto Auth Thread  reauth server list is empty,exit reauth thread ");
            m_bThreadAlive = false;
            return false;
        }
        TvnWriteLog(V4LOG_DEBUG, "Auto Auth Thread  wait time  Sec:%d, MSec:%d!", (int)m_Sec, (int)m_Microsec);
        // The wait length is read once here, so a new SetWait takes effect with the next wait;
        // that is why WakeThread sets it before waking.
        bool woken = m_ReAuthWaiter.wait_for(l, std::chrono::milliseconds(WaitMs()), [this] { return m_bWoken; });
        m_bWoken = false;
        if (m_nExitFlag) continue;
        // With the screen off only the long wait running out starts a round:
        // a wake (a gateway queued, a network event) just starts the wait again.
        if (woken && !m_ScreenOn) continue;
        // Without a network neither a wake nor a timeout starts a round; the loop waits again.
        if (m_NetworkState == E_NETWORK_CONNECTED) return true;
    }
}

int CAutoAuthTrigger::Run()
{
    // A worker is marked as ended before it has left this function. A new one started in that gap
    // waits here until the old one is gone.
    std::lock_guard<std::mutex> run(m_runLock);
    m_AutoAuthCount = 0;
    m_bThreadAlive = true;
    const int max = TerminalReconnectTimes();
    const int half = max / 2;
    TvnWriteLog(V4LOG_INFO, "Auto Auth Thread Start");
    std::list<ItemPTR> left;
    while (WaitRound(&left)) {
        std::vector<ItemPTR> items;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // The copy lets gateways be queued or cancelled during a login. One queued now is
            // tried in the next round.
            items.assign(m_ServerList.begin(), m_ServerList.end());
        }
        for (const ItemPTR& item : items) {
            if (m_nExitFlag) {
                TvnWriteLog(V4LOG_INFO, "Auto Auth thread Exit: thread exit flag valid");
                break;
            }
            IAuthServer* ps = item->ps.get();
            // Catches entries cancelled after the copy was made, before another login is tried for
            // them.
            if (item->bExitFlag) {
                TvnWriteLog(V4LOG_INFO, "Auto Auth Thread %s exit auto reauth !exit flag valid", ps->server_name().c_str());
                Remove(item);
                continue;
            }
            ps->UpdateAuthEvent(AS_AUTO_REAUTH, "正在尝试自动重连...");
            TvnWriteLog(V4LOG_DEBUG, "Auto Auth Thread ReAutoLogin %s begin", ps->server_name().c_str());
            int ret = CAuthClientService::Instance()->ReAutoLogin(ps);
            if (ret == 0) {
                TvnWriteLog(V4LOG_INFO, "Auto Auth Thread ReAutoLogin %s Success,Restore VPN service!", ps->server_name().c_str());
                Remove(item);
            } else if (item->bExitFlag) {
                TvnWriteLog(V4LOG_INFO, "Auto Auth Thread %s exit auto reauth !exit flag valid", ps->server_name().c_str());
                Remove(item);
            } else if (ret == V4_E_KEY_NOT_EXIST || ret == V4_E_KEY_PIN_ERROR || ret == V4_E_KEY_LOCCKED) {
                // Repeated attempts would lock the USB key.
                char err[256];
                ps->getErrorInfo(err, sizeof(err));
                std::string what = ps->server_name() + ":" + err;
                char notice[256];
                snprintf(notice, sizeof(notice), "KEY登录错误(%s),中止自动重连", what.c_str());
                CAuthClientService::Instance()->ShowMsgNotify(notice);
                TvnWriteLog(V4LOG_ERROR, "Auto Auth Thread ReAutoLogin %s failed,mRet=%d, ErrInfo=%s", ps->server_name().c_str(),
                            ret, err);
                ps->UpdateAuthEvent(AS_LOGOUTED, "KEY登录错误，为避免KEY被锁死，中止自动重连");
                Remove(item);
            } else {
                item->nAuthCount++;
                TvnWriteLog(V4LOG_DEBUG, "Auto Auth Thread authcount =%d", item->nAuthCount);
                // Failures slow the pace but do not end the retries. With a limit of 10, the wait
                // becomes 1 s after the 5th failure and 5 s after the 10th. The wait is shared by
                // the whole queue, and the next system event can set it anew.
                if (item->nAuthCount == half) SetWait(1, 0);
                if (item->nAuthCount == max) SetWait(5, 0);
            }
        }
    }
    TvnWriteLog(V4LOG_INFO, "Auto Auth Thread  end!");
    return 0;
}

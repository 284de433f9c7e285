/*
 * Drives the policy exchange of a gateway session and its repeating keepalive. The constructor
 * builds one downloader for each kind, and GetPolicy walks them twice: the configuration kinds,
 * then the login success event, then the rest. Cancel reaches the running download through
 * m_pCurPolicyHandler, guarded by m_lock. The timer carries a number instead of a pointer;
 * g_timers maps it to the driver under g_timerLock, which lets StopHeartBeat withdraw the driver
 * and wait for a heartbeat in progress.
 */
#include "AuthTerminalPolicy.h"

#include <TvnLog.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "AuthClientService.h"
#include "AuthDefs.h"
#include "AuthServiceState.h"
#include "GetPolicy.h"
#include "HeartBeatPolicy.h"
#include "IAuthServer.h"
#include "PolicyDownloaders.h"
#include "ServerErrorHandler.h"
#include "ep_event.h"
#include "v4_error.h"

namespace {

// The drivers whose keepalive timer may still fire, by the key the timer
// carries: a firing after StopHeartBeat finds no driver and does nothing,
// and StopHeartBeat waits for a firing under way.
struct SLiveTimer {
    CAuthTerminalPolicy* driver;
    // True from the moment a firing has found its driver until its heartbeat has returned; guarded
    // by g_timerLock.
    bool running;
    // The thread of the running firing, by which StopHeartBeat notices that it was called from
    // within the heartbeat and must not wait for itself.
    std::thread::id thread;
};
std::mutex g_timerLock;
std::condition_variable g_timerDone;
std::map<uintptr_t, SLiveTimer> g_timers;
// Starts at 1 because 0 in m_timerKey stands for no timer. Each start takes a new number, so a
// late firing of a stopped timer cannot reach the driver through its newer one.
uintptr_t g_nextKey = 1;

const int kDefaultHeartBeatSeconds = 30;

}  // namespace

const char* StrTerminalPolicyState(int state)
{
    switch (state) {
    case START_STATE: return "START_STATE";
    case STOP_STATE: return "STOP_STATE";
    case EXIT_STATE: return "EXIT_STATE";
    default: return "Unkonw State";
    }
}

CAuthTerminalPolicy::CAuthTerminalPolicy(IAuthServer* server)
    : m_pAuthServer(server), pGetHeartBeatPolicy(new CGetHeartBeatPolicy(server))
{
    // m_list owns the downloaders and sets their order within a pass. The typed members assigned
    // below are second pointers to the same objects, for later queries, and must not be deleted
    // themselves.
    auto add = [this](CGetPolicy* p, uint8_t cmd) {
        p->SetPolicyType(cmd);
        p->SetMaxErrorThreshold(1);
        m_list.push_back(p);
    };
    add(new CGetNetCfgPolicy(server), CPolicyCMD::GET_LOCAL_NET_CFG);
    add(pGetVNICPolicy = new CGetVNICPolicy(server), CPolicyCMD::GET_VNIC_CFG);
    add(pGetTerminalCfgPolicy = new CGetTerminalCfgPolicy(server), CPolicyCMD::TERMINAL_CFG);
    add(new CGetMessagePolicy(server), CPolicyCMD::MESSAGE_LIST);
    add(pGetTokenPolicy = new CGetTokenPolicy(server), CPolicyCMD::GET_TOKEN);
    add(pGetSysCfgPolicy = new CGetSysCfgPolicy(server), CPolicyCMD::GET_SYS_CFG);
    add(new CGetTerminalSecCheckPolicy(server), CPolicyCMD::GET_TERMINAL_SEC_CHECK_CFG);
}

CAuthTerminalPolicy::~CAuthTerminalPolicy()
{
    // Must come before the deletes: a heartbeat in progress still uses pGetHeartBeatPolicy.
    StopHeartBeat();
    for (CGetPolicy* p : m_list) delete p;
    delete pGetHeartBeatPolicy;
    TvnWriteLog(V4LOG_INFO, "CAuthTerminalPolicy Destruct!");
}

void CAuthTerminalPolicy::SetCurPolicyHandler(CGetPolicy* handler)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_pCurPolicyHandler = handler;
}

// Returns nonzero just for a fatal error or a reset connection. Any other failure becomes 0, so
// that one missing policy does not keep the next from being downloaded.
int CAuthTerminalPolicy::RunHandler(CGetPolicy* p)
{
    int ret = p->GetPolicyInfo();
    // A gateway that reset the connection in the middle of a reply sends no
    // policy: the login ends now, saying so, rather than going on without
    // its policies into a session whose keep-alives fail one by one. (A
    // reply cut short by a close, or by our own cancel, is not: the download
    // goes on, or stops as cancelled.)
    const bool reset = p->EndedBy() == V4_E_SSL_PEER_RESET;
    if (reset) ret = V4_E_SSL_PEER_RESET;
    if (CServerErrorHandler::IsFatalError(ret) || reset) {
        TvnWriteLog(V4LOG_INFO, "%s  download  policy meet fatal error %d!", m_pAuthServer->server_name().c_str(), ret);
        return ret;
    }
    SetCurPolicyHandler(nullptr);
    return 0;
}

int CAuthTerminalPolicy::GetPolicy()
{
    const std::string name = m_pAuthServer->server_name();
    m_getPolicyDone = false;
    TvnWriteLog(V4LOG_INFO, "%s  download  policy begin!", name.c_str());
    m_pAuthServer->UpdateAuthEvent(AS_DOWNLOAD_POLICY, "正在获取策略");
    auto firstPass = [](CGetPolicy* p) {
        uint8_t t = p->GetPolicyType();
        return t == CPolicyCMD::GET_LOCAL_NET_CFG || t == CPolicyCMD::TERMINAL_CFG || t == CPolicyCMD::GET_VNIC_CFG ||
               t == CPolicyCMD::GET_SYS_CFG;
    };
    for (CGetPolicy* p : m_list) {
        // Published before the cancel check, so a Cancel arriving right after the check already
        // finds this downloader.
        SetCurPolicyHandler(p);
        p->ResetCount();
        char state[256] = {0};
        if (CAuthServiceState::Instance()->CheckState(state, sizeof(state))) {
            // The user cancelled: the session goes offline and the login
            // ends as failed (no login events are raised).
            TvnWriteLog(V4LOG_ERROR, "AuthTerminalPolicy Thread stop,%s", state);
            CAuthClientService::Instance()->ForceExit(m_pAuthServer, -1, "Auth process has canceled", false);
            SetCurPolicyHandler(nullptr);
            return V4_E_LOGIN_CANCELLED;
        }
        // Kinds of the second pass are skipped here, yet the cancel check above has run for them
        // as well.
        if (!firstPass(p)) {
            SetCurPolicyHandler(nullptr);
            continue;
        }
        int ret = RunHandler(p);
        if (ret != 0) return ret;
    }
    m_getPolicyDone = true;
    m_pAuthServer->UpdateAuthEvent(AS_POLICY_DONE, "获取策略完成");
    TvnWriteLog(V4LOG_INFO, "%s get policy finished!,vpn state set to login success now!", name.c_str());
    // Login success is announced before messages, token and security check are fetched. A fatal
    // error among these still makes the call return nonzero, after the event has gone out.
    m_pAuthServer->UpdateAuthEvent(AS_LOGIN_SUCCESS, "认证成功");
    for (CGetPolicy* p : m_list) {
        if (firstPass(p)) continue;
        SetCurPolicyHandler(p);
        int ret = RunHandler(p);
        if (ret != 0) return ret;
    }
    TvnWriteLog(V4LOG_INFO, "%s  download  policy end!", name.c_str());
    return 0;
}

int CAuthTerminalPolicy::HeartBeatInterval() const
{
    int t = pGetTerminalCfgPolicy ? pGetTerminalCfgPolicy->GetHeartBeatTime() : 0;
    // A missing, zero or negative time gives 30 seconds; a configured 45 is used as it is.
    return t > 0 ? t : kDefaultHeartBeatSeconds;
}

int CAuthTerminalPolicy::StartHeartBeat()
{
    const std::string name = m_pAuthServer->tostring();
    TvnWriteLog(V4LOG_INFO, "%s start heart beat", name.c_str());
    // Ends an earlier timer, so that a repeated start does not leave two keepalives running for
    // one driver.
    StopHeartBeat();
    int interval = HeartBeatInterval();
    if (interval != kDefaultHeartBeatSeconds) {
        TvnWriteLog(V4LOG_INFO, "CAuthTerminalPolicy::StartHeartBeat update HeartBeat time=%d s", interval);
    }
    uintptr_t key;
    {
        std::lock_guard<std::mutex> g(g_timerLock);
        key = g_nextKey++;
        // Entered before the event is added: the timer fires on the loop's thread, and a firing
        // that found no entry would do nothing.
        g_timers[key] = SLiveTimer{this, false, std::thread::id()};
    }
    ep_event_st* ev = ep_event_new();
    char evName[64];
    snprintf(evName, sizeof(evName), "%s's keepalive timer", name.c_str());
    ev->setName(evName);
    // There is no descriptor (-1), just a timeout that repeats. The key travels in the pointer
    // argument and is never dereferenced.
    ep_event_assign(ev, -1, EventPoll::EVENT_TIMEOUT | EventPoll::EVENT_PERSIST, &CAuthTerminalPolicy::HeartBeatTimeout, (void*)key);
    timeval tv = {interval, 0};
    ep_event_set_timeout(ev, tv);
    if (ep_event_add(ev, nullptr) != 0) {
        // Without an event loop the session goes on without keepalive: event and table entry are
        // taken back, and the result is still 0.
        TvnWriteLog(V4LOG_ERROR, "%s keepalive timer not added: no event loop", name.c_str());
        ep_event_free(ev);
        std::lock_guard<std::mutex> g(g_timerLock);
        g_timers.erase(key);
        return 0;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_pHeatBeatTimer = ev;
    m_timerKey = key;
    return 0;
}

int CAuthTerminalPolicy::StopHeartBeat()
{
    TvnWriteLog(V4LOG_INFO, "%s stop heart beat", m_pAuthServer->tostring().c_str());
    ep_event_st* ev;
    uintptr_t key;
    {
        // Taking and clearing the event in one step lets a single caller win when two stop at
        // once; the other finds null and returns. The lock is released before the wait below, so
        // Cancel is not held up by it.
        std::lock_guard<std::mutex> g(m_lock);
        ev = m_pHeatBeatTimer;
        key = m_timerKey;
        m_pHeatBeatTimer = nullptr;
        m_timerKey = 0;
    }
    if (ev == nullptr) return 0;
    ev->setDelete();
    std::unique_lock<std::mutex> g(g_timerLock);
    auto it = g_timers.find(key);
    if (it != g_timers.end() && it->second.running && it->second.thread != std::this_thread::get_id()) {
        // Shuts the heartbeat's exchange so that the wait does not last as long as a silent
        // gateway. The wait gives up g_timerLock, which the firing needs to clear its running
        // flag.
        pGetHeartBeatPolicy->Abort();
        g_timerDone.wait(g, [&] { return !g_timers[key].running; });
    }
    g_timers.erase(key);
    return 0;
}

int CAuthTerminalPolicy::HeartBeat()
{
    // The timer keeps firing in any state, but a request goes out just while the session is
    // authenticated.
    if (pGetHeartBeatPolicy && m_pAuthServer->m_AuthStatus == E_SVR_AS_AUTHED) pGetHeartBeatPolicy->GetPolicyInfo();
    return 0;
}

int CAuthTerminalPolicy::HeartBeatTimeout(ep_event_st*, int, int, void* arg)
{
    uintptr_t key = (uintptr_t)arg;
    CAuthTerminalPolicy* self;
    {
        std::lock_guard<std::mutex> g(g_timerLock);
        auto it = g_timers.find(key);
        if (it == g_timers.end()) return 0;
        self = it->second.driver;
        // Set under the same lock as the search: StopHeartBeat either removes the entry first, and
        // this firing does nothing, or sees it running and waits.
        it->second.running = true;
        it->second.thread = std::this_thread::get_id();
    }
    // Copied beforehand because a heartbeat that stops its own timer is not waited for; after
    // HeartBeat returns, self is not used again.
    const std::string name = self->m_pAuthServer->tostring();
    TvnWriteLog(V4LOG_DEBUG, "%s send heartbeat begin!", name.c_str());
    self->HeartBeat();
    TvnWriteLog(V4LOG_DEBUG, "%s send heartbeat end!", name.c_str());
    {
        std::lock_guard<std::mutex> g(g_timerLock);
        // Searched again, since the heartbeat may have stopped its own timer and so erased the
        // entry.
        auto it = g_timers.find(key);
        if (it != g_timers.end()) it->second.running = false;
    }
    g_timerDone.notify_all();
    return 0;
}

int CAuthTerminalPolicy::Cancel()
{
    // Held across Abort, so RunHandler cannot clear the current downloader in between. With no
    // download in progress this just logs.
    std::lock_guard<std::mutex> g(m_lock);
    TvnWriteLog(V4LOG_INFO, "%s policy cancel", m_pAuthServer->tostring().c_str());
    // Shut, not closed: the download's own thread is still reading from it.
    if (m_pCurPolicyHandler) m_pCurPolicyHandler->Abort();
    return 0;
}

int CAuthTerminalPolicy::ShowStatus()
{
    TvnWriteLog(V4LOG_INFO, "%s policy flag %s", m_pAuthServer->tostring().c_str(), m_getPolicyDone ? "true" : "false");
    return 0;
}

void CAuthTerminalPolicy::GetVnicInfo(VirtualNetInterfaceCardInfo* vnic)
{
    if (vnic != nullptr && pGetVNICPolicy != nullptr) *vnic = pGetVNICPolicy->GetVnicInfo();
}

int CAuthTerminalPolicy::GetToken(char* token, int len)
{
    return pGetTokenPolicy ? pGetTokenPolicy->GetToken(token, len) : -1;
}

const char* CAuthTerminalPolicy::GetMainPage()
{
    if (pGetSysCfgPolicy == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    // The text is copied into a member because the returned pointer has to outlive this call.
    m_mainPage = pGetSysCfgPolicy->GetMainPageUrl();
    return m_mainPage.c_str();
}

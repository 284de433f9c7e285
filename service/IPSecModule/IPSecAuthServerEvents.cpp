// The IPSec session after the login started: the IKE notices, the state
// check and screen-off timers, system events and tunnel errors.
#include <TvnLog.h>
#include <ep_event.h>
#include <string.h>

#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "AutoAuthTrigger.h"
#include "IPSecAuthServer.h"
#include "IPSecRemoteNets.h"
#include "IkeCodes.h"
#include "IkeMgr.h"
#include "IkeModuleCalls.h"
#include "IpsecConfigStorage.h"
#include "v4_error.h"

// Carries an IPSec session from its IKE notices to a login result or a tunnel error. OnNotify
// sorts a notice: state events can finish the waiting login or start the state check, and other
// types go to OnIkeError, which raises a tunnel error on an authenticated session and fails a
// login under way. The two one-shot timers and NotifyEvent lead to the same tunnel error, which
// HandleAuthEvent passes to the client service. The timer slots are guarded by m_timerLock, which
// is not recursive, so its holder must not call DeleteTimer.
int IPSecAuthServer::OnNotify(_IkeStateInfo* info)
{
    if (info == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s OnNotify invalid parameter", server_name().c_str());
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_DEBUG, "%s:recv ike msg notify[%d:%d]:%s", server_name().c_str(), info->iType, info->iCode,
                info->sInfo.c_str());
    char text[1024];
    snprintf(text, sizeof(text), "%s:%s", server_name().c_str(), info->sInfo.c_str());
    if (info->iType == IKE_STATE_EVENT) {
        switch (info->iCode) {
        case IPSEC_I_SA_EMPTY:
            // During a re-login the check is not armed; otherwise the tunnels get ten seconds
            // before they are judged.
            if (!mRetryAuth) StartIkeStateTimer();
            break;
        case IPSEC_I_SA_READY:
            // Must come before LoginFinished, which turns a result of 0 into V4_E_IPSEC_IKE_ERROR
            // while the state is not IKE_SV_RUNNING.
            m_ServerIkeState = IKE_SV_RUNNING;
            LoginFinished(0);
            break;
        case IPSEC_I_SA_COMPLETE:
        case IPSEC_I_SP_ADD:
        case IPSEC_I_SP_REMOVE: break;
        case WIN_UNLOCK:
            if (m_AuthStatus == E_SVR_AS_AUTHED)
                UpdateAuthEvent(AS_TUNNEL_ERROR, "ipsec restart negotiation when system resume");
            break;
        default:
            TvnWriteLog(V4LOG_WARN, "%s:IPSec auth server OnNotify fail, [%d]%s", server_name().c_str(), info->iCode,
                        info->sInfo.c_str());
            break;
        }
        return 0;
    }
    OnIkeError(info, text);
    return 0;
}

// Codes up to IKE_E_IKE_CHECK_UNIQUENESS are dropped. Above that the session status decides: an
// authenticated session gets a tunnel error, a login in progress keeps the text for the user and
// fails.
void IPSecAuthServer::OnIkeError(_IkeStateInfo* info, const char* text)
{
    int code = info->iCode;
    if (code <= IKE_E_IKE_CHECK_UNIQUENESS) return;
    TvnWriteLog(V4LOG_ERROR, "%s:[%d]%s", server_name().c_str(), code, info->sInfo.c_str());
    if (m_AuthStatus == E_SVR_AS_AUTHED) {
        // These two codes do not bring down a session that is already authenticated.
        if (code == IKE_E_NOTIFY_CHILD_DELETE || code == IKE_E_INVALID_SPI) return;
        if (code == IKE_E_IKE_RETRANSMIT || code == IKE_E_CHILD_RETRANSMIT || code == IKE_E_DPD_REQUEST)
            TvnWriteLog(V4LOG_ERROR, "Android or linux net work disconnet!");
        TvnWriteLog(V4LOG_ERROR, "%s:meet fatal ike tunnel error [%d]%s, create tunnel again!", server_name().c_str(),
                    code, info->sInfo.c_str());
        UpdateAuthEvent(AS_TUNNEL_ERROR, text);
        return;
    }
    if (code == IKE_E_NOTIFY_INITIAL_CONTACT) return;
    char shown[1024];
    snprintf(shown, sizeof(shown), "%s", text);
    if (code == IKE_E_INVALID_CERTIFICATE)
        snprintf(shown, sizeof(shown), "%s:%s", server_name().c_str(),
                 "网关验证用户证书失败，请检查证书是否失效或不在有效期！");
    else if (code == IKE_E_REMOTE_ADDR_TYPE_NOT_PHY)
        snprintf(shown, sizeof(shown), "%s:%s", server_name().c_str(), "网关要求客户端以物理IP接入！");
    char current[sizeof(m_ErrorBuf)];
    getErrorInfo(current, sizeof(current));
    // The first error stays, so a follow-up error does not hide the cause. DoLogin empties the
    // text when a login starts.
    if (current[0] == '\0') setErrorInfo(std::string(shown).substr(0, 254).c_str(), code);
    // The failure travels as state, not as result: LoginFinished(0) finds IKE_SV_NONE instead of
    // IKE_SV_RUNNING, turns the 0 into V4_E_IPSEC_IKE_ERROR, then cleans up and answers.
    m_ServerIkeState = IKE_SV_NONE;
    LoginFinished(0);
}

// Callers hold m_timerLock until the new event is in its slot; the callbacks take the same lock,
// so a quick expiry cannot compare the slot too early.
ep_event_st* IPSecAuthServer::AddTimer(int (*cb)(ep_event_st*, int, int, void*), long sec, long usec,
                                        const char* kind)
{
    ep_event_st* ev = ep_event_new();
    ep_event_assign(ev, -1, EventPoll::EVENT_TIMEOUT, cb, this);
    char name[128];
    snprintf(name, sizeof(name), "%s's %s timer", tostring().c_str(), kind);
    ev->setName(name);
    timeval tv = {sec, usec};
    ep_event_set_timeout(ev, tv);
    // An event the loop did not accept is still owned here and has to be freed; once added, the
    // loop frees it.
    if (ep_event_add(ev, nullptr) != 0) {
        ep_event_free(ev);
        return nullptr;
    }
    return ev;
}

void IPSecAuthServer::DeleteTimer(ep_event_st*& slot)
{
    std::lock_guard<std::mutex> g(m_timerLock);
    if (slot == nullptr) return;
    // A timer has no socket to take off its loop: marked deleted, the loop
    // frees it at its next timer pass (and may do so at once, so the event
    // is not touched after this).
    slot->setDelete();
    // An expiry already on its way finds the slot changed and returns without acting.
    slot = nullptr;
}

void IPSecAuthServer::DeleteSATimerEvent() { DeleteTimer(m_pSATimerEvent); }

void IPSecAuthServer::DeleteScreenOffTimerEvent() { DeleteTimer(m_pScreenOffTimerEvent); }

int IPSecAuthServer::StartIkeStateTimer()
{
    TvnWriteLog(V4LOG_INFO, "%s start ike state check timer", tostring().c_str());
    std::lock_guard<std::mutex> g(m_timerLock);
    // A running check is left alone, so repeated notices do not push its end back. If AddTimer
    // fails, the slot stays null and a later notice can try again.
    if (m_pSATimerEvent == nullptr && m_AuthStatus == E_SVR_AS_AUTHED)
        m_pSATimerEvent = AddTimer(&IPSecAuthServer::IkeStateCheckerTimeout, 10, 0, "ikestate");
    return 0;
}

int IPSecAuthServer::IkeStateCheckerTimeout(ep_event_st* ev, int, int, void* arg)
{
    IPSecAuthServer* self = static_cast<IPSecAuthServer*>(arg);
    {
        // The loop frees a one-shot timer after this call; a deleted one is
        // not acted on.
        std::lock_guard<std::mutex> g(self->m_timerLock);
        if (self->m_pSATimerEvent != ev) return 0;
        self->m_pSATimerEvent = nullptr;
    }
    TvnWriteLog(V4LOG_DEBUG, "%s ike state check timeout!", self->tostring().c_str());
    // Done after the lock is released, because the tunnel error may lead to Clean, whose
    // DeleteSATimerEvent takes the same mutex.
    if (self->CheckIkeState() == 0) {
        TvnWriteLog(V4LOG_ERROR, "%s:ike state check timeout ,policy is empty! ", self->server_name().c_str());
        self->UpdateAuthEvent(AS_TUNNEL_ERROR, "IPSEC策略已被清空");
    }
    return 0;
}

// One existing tunnel is enough for 1. With names A and B, where A gives TUNNEL_NOT_EXIST and B
// another state, the loop passes A and returns 1 at B. If both are missing, or there are no names,
// it returns 0 and the timer raises a tunnel error.
int IPSecAuthServer::CheckIkeState()
{
    if (m_AuthStatus != E_SVR_AS_AUTHED) return 1;
    IPSecConfInfoPtr conf = GetIPSecConfInfo();
    if (!conf) {
        TvnWriteLog(V4LOG_ERROR, "IPSecAuthServer::CheckIkeState conf is null");
        return 1;
    }
    std::list<std::string> names;
    if (conf->nModeConf != 0) {
        names.push_back(conf->stRemoteNet.name);
    } else {
        for (const auto& kv : ipsecnets::Copy(*conf)) names.push_back(kv.first);
    }
    for (const std::string& n : names) {
        char name[128];
        snprintf(name, sizeof(name), "%s", n.c_str());
        int state = _ike_module_get_tunnel_status(name);
        if (state != TUNNEL_NOT_EXIST) {
            TvnWriteLog(V4LOG_INFO, "%s: CheckNegotiationState %s state:%d", server_name().c_str(), name, state);
            return 1;
        }
    }
    return 0;
}

void IPSecAuthServer::NotifyEvent(int systemEvent, void*)
{
    if (m_AuthStatus != E_SVR_AS_AUTHED) {
        TvnWriteLog(V4LOG_INFO, "%s recv  %s event ,but cur status is %d,discard event", server_name().c_str(),
                    StrDeviceSysEvent(systemEvent).c_str(), (int)m_AuthStatus);
        return;
    }
    TvnWriteLog(V4LOG_INFO, "%s handle system event  %s  ", server_name().c_str(),
                StrDeviceSysEvent(systemEvent).c_str());
    switch (systemEvent) {
    case V4_DEVICE_NETWORK_ON:
        // Reconnects after V4_DEVICE_NETWORK_OFF has left the state at IKE_SV_SUSPEND; a
        // network-on event that finds IKE_SV_RUNNING changes nothing.
        if (m_ServerIkeState != IKE_SV_RUNNING) UpdateAuthEvent(AS_TUNNEL_ERROR, "断网后自动重连...");
        return;
    case V4_DEVICE_NETWORK_OFF: m_ServerIkeState = IKE_SV_SUSPEND; return;
    case V4_WIN_UNLOCK:
    case V4_SYS_RESUME: break;
    default: return;
    }
    if (IsHostRouteAdded() && m_serverInfo != nullptr && !m_serverInfo->IsHostRouteExist()) {
        TvnWriteLog(V4LOG_INFO, "%s host route losted,restore host route item now", server_name().c_str());
        UnSetFlag(AUTHSERVER_FLAG_HOST_ROUTE_ADDED);
        if (m_serverInfo) m_serverInfo->nSvrFlag &= ~AUTHSERVER_FLAG_HOST_ROUTE_ADDED;
        AddServerAddrHostRoute();
    }
    int dpd = CIpsecConfigStorage::Instance()->GetDPDTimeOutInterval();
    int slept = (int)CAuthServiceState::Instance()->GetOSHibernateTime();
    bool restart = false;
    // With an interval of 30 s, a sleep of 31 s restarts the negotiation; at 30 s the route check
    // decides.
    if (slept > dpd) {
        TvnWriteLog(V4LOG_INFO, "%s system hibernate time %d s  greater than dpd interval time %d s,restart negotiation now",
                    server_name().c_str(), slept, dpd);
        restart = true;
    } else if (IsRouteItemsDestoryed()) {
        TvnWriteLog(V4LOG_INFO, "%s policy routes lost, restart negotiation now", server_name().c_str());
        restart = true;
    }
    if (restart) {
        _IkeStateInfo notice(this, IKE_STATE_EVENT, WIN_UNLOCK, nullptr);
        IkeMgr::Inst()->PushStatus(&notice);
    }
}

int IPSecAuthServer::ScreenOffTimer(uint32_t sec, uint32_t usec)
{
    TvnWriteLog(V4LOG_DEBUG, "%s ScreenOffTimer start...", server_name().c_str());
    if (m_AuthStatus == E_SVR_AS_AUTHED) {
        // Replaces a pending timer, so the delay counts from the latest call. It has to run before
        // the lock below is taken, since DeleteTimer locks the same mutex.
        DeleteScreenOffTimerEvent();
        std::lock_guard<std::mutex> g(m_timerLock);
        m_pScreenOffTimerEvent = AddTimer(&IPSecAuthServer::ScreenOffTimeout, sec, usec, "screen");
        TvnWriteLog(V4LOG_DEBUG, "ScreenOffTimer end===");
    }
    return 0;
}

int IPSecAuthServer::ScreenOffTimeout(ep_event_st* ev, int, int, void* arg)
{
    IPSecAuthServer* self = static_cast<IPSecAuthServer*>(arg);
    {
        std::lock_guard<std::mutex> g(self->m_timerLock);
        if (self->m_pScreenOffTimerEvent != ev) return 0;
        self->m_pScreenOffTimerEvent = nullptr;
    }
    TvnWriteLog(V4LOG_DEBUG, "%s ScreenOffTimeout start...", self->server_name().c_str());
    if (!CAutoAuthTrigger::Instance()->IsScreenOn()) self->UpdateAuthEvent(AS_TUNNEL_ERROR, "ScreenOffTimeout");
    TvnWriteLog(V4LOG_DEBUG, "ScreenOffTimeout end===");
    return 0;
}

int IPSecAuthServer::ScreenOnTimer()
{
    TvnWriteLog(V4LOG_DEBUG, "%s ScreenOnTimer start...", server_name().c_str());
    DeleteScreenOffTimerEvent();
    TvnWriteLog(V4LOG_DEBUG, "ScreenOnTimer end===");
    return 0;
}

// Acts on AS_TUNNEL_ERROR alone and answers 0 for other events too. ErrHandle gets a fixed code,
// so pDesp serves just the log.
int IPSecAuthServer::HandleAuthEvent(int nAuthEvent, const char* pDesp)
{
    if (nAuthEvent != AS_TUNNEL_ERROR) return 0;
    TvnWriteLog(V4LOG_INFO, "%s handle %s(%s) event", server_name().c_str(), StrAuthEvent(nAuthEvent).c_str(),
                pDesp ? pDesp : "");
    CAuthClientService::Instance()->ErrHandle(this, V4_E_TUNNEL_RECONNECT_ERROR);
    return 0;
}

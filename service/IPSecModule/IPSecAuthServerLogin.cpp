// The IPSec session's login, its end, logout, clean-up, re-authentication
// and cancel.
#include <TvnLog.h>
#include <ep_event.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "IPSecAuthServer.h"
#include "IPSecRemoteNets.h"
#include "IkeMgr.h"
#include "IpsecConfigStorage.h"
#include "NetController.h"
#include "PolicyManager.h"
#include "TunnelMgr.h"
#include "v4_error.h"

namespace {

// Runs an IPSec session from login to clean-up. DoLogin checks the credential, prepares the IKE
// library and starts the negotiation; the outcome reaches LoginFinished straight from DoLogin or
// later from a notice. LoginFinished sets up the virtual card and routes or calls Clean, then
// answers the waiting command. m_bLoginEnded lets one caller finish a login, and m_ServerIkeState
// tells whether the negotiation succeeded. DoReAuth runs the same login and waits for its end,
// while Cancel stops a negotiation and ends that wait.
const char kStars[] = "***********************************";

// fmt must hold exactly one %s, which name fills.
void LogBanner(const char* fmt, const std::string& name)
{
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    TvnWriteLog(V4LOG_INFO, fmt, name.c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
}

}  // namespace

// How long a re-authentication waits for its negotiation; tests shorten it.
std::atomic<int> g_nIPSecReAuthWaitMs{120000};

IPSecAuthServer::IPSecAuthServer(AuthServerInfo* info) : IAuthServer(info)
{
    myMutex.Name("IPSecAuthServerLocker");
    TvnWriteLog(V4LOG_DEBUG, "%s", m_serverInfo ? m_serverInfo->tostring().c_str() : "");
}

IPSecAuthServer::~IPSecAuthServer()
{
    // The timer callbacks get a raw pointer to this session, so both timers are deleted before its
    // members go.
    DeleteSATimerEvent();
    DeleteScreenOffTimerEvent();
    ClearIpsecConf();
    m_AuthMethod.reset();
}

// Returns V4_E_WOULD_BOLCK while the negotiation runs on; the final result then goes to the
// waiting command through AnswerWaitingLogin. Early failures come back as the return value.
int IPSecAuthServer::DoLogin(IAuthMethodPTR& authMethod)
{
    LogBanner("IPSecAuthServer %s login begin!", server_name());
    setErrorInfo("", m_ErrorNo);
    if (m_AuthStatus == E_SVR_AS_AUTHED) {
        TvnWriteLog(V4LOG_ERROR, "IPSec Login: %s has logined", server_name().c_str());
        return V4_E_QUILLGATE_HAS_LOGINED;
    }
    if (m_ServerIkeState == IKE_SV_INITING) {
        TvnWriteLog(V4LOG_ERROR, "%s is ike negotiaing,now cancel", server_name().c_str());
        IPSecAuthServer::DoLogout(false);
    }
    // A new login: whatever an earlier one left of its waiting answer is gone.
    UnSetFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN);
    // Has to be cleared before the first LoginFinished below: with true still in place,
    // LoginFinished would take the login for a finished one and skip both clean-up and answer.
    m_bLoginEnded = false;
    if (!authMethod) return LoginFinished(V4_E_PARAMETER_INVALID);
    if (authMethod->getUserCredInfo()->nAuthType != 1) {
        TvnWriteLog(V4LOG_ERROR, "%s IPSec only CERTIFICATE type can be surported!", server_name().c_str());
        return LoginFinished(V4_E_IPSEC_AUTHTYPE_ERROR);
    }
    int ret = authMethod->VerifyCredential();
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s: VerifyCredential failed, err code %d ", server_name().c_str(), ret);
        setErrorInfo(authMethod->m_ErrorBuf, m_ErrorNo);
        return LoginFinished(ret);
    }
    setErrorInfo("", 0);
    // Set before the library is touched, since Cancel and the timeout branch of DoReAuth act just
    // in this state.
    m_ServerIkeState = IKE_SV_INITING;
    ret = IkeMgr::Inst()->UpdateIkeConfInfo(this);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s IPSecAuthServer::DoLogin IkeMgr UpdateIkeConfInfo failed, nRet:%d",
                    server_name().c_str(), ret);
        return LoginFinished(ret);
    }
    ret = IkeMgr::Inst()->Init(this);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s IPSecAuthServer::DoLogin IkeMgr Init failed, nRet:%d", server_name().c_str(),
                    ret);
        return LoginFinished(ret);
    }
    ClearCurServer();
    if (!GetCurServer()) {
        TvnWriteLog(V4LOG_ERROR, "%s IPSec GetCurServer fail, svrAddr is null!", server_name().c_str());
        return LoginFinished(V4_E_CONNECT_GATEWAY_FAIL);
    }
    SetAuthMethod(authMethod);
    // The negotiation may end before DoAuth returns: the waiting command is
    // answered by whoever finishes the login, so the flag is set first.
    SetFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN);
    ret = authMethod->DoAuth(this);
    if (ret != 0 && authMethod->m_ErrorBuf[0] != '\0') setErrorInfo(authMethod->m_ErrorBuf, m_ErrorNo);
    if (m_bLoginEnded) {
        // A notice finished this login already and answered the command.
        TvnWriteLog(V4LOG_INFO, "%s IPSec login finished during the negotiation start", server_name().c_str());
        // The caller is told to wait although the login is over, because AnswerWaitingLogin has
        // already dealt with the answer.
        return V4_E_WOULD_BOLCK;
    }
    // The result is known now and goes back as the return value, so LoginFinished must not send it
    // through the reply as well.
    if (ret != V4_E_WOULD_BOLCK) UnSetFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN);
    return LoginFinished(ret);
}

// The result can change on the way: 0 becomes an error when the IKE state, configuration record,
// virtual card or policies are not in order, and V4_E_QUILLGATE_HAS_LOGINED becomes 0. The changed
// value is what the waiting command and the caller get.
int IPSecAuthServer::LoginFinished(int result)
{
    if (result == V4_E_WOULD_BOLCK) {
        TvnWriteLog(V4LOG_INFO, "%s IPSec LoginFinished nRet == V4_E_WOULD_BOLCK", server_name().c_str());
        return result;
    }
    // A login ends once: a late notice does not clean or answer again.
    if (m_bLoginEnded.exchange(true)) {
        TvnWriteLog(V4LOG_INFO, "%s IPSec login already finished, result %d ignored", server_name().c_str(), result);
        return result;
    }
    if (result == 0 && m_ServerIkeState != IKE_SV_RUNNING) {
        TvnWriteLog(V4LOG_ERROR, "%s IPSec Login StartNegotiation fail.", server_name().c_str());
        m_ServerIkeState = IKE_SV_NONE;
        result = V4_E_IPSEC_IKE_ERROR;
    }
    if (result == 0) {
        TvnWriteLog(V4LOG_INFO, "IPSec IKE ok...");
        IPSecConfInfoPtr conf = GetIPSecConfInfo();
        if (!conf) {
            result = V4_E_IPSEC_CONF_NOT_FOUND_ERROR;
        } else if (conf->nModeConf != 1) {
            VNICINFO vnic;
            GetVnicInfo(&vnic);
            SetFlag(AUTHSERVER_FLAG_SET_HOST_ROUTE);
            SetVnicInfo(vnic);
            if (TunnelMgr::Instance()->OpenVnic(this, &vnic) != 0) {
                TvnWriteLog(V4LOG_ERROR, "%s Ipsec server open vnic failed !", server_name().c_str());
                result = V4_E_TUNNEL_VNIC_INIT_ERROR;
            }
        }
        if (result == 0) {
            IkeMgr::Inst()->DoRouteList(this, true);
            CNetController::AppProxyPermited(this);
            UpdateAuthEvent(AS_AUTH_SUCCESS, "");
            // conf is not null here, as a missing record has already made result an error. An
            // empty net table fails the login even after AS_AUTH_SUCCESS, and the failure branch
            // below then cleans up.
            if (ipsecnets::Copy(*conf).empty()) {
                char text[128];
                snprintf(text, sizeof(text), "%s:访问策略为空，退出登录！", server_name().c_str());
                setErrorInfo(text, -1);
                result = V4_E_IPSEC_POLICY_EMPTY;
            } else {
                UpdateAuthEvent(AS_POLICY_DONE, "获取策略完成");
                UpdateAuthEvent(AS_LOGIN_SUCCESS, "认证成功");
                mRetryAuth = false;
                TvnWriteLog(V4LOG_INFO, "%s IPSec Login Ok.", server_name().c_str());
            }
        }
    }
    if (result != 0) {
        std::string desp = v4_err_desp(result);
        TvnWriteLog(V4LOG_ERROR, "%s IPSec Login fail, ret:%d, info:%s", server_name().c_str(), result, desp.c_str());
        char current[sizeof(m_ErrorBuf)];
        getErrorInfo(current, sizeof(current));
        // A text of 0 or 1 bytes counts as none; a more exact one set earlier, such as that of a
        // failed VerifyCredential, is kept.
        if (strlen(current) < 2) setErrorInfo(desp.c_str(), m_ErrorNo);
        if (result == V4_E_QUILLGATE_HAS_LOGINED) {
            UpdateAuthEvent(AS_LOGIN_SUCCESS, "认证成功");
            result = 0;
        } else {
            Clean();
            getErrorInfo(current, sizeof(current));
            // During a re-login the failure is not reported as a logout; the caller still gets the
            // result.
            if (!mRetryAuth) UpdateAuthEvent(AS_LOGOUTED, current);
        }
    }
    mIkeStateWaiter.wake();
    AnswerWaitingLogin(result);
    LogBanner("IPSecAuthServer %s login end!", server_name());
    return result;
}

// Does nothing unless DoLogin left the flag set. The reply is dropped after use and the flag
// cleared, so a later call for the same login sends nothing.
void IPSecAuthServer::AnswerWaitingLogin(int result)
{
    if (!IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN)) return;
    if (IAuthMethodPTR method = GetAuthMethod()) {
        if (method->m_pReply) {
            char current[sizeof(m_ErrorBuf)];
            getErrorInfo(current, sizeof(current));
            method->m_pReply->ResponseToUI(result, current);
        }
        method->m_pReply.reset();
    }
    UnSetFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN);
}

// bRetryAuth is stored before Clean, so notices that arrive during the stop already see it: with
// true, OnNotify starts no state check.
int IPSecAuthServer::DoLogout(bool bRetryAuth)
{
    LogBanner("IPSecAuthServer %s logout begin!", server_name());
    mIkeStateWaiter.wake();
    mRetryAuth = bRetryAuth;
    Clean();
    mCancelFlag = 0;
    mIkeStateWaiter.wake();
    LogBanner("IPSecAuthServer %s logout end!", server_name());
    return 0;
}

// Takes back what LoginFinished set up, but also runs after logins that failed halfway, so its
// steps must cope with things not set up yet. A failed StopNegotiation is logged and the remaining
// steps still run.
int IPSecAuthServer::Clean()
{
    TvnWriteLog(V4LOG_INFO, "IPSecAuthServer clean resource begin !");
    std::shared_ptr<IPSecConfInfo> manual = CIpsecConfigStorage::Instance()->GetIPSecManualConf();
    if (manual && manual->nModeConf != 1) PolicyManager::Instance()->RemovePolicyByServer(this);
    IkeMgr::Inst()->DoRouteList(this, false);
    CNetController::RemoveAppProxy(this);
    if (IsEnableFlag(AUTHSERVER_FLAG_GATEWAY_MODE | AUTHSERVER_FLAG_SET_HOST_ROUTE)) {
        if (IsEnableGatewayMode()) CAuthServiceState::SetGatewayMode(false);
        UnSetFlag(AUTHSERVER_FLAG_GATEWAY_MODE | AUTHSERVER_FLAG_SET_HOST_ROUTE);
    }
    TvnWriteLog(V4LOG_DEBUG, "IPSecAuthServer:clean stop negotiation!");
    int ret = IkeMgr::Inst()->StopNegotiation(this);
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "IkeMgr StopNegotiation fail, ret:%d!", ret);
    DeleteSATimerEvent();
    m_ServerIkeState = IKE_SV_NONE;
    TvnWriteLog(V4LOG_INFO, "IPSecAuthServer clean resource end !");
    return 0;
}

// Blocks its caller until the login ends, is cancelled or runs out of time. mRetryAuth is reset on
// the way out, whatever the outcome.
int IPSecAuthServer::DoReAuth()
{
    LogBanner("%s ReAuth begin!", server_name());
    int ret = 0;
    if (m_AuthStatus == E_SVR_AS_AUTHED && m_ServerIkeState == IKE_SV_RUNNING) {
        TvnWriteLog(V4LOG_INFO, "IPSecAuthServer ReAuth is authed!!!");
    } else {
        mRetryAuth = true;
        IAuthMethodPTR method = GetAuthMethod();
        ret = DoLogin(method);
        if (ret == V4_E_WOULD_BOLCK) {
            // The waiter keeps no signalled state: a wake before the wait is
            // lost, so the end of the login is looked at between short waits.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_nIPSecReAuthWaitMs.load());
            while (!m_bLoginEnded && mCancelFlag == 0 && std::chrono::steady_clock::now() < deadline)
                mIkeStateWaiter.wait(0, 200);
        }
        // The state decides here, not ret: a login that began with V4_E_WOULD_BOLCK and reached
        // IKE_SV_RUNNING gives 0.
        if (m_ServerIkeState == IKE_SV_RUNNING) {
            ret = 0;
        } else if (mCancelFlag != 0) {
            mCancelFlag = 0;
        } else if (m_ServerIkeState == IKE_SV_INITING) {
            TvnWriteLog(V4LOG_ERROR, "IPSec ReAuth StartNegotiation timeout,stop negotiation right now!");
            IkeMgr::Inst()->StopNegotiation(this);
            m_ServerIkeState = IKE_SV_NONE;
            mCancelFlag = 0;
            // Marks the login as over, so that LoginFinished ignores a late notice.
            m_bLoginEnded = true;
        }
    }
    mRetryAuth = false;
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    TvnWriteLog(V4LOG_INFO, "%s ReAuth end!, nRet:%d", server_name().c_str(), ret);
    TvnWriteLog(V4LOG_INFO, "%s", kStars);
    return ret;
}

// Has an effect just while a negotiation is under way. The flag is set before the stop and the
// wake, so a waiting DoReAuth finds it when it wakes and leaves its loop.
int IPSecAuthServer::Cancel()
{
    if (m_ServerIkeState != IKE_SV_INITING) return 0;
    TvnWriteLog(V4LOG_INFO, "%s user force cancel ike negotiation", server_name().c_str());
    mCancelFlag = 1;
    TvnWriteLog(V4LOG_INFO, "%s: stop negotiation!", server_name().c_str());
    int ret = IkeMgr::Inst()->StopNegotiation(this);
    if (ret != 0) TvnWriteLog(V4LOG_ERROR, "%s IkeMgr StopNegotiation fail, ret:%d!", server_name().c_str(), ret);
    mIkeStateWaiter.wake();
    return 0;
}

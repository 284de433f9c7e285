/*
 * Connects the client service with classes it does not name itself. The install functions hand it,
 * and the singletons around it, lambdas: makers that build a session for a service type or a login
 * method from a credential, listeners run on session events, and hooks through which one part
 * reads or drives another. Listeners and hooks look up their singletons only when they run, so
 * they act on the settings of that moment, not of the installation. None of the lambdas captures
 * anything, so none holds a pointer that could go stale.
 */
#include "SessionWiring.h"

#include <TvnLog.h>

#include <memory>

#include "AdAuthMethod.h"
#include "AuthClientService.h"
#include "AuthDefs.h"
#include "BaseConfigStorage.h"
#include "CertAuthMethod.h"
#include "CertManagerAuthServer.h"
#include "FingerPrintAuthMethod.h"
#include "GatewayAddrHooks.h"
#include "IPSecAuthMethod.h"
#include "IPSecAuthServer.h"
#include "IkeMgr.h"
#include "IkeUtil.h"
#include "LocalProxyConfigStorage.h"
#include "NetCfgPolicy.h"
#include "PCFingerprintAuthMethod.h"
#include "PwdAuthMethod.h"
#include "SSLAuthServer.h"
#include "SessionEvents.h"
#include "TokenAuthMethod.h"
#include "UasAuthMethod.h"
#include "UasAuthServer.h"
#include "SessionTimeoutTrigger.h"
#include "TerminalCfgNodes.h"
#include "TerminalCfgPolicy.h"
#include "TerminalPolicyHooks.h"
#include "TunnelMgr.h"
#include "UsbKeyCheckService.h"
#include "UIEventDispatcher.h"
#include "VelMarCoreService.h"

namespace {

// Builds no session itself: the maker it returns creates a new T on each call and keeps no hold on
// it. T must derive from IAuthServer and be constructible from an AuthServerInfo pointer.
template <class T>
CAuthClientService::AuthServerMaker SessionOf()
{
    return [](AuthServerInfo* info) -> IAuthServer* { return new T(info); };
}

// The counterpart for login methods; here the object comes back in a shared pointer and goes away
// with its last holder.
template <class T>
CAuthClientService::AuthMethodMaker MethodOf()
{
    return [](_st_UserCredential* cred) -> IAuthMethodPTR { return std::make_shared<T>(cred); };
}

}  // namespace

void InstallSessionKinds()
{
    CAuthClientService* svc = CAuthClientService::Instance();
    svc->SetAuthServerMaker(SVC_SSL, SessionOf<SSLAuthServer>());
    svc->SetAuthServerMaker(SVC_IPSEC, SessionOf<IPSecAuthServer>());
    svc->SetAuthServerMaker(SVC_UAS, SessionOf<UasAuthServer>());
    svc->SetAuthServerMaker(SVC_CERT_MANAGER, SessionOf<CertManagerAuthServer>());

    // The identity server and IPSec gateways log in their own way whatever
    // the login type; the others by login type.
    svc->SetProtocolMethodMaker(SVC_UAS, MethodOf<CUasAuthMethod>());
    svc->SetProtocolMethodMaker(SVC_IPSEC, MethodOf<IPSecAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_CERTIFICATE, MethodOf<CCertAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_PASSWORD, MethodOf<CPwdAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_ADDOMAIN, MethodOf<CAdAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_FINGERPRINT, MethodOf<CFingerPrintAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_THIRDPARTY, MethodOf<CTokenAuthMethod>());
    svc->SetLoginMethodMaker(AUTH_PC_FINGERPRINT, MethodOf<CPCFingerprintAuthMethod>());
}

void InstallSessionListeners()
{
    CSessionEvents* events = CSessionEvents::Instance();
    // Must come before the first Subscribe: it drops the handlers of an earlier call, which would
    // otherwise run beside the new ones, and would drop the new ones if it came later.
    events->Clear();
    events->Subscribe(SESSION_EVENT_REMOVED, SESSION_STAGE_POLICY, [](ESessionEvent, IAuthServer* ps) {
        if (ps != nullptr) CNetCfgPolicy::Instance()->WithdrawRules(ps);
    });
    events->Subscribe(SESSION_EVENT_ALL_LOGGED_OUT, SESSION_STAGE_TUNNEL, [](ESessionEvent, IAuthServer*) {
        TunnelMgr::Instance()->SetVnicIpUpdateFlag(false);
        TunnelMgr::Instance()->CleanDefaultGatewayInfo();
    });
    // One handler serves both events, so Release may be called more than once in a run.
    for (ESessionEvent ev : {SESSION_EVENT_ALL_LOGGED_OUT, SESSION_EVENT_IPSEC_IDLE}) {
        events->Subscribe(ev, SESSION_STAGE_IKE, [](ESessionEvent, IAuthServer*) { IkeMgr::Inst()->Release(); });
    }
    events->Subscribe(SESSION_EVENT_SERVICE_START, SESSION_STAGE_CORE, [](ESessionEvent, IAuthServer*) {
        // Tested when the service starts, not when the listener is installed, so the configuration
        // has to be loaded by the start event. The key-event switch below follows the same rule.
        if (CAuthClientService::Instance()->IsEnableEventLoop()) CVelMarCoreService::Instance()->Start();
    });
    events->Subscribe(SESSION_EVENT_SERVICE_START, SESSION_STAGE_KEY_WATCH, [](ESessionEvent, IAuthServer*) {
        if (!CBaseConfigStorage::Instance()->BaseInfoCopy().nCheckKeyEvent) {
            TvnWriteLog(V4LOG_INFO, "USBkeyCheckService thread not work!!!");
            return;
        }
        TvnWriteLog(V4LOG_INFO, "Start USBkeyCheckService thread");
        StartUsbKeyWatcher();
    });
    // Stopping asks for the system proxy setting, not for the event loop switch that the start
    // handler tests, and ends only the proxy listening.
    events->Subscribe(SESSION_EVENT_SERVICE_STOP, SESSION_STAGE_CORE, [](ESessionEvent, IAuthServer*) {
        if (CLocalProxyConfigStorage::Instance()->IsOpenSystemProxy())
            CVelMarCoreService::Instance()->StopSocksHttpListen();
    });
}

void InstallSessionHooks()
{
    CSessionTimeoutTrigger::CActions timeout;
    timeout.isAuthed = [] { return CAuthClientService::Instance()->IsServiceAuthed(); };
    timeout.notify = [](const char* text) { CAuthClientService::Instance()->ShowMsgNotify(text); };
    timeout.stopSessions = [] { CAuthClientService::Instance()->Stop(); };
    CSessionTimeoutTrigger::Instance()->SetActions(std::move(timeout));

    CAuthServiceState::CGatewayModeHooks gateway;
    gateway.tunnelInterfaceIndex = [] { return TunnelMgr::Instance()->GetNetInterfaceIndex(); };
    gateway.switchAndNotifyWorkMode = [](int mode, bool force) {
        return CAuthClientService::Instance()->SwitchAndNotifyWorkMode(mode, force);
    };
    CAuthServiceState::Instance()->SetGatewayModeHooks(std::move(gateway));

    CTerminalPolicyHooks terminal;
    // The seconds are written even when the time-out is switched off; only the result tells
    // whether they count. With m_nTime 600 and m_enable 0 the caller gets 600 and false.
    terminal.idleTimeout = [](int& seconds) {
        CSessionTimeout* policy = CSessionTimeout::Instance();
        seconds = policy->m_nTime;
        return policy->m_enable != 0;
    };
    // load() gives the lambda a plain value to return; an atomic itself cannot be copied out.
    terminal.reconnectTimes = [] { return CTerminalCfgPolicy::Instance()->m_ReconnectTimes.load(); };
    terminal.clearDemandedWorkMode = [] { CControlCfg::Instance()->nWorkMode = 0; };
    TerminalPolicyHooks().Set(std::move(terminal));

    CGatewayAddrHooks addr;
    addr.localAddrTowards = [](const char* ip) { return IkeUtil::Inst()->GetLocIp(ip); };
    addr.detectIkeGateway = [](const char* local, const char* ip) { return IkeMgr::Inst()->DetectServer(local, ip); };
    addr.systemDefaultGateway = [](_st_NetcardAdapter& gw) {
        const NetcardAdapter* sys = TunnelMgr::Instance()->GetSysDefaultGateway();
        if (sys == nullptr) return false;
        // Copies the adapter, so the caller keeps no pointer into the tunnel manager. On false gw
        // is left as it was.
        gw = *sys;
        return true;
    };
    GatewayAddrHooks().Set(std::move(addr));
}

void InstallNotificationSender()
{
    // Never destroyed: detached threads may still push while the process ends.
    static CUIEventDispatcher* const sender = new CUIEventDispatcher();
    // The lambda reaches the sender without a capture because it is a static local. A second call
    // makes no new sender but hands over the same one.
    CAuthClientService::Instance()->SetNotificationSender(
        [](int code, const char* data, int len) { return sender->SendMessage(code, data, len); });
}

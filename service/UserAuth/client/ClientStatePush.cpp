// The service-wide reaction to authentication events, the state texts pushed
// to the desktop program, the errors that end a session and the notices.
#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstring>
#include <thread>

#include "v4_error.h"
#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "LockGuard.h"
#include "SessionEvents.h"
#include "AutoAuthTrigger.h"
#include "BaseConfigStorage.h"
#include "EngineTcUtility.h"
#include "NetCatch.h"
#include "NetController.h"
#include "SSLConfigStorage.h"
#include "TerminalPolicyHooks.h"

namespace {

// Job for the thread that ends a session. The reference keeps the gateway alive until that thread
// is done; an empty one means the whole service is to stop.
struct _ST_VPNServiceExitInfo {
    CAuthServerRef pAuthServer;
    char pExitReason[256] = {0};
    bool bEnableReAuth = false;
};

// One error that ends a session: the log line, the event and text for the user, and whether the
// gateway is queued for re-login.
struct ExitRow {
    int error;
    const char* logText;
    int event;
    const char* reason;
    bool retry;
};

// Each logText is used as a printf format with the gateway's name as the single argument, so a new
// row needs exactly one %s. Where retry is true, ForceExit only logs the event and shows no reason
// to the user.
const ExitRow kExitRows[] = {
    {V4_E_GATEWAY_CROWDING_OUT,
     "%s  ssl connect error, your account has log on in elsewhere,and you have been offline!", AS_CROWDING_OUT,
     "你的账号已在其它地方登录，你已经被迫下线!", false},
    {V4_E_GATEWAY_FORCE_OFFLINE, "%s  ssl connect error,kick off by administrator", AS_FORCE_OFFLINE,
     "你已经被管理员踢下线!", false},
    {V4_E_GATEWAY_CLIENT_NEED_UPDATE, "gw %s  ssl connect error,your client version is too low,login not allowed",
     AS_FORCE_OFFLINE, "客户端版本过低，服务端禁止登录!", false},
    {V4_E_GATEWAY_SESSION_TIMEOUT, "%s  ssl connect error,gateway session time out", AS_FORCE_OFFLINE,
     "用户会话超时，已被清理", true},
    {V4_E_TUNNEL_RECONNECT_ERROR, "%s reconnect failed! force logout", AS_FORCE_OFFLINE, "隧道重连失败", true},
    {V4_E_HEART_BEAT_FAILED, "%s  heartbeat failed! force logout", AS_FORCE_OFFLINE, "保活失败", true},
    {V4_E_TUNNEL_VNIC_INIT_ERROR, "%s  vnic init error!", AS_FORCE_OFFLINE, "虚拟网卡初始化失败!", false},
};

void* ThrdVPNServiceStop(void* param)
{
    // Takes ownership of the job that ForceExit allocated, so it is freed on each way out.
    std::unique_ptr<_ST_VPNServiceExitInfo> info(static_cast<_ST_VPNServiceExitInfo*>(param));
    CAuthClientService* svc = CAuthClientService::Instance();
    if (info->pAuthServer) {
        TvnWriteLog(V4LOG_INFO, "CAuthClientService::UnAuthServer %s", info->pAuthServer->tostring().c_str());
        info->pAuthServer->Logout(info->bEnableReAuth);
        // Queued only after the logout has returned: queueing wakes the worker at once, and its
        // login would otherwise run into the logout.
        if (info->bEnableReAuth) CAutoAuthTrigger::Instance()->AddServerToList(info->pAuthServer.get());
    } else {
        svc->Stop();
    }
    return nullptr;
}

// Per-gateway entries carry "authevent" as a string, such as "17", whereas the service-wide
// "g_authevent" is a number. The desktop program receives both forms.
std::string EventText(int event) { return std::to_string(event); }

// The shortest entry of the full state's list with its separating comma:
// {"svrid":"","authevent":"0","svr_status":0,"svr_addr":"","info":""},
const size_t kLeastStateEntryBytes = 68;

}  // namespace

void ShowMsgNotify(const char* text) { CAuthClientService::Instance()->ShowMsgNotify(text); }

// Acts only when the service as a whole changes between logged in and logged out. A second gateway
// logging in leaves the value true and returns early. The exchange makes sure that of two threads
// seeing the same change only one acts on it.
void CAuthClientService::RecountAndAct()
{
    bool now = CheckServiceAuthed();
    if (m_bAuthed.exchange(now) == now) return;
    AuthStatusUpdated(now);
}

// Updates the service for an event, then pushes the new state to the desktop program. AS_IDLE (-1)
// and values above AS_LOGOUTED are not session events even with a gateway given. A key removal is
// handled with or without a gateway.
void CAuthClientService::NotifyStateChange(IAuthServer* ps, int nAuthEvent, const char* pDesp)
{
    bool sessionEvent = ps != nullptr && nAuthEvent >= AS_LOGIN_SUCCESS && nAuthEvent <= AS_LOGOUTED;
    if (sessionEvent) {
        switch (nAuthEvent) {
        case AS_SERVICE_RESTART:
            // Ends the process after stopping the sessions; the push at the end is not reached for
            // this event.
            Stop();
            exit(0);
        case AS_LOGIN_SUCCESS:
            SetDefaultServer(ps);
            RecountAndAct();
            break;
        case AS_LOGOUTED:
            CheckAndReleasIKE();
            // The gateway stops being the default before the recount, because the recount may
            // start the clean-up that follows the last logout.
            ClearDefaultServer(ps);
            RecountAndAct();
            break;
        case AS_AUTO_REAUTH:
            ClearDefaultServer(ps);
            RecountAndAct();
            break;
        case AS_KEY_REMOVED: DoActionAfterKeyRemoved(); break;
        default: break;
        }
    } else if (nAuthEvent == AS_KEY_REMOVED) {
        DoActionAfterKeyRemoved();
    } else if (nAuthEvent == AS_ENABLE_GATEWAY_MODE) {
        AllServerAddHostRoute();
    }
    UpdateStateInfotoUI(ps, nAuthEvent, pDesp);
}

// State of one gateway after an event. "svr_ip" is left out unless the gateway is logged in and
// has a current server address, so readers must treat it as optional.
std::string CAuthClientService::SessionStateText(IAuthServer* ps, int nAuthEvent, const char* pDesp)
{
    neb::CJsonObject o;
    o.Add("svrid", ps->server_id());
    o.Add("authevent", EventText(nAuthEvent));
    o.Add("svr_status", ps->GetAuthStatus());
    o.Add("info", std::string(pDesp != nullptr ? pDesp : ""));
    if (ps->IsAuthed() && ps->GetServerInfo() != nullptr) {
        ServerAddrPTR cur = ps->GetServerInfo()->GetCurServer(false);
        if (cur) o.Add("svr_ip", std::string(cur->szIp));
    }
    return o.ToString();
}

std::string CAuthClientService::ServiceStateText(int nAuthEvent)
{
    neb::CJsonObject o;
    o.Add("g_authevent", nAuthEvent);
    o.Add("g_authstatus", CheckServiceAuthed() ? 1 : 0);
    return o.ToString();
}

// Without a gateway the text describes the whole service. The result is that of the push: -1 when
// it was dropped, which leaves the event itself handled.
int CAuthClientService::UpdateStateInfotoUI(IAuthServer* ps, int nAuthEvent, const char* pDesp)
{
    TvnWriteLog(V4LOG_INFO, "%s UpdateAuthEvent : %s  %s", ps ? ps->server_name().c_str() : "[global]",
                StrAuthEvent(nAuthEvent).c_str(), pDesp ? pDesp : "");
    std::string text = ps ? SessionStateText(ps, nAuthEvent, pDesp) : ServiceStateText(nAuthEvent);
    return PushJson(TAC_UI_UPDATE_STATUS, text);
}

// With a gateway the result is a flat object for it alone; with null it describes the service and
// lists the gateways. Unlike SessionStateText it takes the event and text stored in the gateway,
// so it can be asked for at any time.
std::string CAuthClientService::FullStateText(IAuthServer* ps)
{
    neb::CJsonObject o;
    o.Add("workMode", CAuthServiceState::Instance()->GetCurWorkMode());
    if (ps != nullptr) {
        o.Add("svrid", ps->server_id());
        o.Add("authevent", EventText(ps->GetCurAuthEvent()));
        o.Add("svr_status", ps->GetAuthStatus());
        o.Add("info", std::string(ps->m_szAuthEventDesp));
        return o.ToString();
    }
    bool authed = CheckServiceAuthed();
    TvnWriteLog(V4LOG_INFO, "CAuthClientService::ConstructStateJsonData: m_nAuthedCount =%d", m_nAuthedCount.load());
    // The numbers match AS_LOGIN_SUCCESS (0) and AS_IDLE (-1).
    o.Add("g_authevent", authed ? 0 : -1);
    o.Add("g_authstatus", CheckServiceAuthed() ? 1 : 0);
    // The list last, each entry printed on its own and the texts joined: put
    // into the document, each would be copied (printed and parsed) once more.
    std::string text = o.ToString();
    text.pop_back();  // the object's closing brace
    // The leading comma is valid because the object already has members such as "workMode".
    // Without gateways the text ends in "svrlist":[]}.
    text += ",\"svrlist\":[";
    std::string entries;
    for (const CAuthServerRef& s : Snapshot()) {
        neb::CJsonObject item;
        item.Add("svrid", s->server_id());
        item.Add("authevent", EventText(s->GetCurAuthEvent()));
        item.Add("svr_status", s->GetAuthStatus());
        item.Add("svr_addr", s->tostring());
        item.Add("info", std::string(s->m_szAuthEventDesp));
        if (s->IsAuthed() && s->GetServerInfo() != nullptr) {
            ServerAddrPTR cur = s->GetServerInfo()->GetCurServer(false);
            if (cur) item.Add("svr_ip", std::string(cur->szIp));
        }
        // The comma goes before each entry but the first, so none is left over before the closing
        // bracket.
        if (!entries.empty()) entries += ',';
        entries += item.ToString();
    }
    return text + entries + "]}";
}

// pBuf must hold QG_STATE_BUF_SIZE bytes, since its size is not passed in; *nLength is output only
// and excludes the terminator. On an error neither is written.
int CAuthClientService::ConstructStateJsonData(IAuthServer* ps, char* pBuf, int* nLength)
{
    TvnWriteLog(V4LOG_INFO, "Construct state data: current work mode =%d", CAuthServiceState::Instance()->GetCurWorkMode());
    if (pBuf == nullptr || nLength == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CAuthClientService::ConstructStateJson invalid para");
        return V4_E_INNER_DATA_ERROR;
    }
    // The callers' buffers hold QG_STATE_BUF_SIZE bytes with the terminator;
    // a longer text is refused rather than cut into invalid JSON. A list
    // whose entries alone are longer is refused without its text, which for
    // many thousands of gateways took as long as the rest of the start.
    size_t sessions = 0;
    if (ps == nullptr) {
        // The lock covers the count only. The list can still grow before the text is built, so the
        // finished text is measured again below.
        V4Lock_Guard g(m_ListLock);
        sessions = m_ServerList.size();
    }
    // A lower bound: 1,000 gateways need at least 68,000 bytes. A list that passes can still be
    // too long once names and texts are filled in. For a single gateway the count is 0 and the
    // test passes.
    if (sessions * kLeastStateEntryBytes >= static_cast<size_t>(QG_STATE_BUF_SIZE)) {
        TvnWriteLog(V4LOG_ERROR, "state text of %d gateways does not fit the %d-byte buffer", (int)sessions,
                    QG_STATE_BUF_SIZE);
        return V4_E_BUFFER_INSUFFICIENT;
    }
    std::string text = FullStateText(ps);
    if (text.size() >= static_cast<size_t>(QG_STATE_BUF_SIZE)) {
        TvnWriteLog(V4LOG_ERROR, "state text of %d bytes does not fit the %d-byte buffer", (int)text.size(),
                    QG_STATE_BUF_SIZE);
        return V4_E_BUFFER_INSUFFICIENT;
    }
    // Copies the terminator too; it fits because the text is shorter than the buffer.
    memcpy(pBuf, text.c_str(), text.size() + 1);
    *nLength = static_cast<int>(text.size());
    return 0;
}

// Returns 0 once the text was built, even if SendUIMessage then dropped it.
int CAuthClientService::RequstStateInfo(IAuthServer* ps)
{
    std::vector<char> buf(QG_STATE_BUF_SIZE, 0);
    int len = 0;
    int rc = ConstructStateJsonData(ps, buf.data(), &len);
    if (rc != 0) {
        // The pushed state is one datagram: a list too long for it is
        // refused, and the status action answers it whole.
        TvnWriteLog(V4LOG_ERROR, "CAuthClientService::RequstStateInfo failed, %d", rc);
        return rc;
    }
    SendUIMessage(TAC_UI_UPDATE_STATUS, buf.data(), len);
    return 0;
}

// Returns a string of its own size, so the limit of the pushed state does not apply here.
std::string CAuthClientService::QueryServerStatus(IAuthServer* ps) { return FullStateText(ps); }

int CAuthClientService::NotifyWorkMode(int workMode)
{
    neb::CJsonObject o;
    o.Add("workMode", workMode);
    // The result of the push is ignored: a desktop program that is not reachable must not make a
    // completed mode switch look failed.
    PushJson(TAC_UI_WORK_MODE, o.ToString());
    return 0;
}

// Passes on -1 or -2 from SwitchWorkMode, and then sends nothing to the desktop program. The final
// log line shows the mode asked for, which in isolation can differ from the one in force.
int CAuthClientService::SwitchAndNotifyWorkMode(int workMode, bool bForceSwitch)
{
    int ret = CAuthServiceState::Instance()->SwitchWorkMode(workMode, bForceSwitch);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "SwitchAndNotifyWorkMode SwitchWorkMode failed, nRet = %d", ret);
    } else {
        // The desktop program is told the mode in force, which isolation
        // keeps whatever was asked.
        ret = NotifyWorkMode(CAuthServiceState::Instance()->GetCurWorkMode());
    }
    TvnWriteLog(V4LOG_INFO, "SwitchAndNotifyWorkMode new mode =%d, nRet = %d", workMode, ret);
    return ret;
}

// The pushes of this class end here. Returns -1 when notices are switched off or no sender is set
// yet; the message is then dropped, not kept for later. Whether the sender delivered it is not
// reported.
int CAuthClientService::SendUIMessage(int cmd, const char* pBuf, int len)
{
    if (!m_bEnableUINotify) {
        TvnWriteLog(V4LOG_DEBUG, "UI Notify Module has disable");
        return -1;
    }
    NotificationSender send = m_sender.Get();
    if (!send) {
        TvnWriteLog(V4LOG_DEBUG, "UI notification dropped before start-up made the sender: cmd=%d", cmd);
        return -1;
    }
    send(cmd, pBuf, len);
    return 0;
}

void CAuthClientService::SetNotificationSender(NotificationSender sender) { m_sender.Set(std::move(sender)); }

// The length excludes the terminator, so a receiver must go by the length.
int CAuthClientService::PushJson(int code, const std::string& text)
{
    return SendUIMessage(code, text.c_str(), static_cast<int>(text.size()));
}

void CAuthClientService::DoActionAfterAuthed()
{
    // Comes before the checks below, so the upgrade address is permitted even when no main page is
    // to be opened.
    CNetController::UpgradeUrlPermited(CBaseConfigStorage::Instance()->GetUpgradeUrl().c_str());
    if (!CBaseConfigStorage::Instance()->IsShowMainPage()) {
        TvnWriteLog(V4LOG_INFO, "SvrMng: not show main page ");
        return;
    }
    // The text is copied into a string within this statement, because the returned settings copy
    // is gone after it.
    std::string url = CSSLConfigStorage::Instance()->SSLbaseInfoCopy().szAppUrl;
    if (url.empty()) {
        TvnWriteLog(V4LOG_INFO, "SvrMng: config appurl is null");
        return;
    }
    TvnWriteLog(V4LOG_INFO, "CAuthClientService OpenMainPage: %s", url.c_str());
    neb::CJsonObject o;
    o.Add("action", std::string("open_url"));
    o.Add("url", url);
    PushJson(TAC_SERV_UI_DO_ACTIONS, o.ToString());
}

// Runs when the service changes to logged out. Captured items are cleared only if the
// configuration asks for it, while the USB key is logged out each time. The work mode comes last,
// and its change sends a push of its own.
void CAuthClientService::DoActionAfterAllLogout()
{
    if (CBaseConfigStorage::Instance()->IsClearSpiRule()) CNetCatch::Instance()->ClearAllItem();
    CEngineTcUtility::Instance()->Logout();
    CSessionEvents::Instance()->Publish(SESSION_EVENT_ALL_LOGGED_OUT);
    LeaveStrengthenMode();
}

void CAuthClientService::LeaveStrengthenMode()
{
    // Only strengthen mode ends with the last session. Isolation and normal stay as they are, and
    // a demanded mode is then not cleared either.
    if (CAuthServiceState::Instance()->GetCurWorkMode() != QG_WM_STRENGTHEN) return;
    SwitchAndNotifyWorkMode(QG_WM_NORMAL, false);
    ClearDemandedWorkMode();
}

// Matters only for certificate logins, as the other types do not depend on the key. With a session
// open or being opened, the whole service is stopped and the user told why; otherwise just the key
// engine is logged out.
void CAuthClientService::DoActionAfterKeyRemoved()
{
    TvnWriteLog(V4LOG_DEBUG, "CAuthClientService::DoActionAfterKeyRemoved begin ");
    if (nAuthType != AUTH_CERTIFICATE) {
        TvnWriteLog(V4LOG_ERROR, "CAuthClientService::DoActionAfterKeyRemoved AuthType=%s",
                    StrAuthType(nAuthType).c_str());
        return;
    }
    if (m_bAuthed || IsServiceAuthing()) {
        Stop();
        NotifyStateChange(nullptr, AS_IDLE, "USBKEY被拔出,Quillgate退出登录");
    } else {
        CEngineTcUtility::Instance()->Logout();
    }
    TvnWriteLog(V4LOG_INFO, "CAuthClientService::DoActionAfterKeyRemoved end");
}

// Called only on a change, from RecountAndAct or setAuthed. On logout the idle state is pushed
// before the clean-up, so the desktop program shows it without waiting. That push has no gateway
// and so does not lead back into a recount.
void CAuthClientService::AuthStatusUpdated(bool bAuthed)
{
    if (bAuthed) {
        DoActionAfterAuthed();
        return;
    }
    NotifyStateChange(nullptr, AS_IDLE, nullptr);
    DoActionAfterAllLogout();
}

// Same rule as RecountAndAct, but with a value set by the caller instead of a recount.
void CAuthClientService::setAuthed(bool bAuthed)
{
    if (m_bAuthed.exchange(bAuthed) == bAuthed) return;
    AuthStatusUpdated(bAuthed);
}

// Looks the error up and ends the session as its row says. An error not in the table does nothing
// and also returns 0, so the result does not tell whether the session is ending.
int CAuthClientService::ErrHandle(IAuthServer* ps, int error)
{
    for (const ExitRow& row : kExitRows) {
        if (row.error != error) continue;
        TvnWriteLog(V4LOG_ERROR, row.logText, ps ? ps->server_name().c_str() : "");
        return ForceExit(ps, row.event, row.reason, row.retry);
    }
    return 0;
}

// Ends a session in the background and returns before the logout is done. For a failed heartbeat
// (retry true) the user sees no notice and the gateway is queued for re-login. For a kick by the
// administrator (retry false) the gateway gets the event, the user gets the reason and nothing is
// queued. A null gateway stops the whole service.
int CAuthClientService::ForceExit(IAuthServer* ps, int event, const char* pExitReason, bool bRetryAuth)
{
    const char* reason = pExitReason ? pExitReason : "";
    std::string name = ps ? ps->server_name() : std::string();
    TvnWriteLog(V4LOG_INFO, "%s ForceExit for %s", name.c_str(), reason);
    if (bRetryAuth) {
        TvnWriteLog(V4LOG_INFO, "%s ForceExit but not stoprelogin,event=%s", name.c_str(), StrAuthEvent(event).c_str());
    } else {
        if (ps != nullptr) ps->UpdateAuthEvent(event, reason);
        ShowMsgNotify(reason);
        TvnWriteLog(V4LOG_INFO, "%s ForceExit and stoprelogin,event=%s", name.c_str(), StrAuthEvent(event).c_str());
    }
    // Handed over to the thread, which frees it; it must not be touched here once the thread has
    // started.
    auto* info = new _ST_VPNServiceExitInfo();
    info->pAuthServer = CAuthServerRef(ps);
    snprintf(info->pExitReason, sizeof(info->pExitReason), "%s", reason);
    info->bEnableReAuth = bRetryAuth;
    std::thread(ThrdVPNServiceStop, info).detach();
    return 0;
}

void CAuthClientService::ShowMsgNotify(const char* szErrorInfo)
{
    neb::CJsonObject o;
    o.Add("message", std::string(szErrorInfo ? szErrorInfo : ""));
    PushJson(TAC_SERV_NOTIFY_MESSAGE, o.ToString());
}

void CAuthClientService::ShowMsgNotifyEx(IAuthServer* ps, const char* szErrorInfo)
{
    // Dropped while the gateway is logging in, so that steps of a running login do not raise
    // notices of their own.
    if (ps != nullptr && ps->IsAuthing()) return;
    std::string text = szErrorInfo ? szErrorInfo : "";
    if (ps != nullptr) text = ps->server_name() + ":" + text;
    ShowMsgNotify(text.c_str());
}

void CAuthClientService::ShowWarnMessage(const char* szErrorInfo)
{
    neb::CJsonObject o;
    o.Add("message", std::string(szErrorInfo ? szErrorInfo : ""));
    o.Add("type", static_cast<int32>(TAC_NOTIFY_WARNING));
    PushJson(TAC_SERV_NOTIFY_MESSAGE, o.ToString());
}

// Same JSON as a plain notice; only the push code asks for a message box instead.
void CAuthClientService::ShowMsgBox(const char* szErrorInfo)
{
    neb::CJsonObject o;
    o.Add("message", std::string(szErrorInfo ? szErrorInfo : ""));
    PushJson(TAC_SERV_NOTIFY_MESSAGE_BOX, o.ToString());
}

void CAuthClientService::PalletMenuMouthMoveMsg(const char* szErrorInfo)
{
    neb::CJsonObject o;
    o.Add("message", std::string(szErrorInfo ? szErrorInfo : ""));
    PushJson(TAC_SERV_MOUTHMOVE_MESSAGE, o.ToString());
}

void CAuthClientService::ShowGWMsgNotify(UserMessage& userMsg)
{
    neb::CJsonObject o;
    o.Add("date", std::string(userMsg.date));
    o.Add("title", std::string(userMsg.title));
    std::string content;
    // The content need not end in a terminator, so reading stops at contentLen or at the first
    // zero byte, whichever comes first. A null or empty content is sent as an empty "msg".
    if (userMsg.content != nullptr && userMsg.contentLen > 0) content.assign(userMsg.content, strnlen(userMsg.content, userMsg.contentLen));
    o.Add("msg", content);
    o.Add("msgId", std::string(userMsg.messageID));
    o.Add("msgBoxType", userMsg.msgBoxType);
    PushJson(TAC_SERV_GW_NOTIFY_MESSAGE, o.ToString());
}

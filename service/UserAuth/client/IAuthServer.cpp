/*
 * Runs the life of a gateway session: login, logout and re-authentication run DoLogin, DoLogout
 * and DoReAuth under myMutex, and UpdateAuthEvent turns their progress into states and
 * announcements. Cancelling works without that lock, by tickets from one process-wide counter: a
 * login whose ticket is lower than the session's cancel ticket is refused or ends as cancelled.
 * The error text, user texts and authentication method have their own lock, m_textLock, so reading
 * them does not wait for a running login. The object is reference counted and deletes itself at
 * the last release.
 */
#include "v4_error.h"
#include "IAuthServer.h"

#include <TvnLog.h>

#include <cstring>

#include "AuthClientService.h"
#include "LockGuard.h"

namespace {

// A null src gives an empty text. A longer text is cut but still terminated: with size 4, "abcdef"
// becomes "abc".
void CopyText(char* dst, size_t size, const char* src)
{
    if (src == nullptr) src = "";
    snprintf(dst, size, "%s", src);
}

// The first kUserTextMax bytes, as a 256-byte array kept them.
const size_t kUserTextMax = 255;

void KeepText(std::string& dst, const char* src)
{
    if (src == nullptr) src = "";
    dst.assign(src, strnlen(src, kUserTextMax));
}

}  // namespace

// Works on its own copy of info, owned by m_ownInfo, so the caller's record need not outlive the
// session. m_serverInfo only points at that copy and is null when info is null, which is why the
// methods below test it.
IAuthServer::IAuthServer(AuthServerInfo* info)
    : m_serverInfo(nullptr), m_ownInfo(info ? new AuthServerInfo(*info) : nullptr)
{
    m_serverInfo = m_ownInfo.get();
    memset(m_ErrorBuf, 0, sizeof(m_ErrorBuf));
}

// The method is let go here, while m_ownInfo and the other members still exist.
IAuthServer::~IAuthServer() { m_AuthMethod.reset(); }

void IAuthServer::Release()
{
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference. The caller must not touch the object afterwards.
    if (m_nRef.fetch_sub(1) == 1) delete this;
}

bool IAuthServer::GetVnicInfo(VNICINFO*) { return false; }
int IAuthServer::ChangePwd(stChangePwd&) { return 0; }
void IAuthServer::NotifyEvent(int, void*) {}
int IAuthServer::ScreenOffTimer(uint32_t, uint32_t) { return 0; }
int IAuthServer::ScreenOnTimer() { return 0; }
void IAuthServer::DoActionAfterAuthed() {}
CChannelBasePTR IAuthServer::GetAuthChannel() { return CChannelBasePTR(); }
int IAuthServer::SetSpecialConfInfo(const char*) { return 0; }
// These four answer with an error, where ChangePwd and the timers above answer 0, so a caller can
// tell that no code was handled.
int IAuthServer::SubmitMessageCode(const char*, int) { return V4_E_INNER_DATA_ERROR; }
int IAuthServer::AbandonMessageCode(int, const char*) { return V4_E_INNER_DATA_ERROR; }
int IAuthServer::RequestMessageCode(char*, int) { return V4_E_INNER_DATA_ERROR; }
int IAuthServer::RequestOauth2Code(const std::string&, std::string&) { return V4_E_INNER_DATA_ERROR; }

namespace {

// The first ticket handed out is 1, which leaves 0 free to mean that a method carries no ticket.
std::atomic<uint64_t> s_tickets{0};
// Set by CloseLogins and never cleared, so once logins are closed they stay closed for the life of
// the process.
std::atomic<bool> s_loginsClosed{false};

const char* const kCancelledByLogout = "认证取消：网关已注销";
const char* const kCancelledByStop = "认证取消：服务正在停止";

}  // namespace

uint64_t IAuthServer::TakeTicket() { return ++s_tickets; }
void IAuthServer::CloseLogins() { s_loginsClosed = true; }
bool IAuthServer::LoginsClosed() { return s_loginsClosed; }
const char* IAuthServer::CancelledText(bool byStop) { return byStop ? kCancelledByStop : kCancelledByLogout; }

// Cancels the logins that took their ticket before this call. If a login holds ticket 5 and this
// takes 6, then 5 < 6 cancels it, while a login that starts later gets 7 and goes on. myMutex is
// not taken, because a running login holds it until it ends.
void IAuthServer::CancelLogins()
{
    // The ticket must be stored before the state is tested. LoginClaimed does the reverse, setting
    // its state and then comparing tickets, so at least one side notices the other.
    m_nCancelTicket = TakeTicket();
    // A login past its check below is marked logging in by now.
    if (IsAuthing()) Cancel();
}

int IAuthServer::Login(IAuthMethodPTR& authMethod)
{
    // Keeps the object alive until the call returns, even if the last outside reference is
    // released meanwhile.
    CAuthServerRef hold(this);
    // Refused while a login runs: the session's state and texts are that
    // login's.
    if (!ClaimLogin()) {
        TvnWriteLog(V4LOG_INFO, "%s: a login runs already, another refused", tostring().c_str());
        return V4_E_LOGIN_BUSY;
    }
    return LoginClaimed(authMethod);
}

// The caller must have claimed the login with ClaimLogin; the claim is given back here on each way
// out, refusals included.
int IAuthServer::LoginClaimed(IAuthMethodPTR& authMethod)
{
    CAuthServerRef hold(this);
    // Declared after hold and before the lock guard, so on return the mutex is unlocked first,
    // then the claim is released, and the reference goes last.
    struct CRunning {
        IAuthServer* ps;
        ~CRunning() { ps->ReleaseLogin(); }
    } running{this};
    // Refused before the session's state changes: it belongs to the stop.
    if (s_loginsClosed) return V4_E_LOGIN_CANCELLED;
    // A ticket that came with the method dates from before this call, so a cancel made in between
    // still counts. Without one, a ticket is taken now, before the wait for the lock, so that a
    // cancel during the wait counts too.
    const uint64_t ticket = authMethod && authMethod->m_nTicket != 0 ? authMethod->m_nTicket : TakeTicket();
    V4Lock_Guard guard(myMutex);
    // A login that waited for the lock behind one that succeeded finds the
    // session logged in: refused, the session's state left as it is.
    if (IsAuthed()) {
        setErrorInfo((tostring() + " 已认证成功").c_str(), V4_E_QUILLGATE_HAS_LOGINED);
        return V4_E_QUILLGATE_HAS_LOGINED;
    }
    UpdateAuthEvent(AS_AUTHING, "开始登录");
    // Checked after the state is set: a cancel either comes before this
    // check or finds the login logging in.
    int ret = 0;
    if (ticket < m_nCancelTicket || s_loginsClosed) {
        TvnWriteLog(V4LOG_INFO, "%s: login cancelled before it began", tostring().c_str());
        ret = V4_E_LOGIN_CANCELLED;
    } else {
        ret = DoLogin(authMethod);
    }
    // A login that a logout or the stop cancelled ends as cancelled, by
    // what: not in the failure the cut exchange left (a send failure, a
    // time-out).
    const bool cancelled = ticket < m_nCancelTicket || s_loginsClosed;
    // A login that succeeded, still awaits a code or was already logged in keeps its result, even
    // if a cancel came meanwhile.
    if (cancelled && ret != 0 && ret != V4_E_WOULD_BOLCK && ret != V4_E_QUILLGATE_HAS_LOGINED) {
        if (ret != V4_E_LOGIN_CANCELLED)
            TvnWriteLog(V4LOG_INFO, "%s: login cancelled (it ended in %d)", tostring().c_str(), ret);
        ret = V4_E_LOGIN_CANCELLED;
        // When both a logout and the stop cancelled the login, the text names the stop.
        setErrorInfo(CancelledText(s_loginsClosed), ret);
    }
    if (ret == V4_E_WOULD_BOLCK) SetFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN);
    EndLogin(ret);
    return ret;
}

// Announces a failed login, with the session's error text or, if that is empty, the description of
// the code.
void IAuthServer::EndLogin(int ret)
{
    // Still running (a code is awaited), or refused because it is logged in.
    if (ret == 0 || ret == V4_E_WOULD_BOLCK || ret == V4_E_QUILLGATE_HAS_LOGINED) return;
    char text[sizeof(m_ErrorBuf)];
    // Works on a copy, so m_textLock is free again when the event handlers run and they may read
    // or set the error text.
    getErrorInfo(text, sizeof(text));
    UpdateAuthEvent(AS_AUTH_FAIL, text[0] ? text : v4_err_desp(ret).c_str());
}

// Waits for myMutex, so a login in progress ends first; CancelLogins is the way to cut it short.
// The session ends as AS_AUTO_REAUTH when a retry is to follow, which counts as authenticating,
// and otherwise as AS_LOGOUTED.
int IAuthServer::Logout(bool bRetryAuth)
{
    CAuthServerRef hold(this);
    V4Lock_Guard guard(myMutex);
    UpdateAuthEvent(AS_LOGOUTING, "注销登录");
    int ret = DoLogout(bRetryAuth);
    if (bRetryAuth) {
        UpdateAuthEvent(AS_AUTO_REAUTH, "正在尝试自动重连...");
    } else {
        UpdateAuthEvent(AS_LOGOUTED, "注销登录");
    }
    // Comes last, so the host route is still there while DoLogout runs.
    if (IsHostRouteAdded()) DeleteServerAddrHostRoute();
    return ret;
}

int IAuthServer::ReAuth()
{
    CAuthServerRef hold(this);
    // Tested before the lock is taken, so that after CloseLogins a call returns at once instead of
    // waiting.
    if (s_loginsClosed) return V4_E_LOGIN_CANCELLED;
    V4Lock_Guard guard(myMutex);
    return DoReAuth();
}

// Records the event, sets the matching status and then tells the handlers, which therefore see the
// new status. Repeating the current event does nothing, so it is announced once.
int IAuthServer::UpdateAuthEvent(int nAuthEvent, const char* pDesp)
{
    for (;;) {
        if (m_nAuthEvent.exchange(nAuthEvent) == nAuthEvent) return 0;
        switch (nAuthEvent) {
        case AS_LOGIN_SUCCESS: UpdateAuthStatus(E_SVR_AS_AUTHED); break;
        case AS_AUTHING:
        case AS_AUTO_REAUTH:
            m_AuthStatus = E_SVR_AS_AUTHING;
            m_bLogouting = false;
            break;
        case AS_AUTH_FAIL: m_AuthStatus = E_SVR_AS_UNAUTHED; break;
        // Only marks the logout as under way; the status changes when AS_LOGOUTED arrives.
        case AS_LOGOUTING: m_bLogouting = true; break;
        case AS_LOGOUTED:
            m_AuthStatus = E_SVR_AS_UNAUTHED;
            m_bLogouting = false;
            break;
        default: break;
        }
        HandleAuthEvent(nAuthEvent, pDesp);
        CAuthClientService::Instance()->NotifyStateChange(this, nAuthEvent, pDesp);
        // Every completed logout is followed by an idle announcement.
        if (m_nAuthEvent != AS_LOGOUTED) return 0;
        nAuthEvent = AS_IDLE;
    }
}

void IAuthServer::UpdateAuthStatus(int authStatus)
{
    // Only a change into the authenticated state stamps the time, so a repeated report does not
    // move it.
    if (m_AuthStatus.exchange(authStatus) == authStatus) return;
    if (authStatus == E_SVR_AS_AUTHED) m_LoginSuccessTime = time(nullptr);
}

int IAuthServer::GetProtocolType() const { return m_serverInfo ? m_serverInfo->nProtocol : 0; }

// The method's own type counts only while the session is authenticated; before and after that the
// type kept in the session is given.
int IAuthServer::GetAuthType()
{
    IAuthMethodPTR method = GetAuthMethod();
    if (m_AuthStatus == E_SVR_AS_AUTHED && method) return method->m_authType;
    return m_nAuthType;
}

std::string IAuthServer::server_name() const { return m_serverInfo ? m_serverInfo->server_name() : std::string(); }
std::string IAuthServer::server_id() const { return m_serverInfo ? m_serverInfo->vpn_id : std::string(); }
std::string IAuthServer::tostring() const { return m_serverInfo ? m_serverInfo->tostring() : std::string(); }

std::string IAuthServer::server_status() const
{
    switch (m_AuthStatus.load()) {
    case E_SVR_AS_AUTHED: return "Authed";
    case E_SVR_AS_AUTHING: return "Authing";
    case E_SVR_AS_UNAUTHED: return "Idle";
    default: return "UnknownStatus";
    }
}

// Passing true allows a choice, so this call can probe addresses and block for a while when none
// is current.
ServerAddrPTR IAuthServer::GetCurServer() { return m_serverInfo ? m_serverInfo->GetCurServer(true) : ServerAddrPTR(); }

void IAuthServer::ClearCurServer()
{
    if (m_serverInfo) m_serverInfo->ClearCurServer();
}

bool IAuthServer::IsHostRouteAdded() const
{
    return IsEnableFlag(AUTHSERVER_FLAG_HOST_ROUTE_ADDED) || (m_serverInfo && m_serverInfo->IsHostRouteAdded());
}

int IAuthServer::AddServerAddrHostRoute()
{
    // Without a server record no route can be added, so this succeeds only if the flag says that
    // one is already there.
    if (m_serverInfo == nullptr) return IsEnableFlag(AUTHSERVER_FLAG_HOST_ROUTE_ADDED) ? 0 : -1;
    if (IsHostRouteAdded()) return 0;
    // Mode 2 routes the current address, or all of them when none is chosen yet. One failed route
    // makes the whole call fail, and the session's flag stays unset.
    if (m_serverInfo->AddHostRoute(2) != 0) return -1;
    SetFlag(AUTHSERVER_FLAG_HOST_ROUTE_ADDED);
    return 0;
}

int IAuthServer::DeleteServerAddrHostRoute()
{
    if (m_serverInfo != nullptr && IsHostRouteAdded()) {
        m_serverInfo->DeleteHostRoute();
        UnSetFlag(AUTHSERVER_FLAG_HOST_ROUTE_ADDED);
    }
    return 0;
}

void IAuthServer::getErrorInfo(char* buf, size_t len) const
{
    if (buf == nullptr || len == 0) return;
    std::lock_guard<std::mutex> g(m_textLock);
    CopyText(buf, len, m_ErrorBuf);
}

void IAuthServer::setErrorInfo(const char* text, int code)
{
    // Text and code change under one lock, so two callers cannot leave the text of one with the
    // code of the other.
    std::lock_guard<std::mutex> g(m_textLock);
    CopyText(m_ErrorBuf, sizeof(m_ErrorBuf), text);
    m_ErrorNo = code;
}

std::string IAuthServer::getUserUUID() const
{
    std::lock_guard<std::mutex> g(m_textLock);
    return m_userUUID;
}

void IAuthServer::setUserUUID(const char* uuid)
{
    std::lock_guard<std::mutex> g(m_textLock);
    KeepText(m_userUUID, uuid);
}

std::string IAuthServer::getUserName() const
{
    std::lock_guard<std::mutex> g(m_textLock);
    return m_userName;
}

void IAuthServer::setUserName(const char* name)
{
    std::lock_guard<std::mutex> g(m_textLock);
    KeepText(m_userName, name);
}

IAuthMethodPTR IAuthServer::GetAuthMethod() const
{
    // The pointer is copied under the lock, and the copy keeps the method alive for the caller
    // even if ClearAuthMethod runs right after.
    std::lock_guard<std::mutex> g(m_textLock);
    return m_AuthMethod;
}

void IAuthServer::SetAuthMethod(const IAuthMethodPTR& method)
{
    std::lock_guard<std::mutex> g(m_textLock);
    m_AuthMethod = method;
}

void IAuthServer::ClearAuthMethod() { SetAuthMethod(IAuthMethodPTR()); }

void IAuthServer::TrafficStatisClear()
{
    nproxy_send = nproxy_recv = ntunnel_send = ntunnel_recv = 0;
}

// Amounts are sign-extended 16-bit counts, as the relays pass them.
void IAuthServer::UpdateTunnelTraffic(short send, short recv)
{
    // A negative count wraps round and lowers the total: -1 becomes 2^64 - 1, and adding that to
    // 10 gives 9.
    ntunnel_send += static_cast<uint64_t>(static_cast<int64_t>(send));
    ntunnel_recv += static_cast<uint64_t>(static_cast<int64_t>(recv));
}

void IAuthServer::UpdateProxyTraffic(short send, short recv)
{
    nproxy_send += static_cast<uint64_t>(static_cast<int64_t>(send));
    nproxy_recv += static_cast<uint64_t>(static_cast<int64_t>(recv));
}

void IAuthServer::GetTunnelTraffic(uint64_t& send, uint64_t& recv) const
{
    // The totals are read one after the other without a lock, so an update in between can show in
    // recv but not in send.
    send = ntunnel_send;
    recv = ntunnel_recv;
}

void IAuthServer::GetProxyTraffic(uint64_t& send, uint64_t& recv) const
{
    send = nproxy_send;
    recv = nproxy_recv;
}

#include "SSLAuthServer.h"

#include <TvnLog.h>
#include <sys/socket.h>

#include <cstring>

#include "AdAuthMethod.h"
#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "CertAuthMethod.h"
#include "ChannelBase.h"
#include "CommFactory.h"
#include "FingerPrintAuthMethod.h"
#include "LockGuard.h"
#include "AuthTerminalPolicy.h"
#include "MessageAuthMethod.h"
#include "PwdAuthMethod.h"
#include "SideRequests.h"
#include "SSLCTXMgr.h"
#include "SSLSessionMg.h"
#include "SessionMgr.h"
#include "TBindAuthMethod.h"
#include "TEnvCheckAuthMethod.h"
#include "v4_error.h"

namespace {

const char kLoginStars[] = "***********************************";

bool EndsSession(int code)
{
    return code == V4_E_GATEWAY_SESSION_TIMEOUT || code == V4_E_TUNNEL_VNIC_INIT_ERROR ||
           code == V4_E_GATEWAY_CROWDING_OUT || code == V4_E_GATEWAY_FORCE_OFFLINE ||
           code == V4_E_GATEWAY_CLIENT_NEED_UPDATE;
}

uint32_t FactorBit(int type) { return type >= 0 && type < 32 ? 1u << type : 0; }

IAuthMethodPTR MakeFactor(int type, const _st_UserCredential* cred)
{
    switch (type) {
    case 1: return std::make_shared<CCertAuthMethod>(cred);
    case 2: return std::make_shared<CPwdAuthMethod>(cred);
    case 3: return std::make_shared<CAdAuthMethod>(cred);
    case 4: return std::make_shared<CFingerPrintAuthMethod>(cred);
    case 17: return std::make_shared<CTBindAuthMethod>(cred);
    case 18: return std::make_shared<CTEnvCheckAuthMethod>(cred);
    default: return IAuthMethodPTR();
    }
}

}  // namespace

SSLAuthServer::SSLAuthServer(AuthServerInfo* info) : IAuthServer(info)
{
    memset(m_ErrorBuf, 0, sizeof(m_ErrorBuf));
    m_nAuthEvent = AS_IDLE;
}

void SSLAuthServer::SetError(const std::string& text) { setErrorInfo(text.c_str(), m_ErrorNo); }

CChannelBasePTR SSLAuthServer::GetAuthChannel()
{
    std::lock_guard<std::mutex> g(mChannelMutex);
    return m_pAuthChannel;
}

// Runs on another thread than the login, which may be blocked reading the
// channel: the receiving side is shut down under the login's feet (its read
// then fails; sending stays possible, so no write meets a broken pipe), while
// the socket itself is closed only by the login's own release.
int SSLAuthServer::CloseAuthChannel()
{
    std::lock_guard<std::mutex> g(mChannelMutex);
    // Its waits end too: a channel still in its handshake has no published
    // socket yet.
    if (m_pAuthChannel) m_pAuthChannel->AbortExchange();
    if (m_authFd >= 0) {
        shutdown(m_authFd, SHUT_RD);
    } else if (m_pAuthChannel) {
        m_bCancelRequested = true;
    }
    return 0;
}

int SSLAuthServer::FreeAuthChannel()
{
    CChannelBasePTR old;
    std::lock_guard<std::mutex> g(mChannelMutex);
    m_authFd = -1;
    old.swap(m_pAuthChannel);
    return 0;
}

std::string SSLAuthServer::GetLocalIP()
{
    std::lock_guard<std::mutex> g(mChannelMutex);
    return m_LocalIP;
}

int SSLAuthServer::StartGetPolicy()
{
    if (!m_pAuthPolicy) m_pAuthPolicy.reset(new CAuthTerminalPolicy(this));
    return m_pAuthPolicy->GetPolicy();
}

int SSLAuthServer::DoLogin(IAuthMethodPTR& authMethod)
{
    TvnWriteLog(V4LOG_INFO, "%s", kLoginStars);
    TvnWriteLog(V4LOG_INFO, "SSLAuthServer %s login begin!", server_name().c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kLoginStars);
    setErrorInfo("", 0);
    if (!authMethod) {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer::Login %s pMethod is null", server_name().c_str());
        return LoginFinished(V4_E_INNER_DATA_ERROR);
    }
    int ret = authMethod->VerifyCredential();
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s: VerifyCredential failed, err code %d ", "DoLogin", ret);
        setErrorInfo(authMethod->m_ErrorBuf, authMethod->m_ErrorNo);
        return LoginFinished(ret);
    }
    ClearCurServer();
    ServerAddrPTR addr = GetCurServer();
    if (!addr) {
        TvnWriteLog(V4LOG_ERROR, "Login to  server  %s failed! connect failed!", server_name().c_str());
        return LoginFinished(V4_E_CONNECT_GATEWAY_FAIL);
    }
    const std::string where = "[" + std::string(addr->szIp) + ":" + std::to_string(addr->nPort) + "]";
    if (IsAuthed()) {
        SetError(where + " 已认证成功");
        TvnWriteLog(V4LOG_ERROR, "DoLogin: %s has logined", where.c_str());
        return V4_E_QUILLGATE_HAS_LOGINED;
    }
    TvnWriteLog(V4LOG_INFO, "Login to  server  %s begin!", where.c_str());
    ret = SSLConnect(authMethod, addr, false);
    if (ret != 0) return LoginFinished(ret);
    char text[256] = {0};
    if (CAuthServiceState::Instance()->CheckState(text, sizeof(text))) {
        SetError(text);
        FreeAuthChannel();
        return LoginFinished(V4_E_SEND_TIMEOUT);
    }
    TvnWriteLog(V4LOG_DEBUG, "SSLAuthServer DoAuth SSLConnect nRet = %d", ret);
    return LoginFinished(SSLAuthProcess(authMethod));
}

int SSLAuthServer::SSLConnect(IAuthMethodPTR& method, const ServerAddrPTR& pServerInfo, bool bReUseFlag)
{
    if (!pServerInfo) return V4_E_INNER_DATA_ERROR;
    // The channel takes the TLS context of the session's type: a certificate
    // login must present the key's certificate.
    if (method) SetAuthType(method->m_authType);
    CChannelBasePTR ch(CCommFactory::Instance()->Create(this));
    {
        std::lock_guard<std::mutex> g(mChannelMutex);
        m_pAuthChannel = ch;
        m_authFd = -1;
        m_bCancelRequested = false;
    }
    if (!ch) return V4_E_INNER_DATA_ERROR;
    // The channel's exchange, begun by Init, bounds the whole login.
    int ret = ch->Init(pServerInfo->szIp, pServerInfo->nPort, 1, bReUseFlag);
    // No channel waits for the user: "would block" here can only be a wait
    // that ran out.
    if (ret == V4_E_WOULD_BOLCK) ret = V4_E_DOMAIN_NEGOTIATION_TIMEOUT;
    {
        // Cancelled while the channel was being opened: whatever that ended in.
        std::lock_guard<std::mutex> g(mChannelMutex);
        if (ret != 0 && m_bCancelRequested) ret = V4_E_SEND_TIMEOUT;
    }
    if (ret == 0) {
        std::string local = ch->GetLocalIp();
        std::lock_guard<std::mutex> g(mChannelMutex);
        m_LocalIP = local;
        if (!m_bCancelRequested) {
            m_authFd = ch->GetFd();
            return 0;
        }
        ret = V4_E_SEND_TIMEOUT;
    }
    FreeAuthChannel();
    if (ret == V4_E_SEND_TIMEOUT) {
        SetError("User has cancel authenticate");
    } else if (ret == V4_E_CONNECT_GATEWAY_FAIL) {
        SetError("连接认证服务器[" + std::string(pServerInfo->szIp) + ":" + std::to_string(pServerInfo->nPort) +
                 "]失败");
    } else {
        SetError(v4_err_desp(ret));
        TvnWriteLog(V4LOG_ERROR, "SSLConnect:SSL Connect failed, nRet:%d,errorinfo=%s", ret, v4_err_desp(ret).c_str());
    }
    return ret;
}

int SSLAuthServer::SSLAuthProcess(IAuthMethodPTR& pBaseMethod)
{
    if (CChannelBasePTR ch = GetAuthChannel()) ch->SetBlock(1);
    SetAuthMethod(pBaseMethod);
    m_factorsRun = 0;
    return RunFactors(pBaseMethod, pBaseMethod);
}

int SSLAuthServer::SubmitMessageCode(const char* code, int len)
{
    CAuthServerRef hold(this);
    V4Lock_Guard guard(myMutex);
    auto* sms = dynamic_cast<CMessageAuthMethod*>(m_pCurAuthMethod.get());
    IAuthMethodPTR base = GetAuthMethod();
    if (sms == nullptr || !base || !IsAuthing() || !IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN)) {
        TvnWriteLog(V4LOG_ERROR, "%s no login waits for an SMS code", server_name().c_str());
        return V4_E_INNER_DATA_ERROR;
    }
    // A code of a bad length leaves the login waiting for a proper one.
    if (sms->SetMessageCode(code, len) != 0) return V4_E_PARAMETER_INVALID;
    IAuthMethodPTR cur;
    cur.swap(m_pCurAuthMethod);
    m_pLoginReply.reset();
    // The rest of the login is one exchange of its own.
    if (CChannelBasePTR ch = GetAuthChannel()) ch->BeginExchange();
    int ret = LoginFinished(RunFactors(cur, base));
    EndLogin(ret);
    return ret;
}

int SSLAuthServer::RequestMessageCode(char* text, int len)
{
    CAuthServerRef hold(this);
    V4Lock_Guard guard(myMutex);
    auto* sms = dynamic_cast<CMessageAuthMethod*>(m_pCurAuthMethod.get());
    CChannelBasePTR ch = GetAuthChannel();
    if (sms == nullptr || !ch || !IsAuthing() || !IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN)) {
        TvnWriteLog(V4LOG_ERROR, "%s no login waits for an SMS code", server_name().c_str());
        if (text != nullptr && len > 0) snprintf(text, (size_t)len, "%s", "没有等待短信验证码的登录");
        return V4_E_INNER_DATA_ERROR;
    }
    // The request and its answer are one exchange; then the login waits
    // for the user again.
    ch->BeginExchange();
    int ret = sms->SendAuthRequest(ch.get());
    if (ret != 0) {
        ch->EndExchange();
        if (text != nullptr && len > 0) snprintf(text, (size_t)len, "%s", "服务器断开");
        return ret;
    }
    ret = sms->RecvIntervalTime(ch.get(), text, len);
    ch->EndExchange();
    return ret;
}

int SSLAuthServer::AbandonMessageCode(int code, const char* text)
{
    CAuthServerRef hold(this);
    V4Lock_Guard guard(myMutex);
    if (dynamic_cast<CMessageAuthMethod*>(m_pCurAuthMethod.get()) == nullptr || !IsAuthing() ||
        !IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN)) {
        TvnWriteLog(V4LOG_ERROR, "%s no login waits for an SMS code", server_name().c_str());
        return V4_E_INNER_DATA_ERROR;
    }
    m_pCurAuthMethod.reset();
    m_pLoginReply.reset();
    FreeAuthChannel();
    SetError(text != nullptr && text[0] != '\0' ? text : v4_err_desp(code));
    int ret = LoginFinished(code);
    EndLogin(ret);
    return ret;
}

// Runs cur and the further factors the gateway asks for on the open
// authentication channel; base is the login's first method.
int SSLAuthServer::RunFactors(IAuthMethodPTR cur, const IAuthMethodPTR& pBaseMethod)
{
    int ret = 0;
    for (;;) {
        m_factorsRun |= FactorBit(cur->m_authType);
        ret = cur->DoAuth(this);
        CChannelBasePTR ch = GetAuthChannel();
        if (ret != 0 && ch && ch->ExchangeTimedOut() && !ch->ExchangeAborted()) {
            // The gateway did not finish within the login's deadline (a
            // cancelled login keeps its own account).
            ret = V4_E_SSL_CONNECTION_TIMEOUT;
            setErrorInfo(v4_err_desp(ret).c_str(), ret);
            TvnWriteLog(V4LOG_ERROR, "login method %d: no answer within %d ms", cur->m_authType,
                        CChannelBase::ExchangeLimitMs());
            break;
        }
        if (ret != 0) {
            setErrorInfo(cur->m_ErrorBuf, cur->m_ErrorNo);
            TvnWriteLog(V4LOG_ERROR, "Authenticate DoAuth Failed! error %s, AuthType:%d", cur->m_ErrorBuf, cur->m_authType);
            break;
        }
        if (cur->m_authCompleteState != 1) break;
        const int next = cur->m_NextAuthType;
        // Each factor starts from its own copy of the credential of the one
        // before (no other copy is left to wipe).
        const _st_UserCredential* cred = &cur->m_Credinfo;
        if (m_factorsRun & FactorBit(next)) {
            TvnWriteLog(V4LOG_ERROR, "factor %d asked for again in one login", next);
            setErrorInfo("认证服务器出错", V4_E_INNER_DATA_ERROR);
            ret = V4_E_INNER_DATA_ERROR;
            break;
        }
        if (next == 16) {
            // The user's code may take long: no deadline while it is awaited.
            if (ch) ch->EndExchange();
            m_pLoginReply = pBaseMethod->m_pReply;
            if (m_pLoginReply) m_pLoginReply->ResponseToUI(V4_E_GATEWAY_NEED_MOBILE_MESSAGE_AUTH, "短信验证");
            m_pCurAuthMethod = std::make_shared<CMessageAuthMethod>(cred);
            return V4_E_WOULD_BOLCK;
        }
        IAuthMethodPTR made = MakeFactor(next, cred);
        if (!made) {
            // An unknown factor would only repeat the last exchange forever.
            TvnWriteLog(V4LOG_ERROR, "AuthFactory Make Auth Failed! AuthType %d", next);
            setErrorInfo("未知的从认证类型", V4_E_INNER_MAX);
            ret = V4_E_INNER_MAX;
            break;
        }
        cur = made;
    }
    if (CChannelBasePTR ch = GetAuthChannel()) ch->SetBlock(0);
    FreeAuthChannel();
    return ret;
}

int SSLAuthServer::LoginFinished(int nRet)
{
    if (nRet == V4_E_WOULD_BOLCK) return nRet;
    int ret = nRet;
    if (ret == 0) {
        char text[256] = {0};
        if (CAuthServiceState::Instance()->CheckState(text, sizeof(text))) {
            SetError(text);
            ret = V4_E_SERVICE_NOT_RUNNING;
        }
    }
    if (ret == 0) {
        int report = CReportTerminalInfo(this).DoRequest();
        if (EndsSession(report)) {
            CAuthClientService::Instance()->ErrHandle(this, report);
            // The session is being ended: the login must not go on to succeed.
            ret = report;
        }
    }
    if (ret == 0) {
        UpdateAuthEvent(AS_AUTH_SUCCESS, "认证成功");
        if (CAuthClientService::Instance()->IsEnableDownLoadPolicy()) {
            ret = StartGetPolicy();
        } else {
            UpdateAuthEvent(AS_LOGIN_SUCCESS, "认证成功");
        }
    }
    if (ret != 0) {
        if (ServerAddrPTR addr = GetCurServer()) {
            CSessionMgr::Instance()->DeleteSession(addr->szIp);
            CSSLSessionMg::Instance()->FreeSession(addr->szIp);
        }
        char current[256];
        getErrorInfo(current, sizeof(current));
        if (current[0] == '\0') SetError(v4_err_desp(ret));
        CSSLCTXMgr::Instance()->ClearSSLCTX();
        DeleteServerAddrHostRoute();
    }
    if (IsEnableFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN)) {
        // The gateway's state is final before the desktop program hears the
        // result (a status query right after the answer must not say
        // "logging in").
        EndLogin(ret);
        if (IAuthMethodPTR m = GetAuthMethod()) {
            if (m->m_pReply) {
                char current[256];
                getErrorInfo(current, sizeof(current));
                m->m_pReply->ResponseToUI(ret, current);
            }
            m->m_pReply.reset();
        }
        UnSetFlag(AUTHSERVER_FLAG_ENABLE_ASYN_LOGIN);
    }
    TvnWriteLog(V4LOG_INFO, "%s", kLoginStars);
    TvnWriteLog(V4LOG_INFO, "SSLAuthServer %s login end!", server_name().c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kLoginStars);
    return ret;
}

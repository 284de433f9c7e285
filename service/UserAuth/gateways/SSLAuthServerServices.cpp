// After-login actions and the services an authenticated SSL session offers:
// token, virtual address, gateway session id and password change.
#include <arpa/inet.h>

#include <CJsonObject.hpp>
#include <TvnLog.h>

#include <cstring>

#include "AuthClientService.h"
#include "AuthServiceState.h"
#include "BaseConfigStorage.h"
#include "ChannelBase.h"
#include "LocalProxyConfigStorage.h"
#include "LockGuard.h"
#include "NFEServiceMgr.h"
#include "Reverse/ReverseSvcMgr.h"
#include "NetController.h"
#include "AuthTerminalPolicy.h"
#include "SSLAuthServer.h"
#include "SessionMgr.h"
#include "TerminalCMD.h"
#include "VelMarCoreService.h"
#include "v4_error.h"
#include "TerminalCfgNodes.h"

// Runs under the session's lock, which must be recursive because RestoreSSLTunnel takes myMutex
// again on the same thread. That call only tears the old tunnel down and leaves the rebuild to a
// thread of its own, whereas a login success builds the tunnel right here, with the lock held.
int SSLAuthServer::HandleAuthEvent(int nAuthEvent, const char*)
{
    V4Lock_Guard guard(myMutex);
    if (nAuthEvent == AS_LOGIN_SUCCESS) DoActionAfterAuthed();
    if (nAuthEvent == AS_TUNNEL_ERROR) RestoreSSLTunnel();
    return 0;
}

// Starts what DoActionBeforeLogout later stops, so a service added here needs its counterpart
// there. StartSSLTunnel reports no result: the remaining steps run even when no tunnel could be
// made.
void SSLAuthServer::DoActionAfterAuthed()
{
    TvnWriteLog(V4LOG_DEBUG, "SSLAuthServer auth success!  DoActionAfterAuthed begin");
    CAuthClientService* svc = CAuthClientService::Instance();
    if (svc->IsEnableTNFE() && !CAuthServiceState::Instance()->IsWorkModeNetIsolation()) {
        int mode = CControlCfg::Instance()->nWorkMode;
        TvnWriteLog(V4LOG_INFO, "SSLAuthServer：begin change mode to %d", mode);
        svc->SwitchAndNotifyWorkMode(mode, false);
    }
    StartSSLTunnel();
    // Cleared before the heartbeat starts, so errors counted in an earlier session do not weigh on
    // this one.
    m_nHearBeatErrorCount = 0;
    if (m_pAuthPolicy) m_pAuthPolicy->StartHeartBeat();
    OpenMainPage();
    if (CLocalProxyConfigStorage::Instance()->IsOpenSystemProxy()) CVelMarCoreService::Instance()->StartSocksHttpListen();
    NFEServiceMgr::Instance()->AddNfeFilter(this);
    CNetController::AppProxyPermited(this);
    CReverseSvcMgr::Instance()->Start(this);
    TvnWriteLog(V4LOG_INFO, "SSLAuthServer auth success! DoActionAfterAuthed end!");
}

// Gives -1 when the page is switched off or empty, and 0 when it was sent or no policy object
// exists. DoActionAfterAuthed ignores the result.
int SSLAuthServer::OpenMainPage()
{
    if (!CBaseConfigStorage::Instance()->IsShowMainPage()) {
        TvnWriteLog(V4LOG_INFO, "OpenMainPage: not show main page ");
        return -1;
    }
    if (!m_pAuthPolicy) return 0;
    const char* page = m_pAuthPolicy->GetMainPage();
    if (page == nullptr || page[0] == '\0') {
        TvnWriteLog(V4LOG_INFO, "%s mainpage is empty!", server_name().c_str());
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "%s OpenMainPage: %s", server_name().c_str(), page);
    neb::CJsonObject o;
    o.Add("action", std::string("open_url"));
    o.Add("url", std::string(page));
    std::string text = o.ToString();
    CAuthClientService::Instance()->SendUIMessage(TAC_SERV_UI_DO_ACTIONS, text.c_str(), (int)text.size());
    return 0;
}

// The two expiry parameters are left untouched, so a caller must not read them after the call.
int SSLAuthServer::GetToken(char* token, int& tokenLen, char*, int&)
{
    if (!m_pAuthPolicy) return -1;
    return m_pAuthPolicy->GetToken(token, tokenLen);
}

// Needs an authenticated session, and success means that an address text was filled in.
// InitSSLTunnel gets here through TunVipInfoTreat with mChannelMutex held, so this method must not
// take that mutex: it is not recursive.
bool SSLAuthServer::GetVnicInfo(VNICINFO* vnic)
{
    if (!IsAuthed() || vnic == nullptr) return false;
    if (m_pAuthPolicy) m_pAuthPolicy->GetVnicInfo(vnic);
    if (vnic->Ip[0] == '\0') return false;
    // Callers asking for the text also refresh the session's binary copy, in network byte order.
    mVirIp = inet_addr(vnic->Ip);
    return true;
}

// The result is either empty (no current server or no stored session) or exactly 32 bytes long;
// callers must use its size, not treat it as a C string.
std::string SSLAuthServer::GetSession()
{
    ServerAddrPTR addr = GetCurServer();
    char id[64] = {0};
    if (!addr || CSessionMgr::Instance()->GetSession(addr->szIp, id, sizeof(id)) != 0) return std::string();
    // The id is 32 bytes that may hold zero bytes: it is not cut at the first one.
    return std::string(id, 32);
}

int SSLAuthServer::LogoutAfterPasswordChange()
{
    Logout(false);
    CAuthClientService::Instance()->ShowMsgNotifyEx(this, "修改账号密码成功!");
    return 0;
}

// The login types are numbered as in MakeFactor: 1 certificate, 2 password, 3 AD. Any other value,
// such as 4 for the fingerprint factor, ends in the default branch with V4_E_INNER_DATA_ERROR. A
// refused or failed change leaves the session logged in.
int SSLAuthServer::ChangePwd(stChangePwd& changePwd)
{
    CAuthClientService* svc = CAuthClientService::Instance();
    switch (changePwd.nLoginType) {
    case 2: {
        int ret = CTerminalCMD::Instance()->SendTerminalCMD(2, &changePwd);
        // The session ends only once the gateway has accepted the new password; the user then has
        // to log in again.
        if (ret == 0) return LogoutAfterPasswordChange();
        std::string text = CTerminalCMD::Instance()->GetErrorInfo();
        // A failure without a text of its own still gets one, as the same text is both stored as
        // the session's error and shown to the user.
        if (text.empty()) text = "修改密码失败";
        setErrorInfo(text.c_str(), ret);
        svc->ShowMsgNotifyEx(this, text.c_str());
        TvnWriteLog(V4LOG_ERROR, "Change password failed!");
        return ret;
    }
    case 1:
        // The certificate user's password lives with the key, not at the
        // gateway: nothing is sent, the session starts afresh.
        return LogoutAfterPasswordChange();
    case 3:
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer::ChangePwd:AdDomain Type is not allowed to change password!");
        svc->ShowMsgNotifyEx(this, "不支持修改AD用户密码");
        return V4_E_NOT_SUPPORT;
    default:
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer::ChangePwd:Login Type is invalid!Type is:%d", changePwd.nLoginType);
        svc->ShowMsgNotifyEx(this, "密码修改失败，无效的认证类型");
        return V4_E_INNER_DATA_ERROR;
    }
}

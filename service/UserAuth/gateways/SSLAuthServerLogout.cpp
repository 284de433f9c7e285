/*
 * Ends an authenticated session, and also logs it in again or cancels a login under way. A logout
 * first takes down what the session runs locally, then LogoutAuth tells the gateway and drops the
 * stored session and TLS state. Channel handles are taken out under mChannelMutex and closed under
 * the read lock, so a tunnel read in progress finishes first.
 */
#include <TvnLog.h>

#include <memory>

#include "ChannelBase.h"
#include "CommFactory.h"
#include "NFEServiceMgr.h"
#include "Reverse/ReverseSvcMgr.h"
#include "NetController.h"
#include "NetCfgPolicy.h"
#include "AuthTerminalPolicy.h"
#include "SideRequests.h"
#include "SSLAuthServer.h"
#include "SSLCTXMgr.h"
#include "SSLSessionMg.h"
#include "SessionMgr.h"
#include "TerminalCfgLists.h"
#include "TunnelMgr.h"
#include "v4_error.h"

namespace {
const char kLogoutStars[] = "***********************************";
}

SSLAuthServer::~SSLAuthServer()
{
    TvnWriteLog(V4LOG_INFO, "~SSLAuthServer Logout begin");
    // A watched tunnel socket would call back into a freed session.
    if (pTunnelEvent) DeleteSSLTunnel();
}

// The result is 0 even when LogoutAuth fails, since the local side is already down by then.
int SSLAuthServer::DoLogout(bool)
{
    TvnWriteLog(V4LOG_INFO, "%s", kLogoutStars);
    TvnWriteLog(V4LOG_INFO, "SSLAuthServer %s logout begin!", server_name().c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kLogoutStars);
    if (!IsAuthed()) {
        TvnWriteLog(V4LOG_INFO, "SSLAuthServer %s  has stoped !", server_name().c_str());
        return 0;
    }
    DoActionBeforeLogout();
    LogoutAuth();
    CDesktopList::Instance()->DeleteDesktopList(this);
    TvnWriteLog(V4LOG_INFO, "%s", kLogoutStars);
    TvnWriteLog(V4LOG_INFO, "SSLAuthServer %s logout end!", server_name().c_str());
    TvnWriteLog(V4LOG_INFO, "%s", kLogoutStars);
    return 0;
}

// The two locks are taken one after the other, never nested: a tunnel read holds m_tunReadLock
// while it takes mChannelMutex, so the opposite nesting could deadlock.
int SSLAuthServer::CloseTunChannelPtr()
{
    CChannelBasePTR old;
    {
        std::lock_guard<std::mutex> g(mChannelMutex);
        old.swap(m_pTunChannelPtr);
    }
    if (old) {
        std::lock_guard<std::mutex> reading(m_tunReadLock);
        old->Close();
    }
    return 0;
}

int SSLAuthServer::DoActionBeforeLogout()
{
    if (m_pAuthPolicy) m_pAuthPolicy->StopHeartBeat();
    // The read event goes first: no read may start on a closed channel.
    DeleteSSLTunnel();
    CNetCfgPolicy::Instance()->WithdrawRules(this);
    NFEServiceMgr::Instance()->DeleteFilter(this);
    {
        std::lock_guard<std::mutex> g(m_routeLock);
        if (!m_lstroute.empty()) TunnelMgr::Instance()->DeleteRouteList(m_lstroute, this);
        // AddTunnelRoute appends to this list and hands over all of it, so routes left here would
        // be added again at the next login.
        m_lstroute.clear();
    }
    CNetController::RemoveAppProxy(this);
    nproxy_send = nproxy_recv = ntunnel_send = ntunnel_recv = 0;
    CReverseSvcMgr::Instance()->Stop(this);
    return 0;
}

int SSLAuthServer::LogoutAuth()
{
    TvnWriteLog(V4LOG_INFO, "LogoutAuth send logout request to %s begin!", server_name().c_str());
    ServerAddrPTR addr = GetCurServer();
    if (!addr) return -3;
    // The request goes out while the session entries still exist; they are dropped whatever it
    // returns.
    int ret = CLogoutAuth::Instance()->LogoutAuth(this);
    CSessionMgr::Instance()->DeleteSession(addr->szIp);
    CSSLSessionMg::Instance()->FreeSession(addr->szIp);
    CSSLCTXMgr::Instance()->ClearSSLCTX();
    return ret;
}

// Runs the whole login again with the stored method. DoLogin itself turns down a null method and a
// session that is still authenticated.
int SSLAuthServer::DoReAuth()
{
    IAuthMethodPTR method = GetAuthMethod();
    int ret = DoLogin(method);
    if (ret == 0) {
        TvnWriteLog(V4LOG_INFO, "SSLAuthServer::ReAuth %s Success,Restore VPN service!", tostring().c_str());
    } else {
        TvnWriteLog(V4LOG_ERROR, "SSLAuthServer::ReAuth %s failed, nRet=%d!", tostring().c_str(), ret);
    }
    return ret;
}

int SSLAuthServer::Cancel()
{
    TvnWriteLog(V4LOG_INFO, "%s User cancel authenticate, curstatus = %s", server_name().c_str(),
                server_status().c_str());
    // Only a login in progress is cancelled. Nothing waits for it here: the login's own thread
    // sees its channel fail and releases it.
    if (IsAuthing()) {
        CloseAuthChannel();
        setErrorInfo("User has cancel authenticate", m_ErrorNo);
    }
    return 0;
}

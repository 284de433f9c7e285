/*
 * Holds the login client's process-wide objects, its start and stop, and its notices, which go to
 * the log. Start sets up the NAT layer first and then the core service, the latter only if the
 * event loop is enabled; Stop closes the core service's proxy listener.
 */
#include "AuthClientService.h"

#include "../Seams/tnfe.h"
#include "../VelMarCoreService.h"

#include <TvnLog.h>

CAuthClientService* CAuthClientService::Instance()
{
    // Created on first use, which C++ makes thread-safe, and not deleted, so it stays usable while
    // the process exits.
    static CAuthClientService* self = new CAuthClientService();
    return self;
}

int CAuthClientService::Start()
{
    TvnWriteLog(V4LOG_INFO, "************ AuthClientService start ***********");
    NC_NatInit(0);
    if (m_bEnableEventLoop) CVelMarCoreService::Instance()->Start();
    TvnWriteLog(V4LOG_INFO, "USBkeyCheckService thread not work!!!");
    return 0;
}

int CAuthClientService::Stop()
{
    CVelMarCoreService::Instance()->StopSocksHttpListen();
    return 0;
}

int CAuthClientService::AutoLogin(std::shared_ptr<_st_UserCredential>& credential)
{
    TvnWriteLog(V4LOG_ERROR, "AutoLogin Failed：%s", credential ? credential->szUid : "");
    return -1;
}

void CAuthClientService::NotifyStateChange(IAuthServer*, int event, const char* text)
{
    // A null text is logged as an empty one, since passing null to %s is undefined.
    TvnWriteLog(V4LOG_INFO, "state change %d: %s", event, text ? text : "");
}

int CAuthClientService::SendUIMessage(int, const char*, int)
{
    if (!m_bEnableUINotify) {
        TvnWriteLog(V4LOG_DEBUG, "UI Notify Module has disable");
        return -1;
    }
    return 0;
}

void ShowMsgNotify(const char* text) { TvnWriteLog(V4LOG_INFO, "notice: %s", text ? text : ""); }

CAuthServiceState* CAuthServiceState::Instance()
{
    static CAuthServiceState* self = new CAuthServiceState();
    return self;
}

void CDevCtl::CloseDevAccess() {}

CSessionTimeoutTrigger* CSessionTimeoutTrigger::Instance()
{
    static CSessionTimeoutTrigger* self = new CSessionTimeoutTrigger();
    return self;
}

/*
 * Moves the machine between work modes by calling the network controller in a fixed order, closing
 * first and permitting after. The methods that only forward a call return the controller's result;
 * CloseDevAccess and the two mode switches return 0 whatever their steps return.
 */
#include "DevCtl.h"

#include <TvnLog.h>

#include "AuthServiceState.h"
#include "ConfigFile.h"
#include "NetController.h"

int CDevCtl::gs_iDCDevCtlFlag = 0;

bool CDevCtl::CheckRunMode()
{
    CAuthServiceState* state = CAuthServiceState::Instance();
    return state->IsWorkModeNetIsolation() || state->IsWorkModeEnhance();
}

int CDevCtl::CloseDevAccess()
{
    TvnWriteLog(V4LOG_INFO, "CloseDevAccess begin");
    CNetController::CloseInternet();
    CNetController::PermiteConfigServers();
    CNetController::PermitLocalAddr();
    TvnWriteLog(V4LOG_INFO, "CloseDevAccess end");
    return 0;
}

int CDevCtl::OpenDevAccess() { return CNetController::OpenInternet(); }

int CDevCtl::CloseInternet() { return CNetController::CloseInternet(); }

int CDevCtl::OpenInternet() { return CNetController::OpenInternet(); }

int CDevCtl::PermitConfigServers() { return CNetController::PermiteConfigServers(); }

// Unlike isolation, this takes no digest and skips the PermiteConfigServers and PermitLocalAddr
// steps that CloseDevAccess adds.
int CDevCtl::SwitchToEnhanceMode()
{
    CNetController::CloseInternet();
    CNetController::PermitAllServers();
    CNetController::AppProxyPermited(nullptr);
    return 0;
}

int CDevCtl::SwitchToIsolateMode()
{
    // The digest is taken before any rule changes.
    CConfigFile::Instance()->InitSvrConfSM3();
    CloseDevAccess();
    CNetController::PermitAllServers();
    CNetController::AppProxyPermited(nullptr);
    return 0;
}

/*
 * Thin entry points over the single CNetCapRuleMgr; port 0 stands for the default 10800.
 */
#include "NetCapApi.h"
#include "NetCapRuleMgr.h"

#include <TvnLog.h>

namespace {
const int kDefaultCapturePort = 10800;
}

int NC_NatInit(int port)
{
    TvnWriteLog(V4LOG_INFO, "INFO:Linux Start Netcap.");
    if (port == 0) port = kDefaultCapturePort;
    return CNetCapRuleMgr::Instance()->StartCap(port);
}

int NC_NatClean(void)
{
    TvnWriteLog(V4LOG_INFO, "INFO:Linux Clean Netcap.");
    return CNetCapRuleMgr::Instance()->StopCap();
}

// Before NC_NatInit this only logs a warning and returns 0.
int NC_NatUpdatePolicy(void) { return CNetCapRuleMgr::Instance()->Svc(); }

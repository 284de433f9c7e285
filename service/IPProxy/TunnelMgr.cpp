#include "TunnelMgr.h"

#include <TvnLog.h>

TunnelMgr* TunnelMgr::Instance()
{
    static TunnelMgr* self = new TunnelMgr();
    return self;
}

int TunnelMgr::InitVNC(IAuthServer*, VirtualNetInterfaceCardInfo* vnic, bool)
{
    TvnWriteLog(V4LOG_INFO, "virtual interface %s gw %s kept for the tunnel, none opened in this build",
                vnic ? vnic->Ip : "", vnic ? vnic->Gateway : "");
    return 0;
}

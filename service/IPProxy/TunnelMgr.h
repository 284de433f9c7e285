// The virtual-interface tunnel manager (stand-in until tunnels are built:
// no virtual interface is opened).
#ifndef IPPROXY_TUNNELMGR_H
#define IPPROXY_TUNNELMGR_H

#include "VnicInfo.h"

class IAuthServer;

class TunnelMgr {
public:
    static TunnelMgr* Instance();
    int InitVNC(IAuthServer* server, VirtualNetInterfaceCardInfo* vnic, bool flag);
    void Stop() {}

private:
    TunnelMgr() = default;
};

#endif

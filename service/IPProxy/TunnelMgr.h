// The virtual-interface tunnel manager (stand-in until tunnels are built:
// no virtual interface is opened). It keeps the system default route, which
// host routes to the gateways go through.
#ifndef IPPROXY_TUNNELMGR_H
#define IPPROXY_TUNNELMGR_H

#include <atomic>
#include <mutex>

#include "RouteApi.h"
#include "VnicInfo.h"

class IAuthServer;

class TunnelMgr {
public:
    static TunnelMgr* Instance();
    int InitVNC(IAuthServer* server, VirtualNetInterfaceCardInfo* vnic, bool flag);
    void Stop() {}

    // The kept default route, read again when none is kept or its gateway is
    // "0.0.0.0"; null when the system has none.
    _st_NetcardAdapter* GetSysDefaultGateway();
    void CleanDefaultGatewayInfo();
    void SetVnicIpUpdateFlag(bool on) { m_bVnicIpUpdate = on; }
    bool VnicIpUpdateFlag() const { return m_bVnicIpUpdate; }
    // No virtual interface is opened in this build.
    int GetNetInterfaceIndex() { return 0; }

private:
    TunnelMgr() = default;
    std::mutex m_gwLock;
    _st_NetcardAdapter m_defaultGw = {};
    std::atomic<bool> m_bVnicIpUpdate{false};
};

#endif

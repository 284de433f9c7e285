// The virtual-interface tunnel manager (stand-in until tunnels are built: no
// virtual interface is opened and no thread runs). It keeps the system
// default route, which host routes to the gateways go through, and records
// what the gateway sessions hand it (interface records, routes, received
// packets) so that their callers can be checked.
#ifndef SEAMS_TUNNELMGR_H
#define SEAMS_TUNNELMGR_H

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "RouteApi.h"
#include "VnicInfo.h"
#include "qg_secbuf.h"

class IAuthServer;

// What the tunnel manager was given, in order.
struct TunnelMgrRecord {
    std::vector<VirtualNetInterfaceCardInfo> opened;  // OpenVnic records
    std::vector<_st_TvnRouteInfo> routesAdded;
    std::vector<_st_TvnRouteInfo> routesDeleted;
    std::vector<std::string> queued;   // packets by PushTunWriteQueue
    std::vector<std::string> written;  // packets by TunWriteDirect
};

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

    // 0, or the result set by SetOpenVnicResult.
    int OpenVnic(IAuthServer* server, VirtualNetInterfaceCardInfo* vnic);
    void AddRouteList(std::list<_st_TvnRouteInfo>& routes, IAuthServer* server);
    void DeleteRouteList(std::list<_st_TvnRouteInfo>& routes, IAuthServer* server);
    // A buffer of the packet pool; null (and -1) when the pool is switched off.
    int AcqurieTunWriteBuf(_QGSecBuf** out);
    void FreeTunWriteBuf(_QGSecBuf* buf);
    // Takes the buffer.
    void PushTunWriteQueue(_QGSecBuf* buf);
    // The caller keeps the buffer.
    void TunWriteDirect(_QGSecBuf* buf);

    std::atomic<bool> m_bResetTun{false};
    std::atomic<bool> bTunWriteThreadStatus{true};
    std::atomic<bool> bTunReadThreadStatus{true};
    std::atomic<bool> bIPPackageSendThreadStatus{true};

    // For the callers' tests.
    TunnelMgrRecord Recorded();
    void ClearRecord();
    void SetOpenVnicResult(int result) { m_openResult = result; }
    void SetBuffersAvailable(bool on) { m_buffers = on; }

private:
    TunnelMgr() = default;
    std::mutex m_gwLock;
    _st_NetcardAdapter m_defaultGw = {};
    std::atomic<bool> m_bVnicIpUpdate{false};
    std::mutex m_recordLock;
    TunnelMgrRecord m_record;
    std::atomic<int> m_openResult{0};
    std::atomic<bool> m_buffers{true};
};

// Bytes a packet buffer holds in front of the packet on this platform.
inline int TunPrefixLen() { return 0; }

#endif

// The virtual interface a mode-configuration gateway assigns, and the
// routes of an IPSec session.
#include <TvnLog.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <list>

#include "AuthClientService.h"
#include "IPSecAuthServer.h"
#include "IkeMgr.h"
#include "NetUtils.h"
#include "TunnelMgr.h"
#include "v4_error.h"

namespace {

// Copies at most 23 characters and the terminator, so dst must have room for 24 bytes.
void CopyText24(char* dst, const std::string& src) { snprintf(dst, 24, "%.23s", src.c_str()); }

_st_TvnRouteInfo DefaultRouteThroughVnic()
{
    // Address and mask of all zeros match every destination. Gateway and interface index are read
    // at the time of the call, so adding and deleting both use the values the interface has then.
    _st_TvnRouteInfo r;
    memset(&r, 0, sizeof(r));
    snprintf(r.szIP, sizeof(r.szIP), "0.0.0.0");
    snprintf(r.szMask, sizeof(r.szMask), "0.0.0.0");
    VNICINFO vnic = TunnelMgr::Instance()->GetVnicInfo();
    snprintf(r.szGw, sizeof(r.szGw), "%.23s", vnic.Gateway);
    r.ifindex = TunnelMgr::Instance()->GetVnicInterfaceIndex();
    return r;
}

}  // namespace

// How long the default route changes are given to settle; tests shorten it.
std::atomic<unsigned> g_nIkeDefaultRouteSettleMs{500};

int IkeMgr::OnVirtualIpAdded(dynamic_ipsec_vip_st* v)
{
    if (v == nullptr) return V4_E_PARAMETER_INVALID;
    // The reference is held to the end of the method, because ps is only a raw pointer taken from
    // it.
    CAuthServerRef hold = CAuthClientService::Instance()->GetAuthServerRefByAddr(v->remote_addr);
    auto* ps = dynamic_cast<IPSecAuthServer*>(hold.get());
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "OnVirtualIpAdded IkeMgr find ipsec auth server fail, svrip:%s", v->remote_addr);
        return -3;
    }
    VNICINFO vnic;
    CopyText24(vnic.Ip, v->vip);
    // Mask and gateway come from a fixed prefix length of 24; the message contributes only the
    // address and the DNS server.
    CopyText24(vnic.Mask, qgnet::Len2Mask(24));
    CopyText24(vnic.Gateway, qgnet::Ip2GwStr(v->vip, 24));
    CopyText24(vnic.DNS, v->dns);
    // Called before the substitution below, so the session is given the assigned address even when
    // the interface opens with another one.
    ps->SetVnicInfo(vnic);
    // The assigned address is the host's own local one here, and using it would put the same
    // address on two interfaces. The default virtual address and its gateway replace it; mask and
    // DNS server stay.
    if (strcasecmp(v->vip, v->local_addr) == 0) {
        const char* ip = TunnelMgr::Instance()->GetDefaultVirIp();
        CopyText24(vnic.Ip, ip);
        CopyText24(vnic.Gateway, qgnet::Ip2GwStr(ip, 24));
        TvnWriteLog(V4LOG_INFO, "OnVirtualIpAdded change vnicinfo, new ip=%s, gateway=%s", vnic.Ip, vnic.Gateway);
    }
    if (TunnelMgr::Instance()->OpenVnic(ps, &vnic) != 0) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr open vnic failed! vip %s  dns %s", v->vip, v->dns);
        return -2;
    }
    // A missing DNS server is only logged; the interface is open by now and the call still returns
    // 0.
    if (vnic.DNS[0] == '\0') {
        TvnWriteLog(V4LOG_ERROR, "OnVirtualIpAdded dns server is null");
    } else {
        TvnWriteLog(V4LOG_DEBUG, "OnVirtualIpAdded reset dns server to %s!", vnic.DNS);
        TunnelMgr::Instance()->UpdateVnicDns(vnic.DNS);
        TvnWriteLog(V4LOG_DEBUG, "OnVirtualIpAdded reset dns server end!");
    }
    return 0;
}

int IkeMgr::DoRouteList(IPSecAuthServer* ps, bool add)
{
    TvnWriteLog(V4LOG_INFO, "IkeMgr DoRouteList begin");
    if (ps == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr DoRouteList failed,invalid parameter");
        return -1;
    }
    TunnelMgr* tm = TunnelMgr::Instance();
    // Needs both the session's setting and a known system default gateway; if either is lacking,
    // the default route is left alone.
    bool gatewayMode = ps->IsEnableGatewayMode() && tm->GetSysDefaultGateway() != nullptr;
    if (add) {
        if (gatewayMode) {
            TvnWriteLog(V4LOG_INFO, "QuillGate Service enable gateway mode, add default gw to vnic");
            tm->DeleteSysDefaultGateway();
            // Converts milliseconds to microseconds: 500 becomes 500000, half a second during
            // which the calling thread is blocked.
            usleep(g_nIkeDefaultRouteSettleMs.load() * 1000);
            _st_TvnRouteInfo r = DefaultRouteThroughVnic();
            tm->ExecRouteAdd(r, true);
            CAuthClientService::Instance()->NotifyStateChange(nullptr, AS_ENABLE_GATEWAY_MODE, "开启网关模式");
        }
        // A host route is more specific than the default route, so it wins for the server's
        // address wherever the default route points.
        if (ps->IsEnableFlag(AUTHSERVER_FLAG_SET_HOST_ROUTE)) ps->AddServerAddrHostRoute();
        std::list<_st_TvnRouteInfo> routes;
        ps->GetRouteList(routes);
        if (!routes.empty()) tm->AddRouteList(routes, ps);
    } else {
        tm->DeleteRoute(ps);
        // Asks whether the route was really added, not whether the flag is set, since the flag
        // alone does not prove that.
        if (ps->IsHostRouteAdded()) ps->DeleteServerAddrHostRoute();
        if (gatewayMode) {
            // Reverses the takeover: the route through the virtual interface goes first, then the
            // wait, then the system's own route.
            _st_TvnRouteInfo r = DefaultRouteThroughVnic();
            tm->ExecRouteDelete(r);
            usleep(g_nIkeDefaultRouteSettleMs.load() * 1000);
            // The system's own default route, deleted when the tunnel took
            // over, is put back.
            tm->RestoreSysDefaultGateway();
        }
    }
    TvnWriteLog(V4LOG_INFO, "IkeMgr DoRouteList end");
    return 0;
}

// Routes of the gateway sessions on the interface, and the system default
// route kept and restored for gateway mode.
#include <TvnLog.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "TunnelMgr.h"

namespace {

// The first default route through a gateway in the main IPv4 table.
bool ReadDefaultRoute(_st_NetcardAdapter* out)
{
    FILE* f = fopen("/proc/net/route", "r");
    if (f == nullptr) return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
        char iface[64] = {0};
        unsigned int dest = 0, gw = 0, flags = 0, mask = 0;
        // The skipped fields are RefCnt, Use and Metric. The heading line of the table yields
        // fewer than five values and is passed over here.
        if (sscanf(line, "%63s %x %x %x %*x %*x %*x %x", iface, &dest, &gw, &flags, &mask) != 5) continue;
        if (dest != 0 || mask != 0 || (flags & RTF_UP) == 0 || (flags & RTF_GATEWAY) == 0) continue;
        memset(out, 0, sizeof(*out));
        // The kernel prints the address as one hex word in host byte order, so on a little-endian
        // machine the lowest byte is the first octet: 0101A8C0 becomes 192.168.1.1.
        snprintf(out->szGw, sizeof(out->szGw), "%u.%u.%u.%u", gw & 0xFF, (gw >> 8) & 0xFF, (gw >> 16) & 0xFF, gw >> 24);
        snprintf(out->szIP, sizeof(out->szIP), "0.0.0.0");
        snprintf(out->szMask, sizeof(out->szMask), "0.0.0.0");
        out->ifindex = if_nametoindex(iface);
        // An interface name that no longer resolves gives index 0, and the search goes on with the
        // next line. out may then hold a rejected entry when the result is false.
        found = out->ifindex != 0;
    }
    fclose(f);
    return found;
}

bool ValidAddress(const char* text)
{
    in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1;
}

// Routes from the gateway reach the kernel only as checked addresses.
bool ValidRoute(const _st_TvnRouteInfo& route, bool withGateway)
{
    return ValidAddress(route.szIP) && ValidAddress(route.szMask) && (!withGateway || ValidAddress(route.szGw));
}

_st_TvnRouteInfo DefaultRoute(const _st_NetcardAdapter& kept)
{
    _st_TvnRouteInfo r;
    memset(&r, 0, sizeof(r));
    snprintf(r.szIP, sizeof(r.szIP), "0.0.0.0");
    snprintf(r.szMask, sizeof(r.szMask), "0.0.0.0");
    size_t gwLen = 0;  // at most 22 characters, the rest stays zero
    while (gwLen < 22 && kept.szGw[gwLen] != '\0') ++gwLen;
    // memcpy brings no terminator; the zeroed bytes that follow end the string.
    memcpy(r.szGw, kept.szGw, gwLen);
    r.ifindex = kept.ifindex;
    return r;
}

}  // namespace

// Passes the route to the device and keeps a copy under ctx, so that one erase by ctx forgets them
// all. Without a device nothing is recorded. Null arguments are stored as empty text, and longer
// ones are cut to 23 characters.
void TunnelMgr::AddRoute(const char* dst, const char* gw, const char* mask, void* ctx)
{
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    if (!pTunDev) return;
    pTunDev->AddRoute(dst, gw, mask, ctx);
    _st_TvnRouteInfo r;
    memset(&r, 0, sizeof(r));
    snprintf(r.szIP, sizeof(r.szIP), "%.23s", dst != nullptr ? dst : "");
    snprintf(r.szMask, sizeof(r.szMask), "%.23s", mask != nullptr ? mask : "");
    snprintf(r.szGw, sizeof(r.szGw), "%.23s", gw != nullptr ? gw : "");
    m_routes[ctx].push_back(r);
}

int TunnelMgr::DeleteRoute(void* ctx)
{
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    // The record goes even when there is no device, in which case the result is 0.
    m_routes.erase(ctx);
    return pTunDev ? pTunDev->DeleteRoute(ctx) : 0;
}

void TunnelMgr::AddRouteList(std::list<_st_TvnRouteInfo>& routes, void* ctx)
{
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    if (!pTunDev) return;
    pTunDev->DeleteRouteList(routes, ctx);
    pTunDev->AddRouteList(routes, ctx);
    // Replaces whatever was recorded for ctx, including entries from AddRoute, which appends
    // instead.
    m_routes[ctx] = routes;
}

int TunnelMgr::DeleteRouteList(std::list<_st_TvnRouteInfo>& routes, void* ctx)
{
    std::lock_guard<std::recursive_mutex> lock(m_ReconectLock);
    m_routes.erase(ctx);
    return pTunDev ? pTunDev->DeleteRouteList(routes, ctx) : 0;
}

// Answers from netInterface once it holds a usable gateway and reads the kernel table only when it
// doesn't. A later change of the system route is therefore not seen until CleanDefaultGatewayInfo
// or RestoreSysDefaultGateway empties the copy.
NetcardAdapter* TunnelMgr::GetSysDefaultGateway()
{
    std::lock_guard<std::mutex> g(m_gwLock);
    if (netInterface.szGw[0] != '\0' && strcasecmp(netInterface.szGw, "0.0.0.0") != 0) return &netInterface;
    if (ReadDefaultRoute(&netInterface) && strcasecmp(netInterface.szGw, "0.0.0.0") != 0) {
        TvnWriteLog(V4LOG_INFO, "Get system default gw finished ,default gw %s if %d", netInterface.szGw,
                    netInterface.ifindex);
        return &netInterface;
    }
    // Wipes what a failed read may have left behind, so the other methods see an empty szGw and
    // treat it as no gateway kept.
    memset(&netInterface, 0, sizeof(netInterface));
    TvnWriteLog(V4LOG_ERROR, "GetSysDefaultGateway failed!");
    return nullptr;
}

// After this, RestoreSysDefaultGateway has nothing to put back until a gateway is read again, so
// it must not come between deleting the default route and restoring it.
void TunnelMgr::CleanDefaultGatewayInfo()
{
    std::lock_guard<std::mutex> g(m_gwLock);
    memset(&netInterface, 0, sizeof(netInterface));
}

unsigned int TunnelMgr::GetNetInterfaceIndex()
{
    std::lock_guard<std::mutex> g(m_gwLock);
    // 0 means that no interface is kept; this doesn't start a read of the kernel table.
    return netInterface.ifindex;
}

const char* TunnelMgr::GetLocalAddrMask(const char* strLocalAddr)
{
    std::lock_guard<std::mutex> g(m_gwLock);
    if (strLocalAddr != nullptr && strcasecmp(strLocalAddr, netInterface.szIP) == 0 && netInterface.szMask[0] != '\0') {
        return netInterface.szMask;
    }
    // A null address or a failed lookup gives an empty string, not null. Otherwise the result
    // points into netInterface and changes when that is refilled or cleared.
    if (strLocalAddr == nullptr || GetNetInterfaceByAddr(strLocalAddr, &netInterface) != 0) return "";
    return netInterface.szMask;
}

// Through rtnetlink, never a shell: the addresses come from the gateway.
int TunnelMgr::ExecRouteAdd(_st_TvnRouteInfo& route, bool)
{
    if (!ValidRoute(route, true)) {
        TvnWriteLog(V4LOG_ERROR, "route add refused: %.24s/%.24s via %.24s", route.szIP, route.szMask, route.szGw);
        return -1;
    }
    // Every nonzero result becomes -1, the same value a refused route gives.
    return ipapi::AddRoute(route) == 0 ? 0 : -1;
}

int TunnelMgr::ExecRouteDelete(_st_TvnRouteInfo& route)
{
    // The gateway isn't checked for a delete, so a route with an empty szGw still passes.
    if (!ValidRoute(route, false)) {
        TvnWriteLog(V4LOG_ERROR, "route del refused: %.24s/%.24s", route.szIP, route.szMask);
        return -1;
    }
    return ipapi::DeleteRoute(route) == 0 ? 0 : -1;
}

// Removes the default route but leaves netInterface filled, because RestoreSysDefaultGateway
// rebuilds the route from it. GetSysDefaultGateway has to have filled it first, or nothing is
// removed. The result is 0 on each path; a failed delete isn't reported to the caller.
int TunnelMgr::DeleteSysDefaultGateway()
{
    _st_TvnRouteInfo r;
    {
        std::lock_guard<std::mutex> g(m_gwLock);
        if (netInterface.szGw[0] == '\0') {
            TvnWriteLog(V4LOG_INFO, "ResumeDefaultRoute no any policy set!  return now!");
            return 0;
        }
        // Works on a copy, so m_gwLock isn't held during the kernel request.
        r = DefaultRoute(netInterface);
    }
    ExecRouteDelete(r);
    return 0;
}

int TunnelMgr::RestoreSysDefaultGateway()
{
    _st_TvnRouteInfo r;
    {
        std::lock_guard<std::mutex> g(m_gwLock);
        if (strlen(netInterface.szGw) < 6) {
            TvnWriteLog(V4LOG_INFO, "RestoreSysDefaultGateway no any policy set!  return now!");
            return 0;
        }
        r = DefaultRoute(netInterface);
        // Cleared under the same lock as the copy, so a second call finds nothing and the route is
        // put back once.
        memset(&netInterface, 0, sizeof(netInterface));
    }
    ExecRouteAdd(r, true);
    return 0;
}

unsigned int TunnelMgr::GetDefaultInterfaceMetric()
{
    NetcardAdapter* gw = GetSysDefaultGateway();
    if (gw == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "Get system min metric failed");
        // As unsigned this is the largest value; SetVnicInterfaceMetric casts it back to int, gets
        // -1 and rejects it.
        return static_cast<unsigned int>(-1);
    }
    int index = static_cast<int>(gw->ifindex);
    int metric = GetInterfaceMetric(index);
    TvnWriteLog(V4LOG_INFO, "Get system default inteface  metric=%d, ifdex=%d", metric, index);
    return static_cast<unsigned int>(metric);
}

bool TunnelMgr::GetNetcardAdapterByIp(const char* locIp, NetcardAdapter* netInfo)
{
    if (netInfo == nullptr) return false;
    // With a null locIp there is no lookup, and the check below judges what the caller already put
    // in netInfo. A failed lookup also goes on to that check, so netInfo should be initialised
    // before the call.
    if (locIp != nullptr && GetNetInterfaceByAddr(locIp, netInfo) != 0) {
        TvnWriteLog(V4LOG_ERROR, "GetSysDefaultGateway call fail, locIp:%s", locIp);
    }
    return netInfo->szGw[0] != '\0' && strcasecmp(netInfo->szGw, "0.0.0.0") != 0;
}

// Derives the virtual interface's metric from that of the default route's interface. Returns 0 on
// success, -1 for an invalid interface index, -2 when no default gateway or positive metric is
// found, and otherwise the code from SetInterfaceMetric.
int TunnelMgr::SetVnicInterfaceMetric()
{
    int index = static_cast<int>(GetVnicInterfaceIndex());
    // Stays -1 until a value is chosen, so the closing log line shows whether the failure came
    // before that.
    int metric = -1;
    int ret;
    if (index <= 0) {
        TvnWriteLog(V4LOG_ERROR, "Set Vnic Interface Metric:ifdex =%d invalid", index);
        ret = -1;
    } else if (GetSysDefaultGateway() == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "Get system min metric failed");
        TvnWriteLog(V4LOG_ERROR, "Set Vnic Interface Metric:metric =%d invalid", metric);
        ret = -2;
    } else {
        int defaultMetric = static_cast<int>(GetDefaultInterfaceMetric());
        if (defaultMetric <= 0) {
            TvnWriteLog(V4LOG_ERROR, "Set Vnic Interface Metric:metric =%d invalid", defaultMetric);
            ret = -2;
        } else {
            // Linux prefers the lower metric, so a default of 100 gives 98 and ranks the virtual
            // interface first. A default of 1 would give -1, so it takes 5 instead.
            metric = defaultMetric == 1 ? 5 : defaultMetric - 2;
            ret = SetInterfaceMetric(index, metric);
            if (ret == 0) {
                TvnWriteLog(V4LOG_INFO, "Set Vnic Interface Metric succeess, metric=%d, ifdex=%d", metric, index);
                return 0;
            }
            TvnWriteLog(V4LOG_ERROR, "Set Vnic Interface Metric:SetInterfaceMetric failed =%d", ret);
        }
    }
    TvnWriteLog(V4LOG_ERROR, "Set Vnic Interface Metric failed, metric=%d, ifdex=%d, nRet=%d", metric, index, ret);
    return ret;
}

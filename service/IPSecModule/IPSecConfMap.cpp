// The IPSec session's configuration per gateway address, the routes of its
// remote networks and its virtual-interface record.
#include <TvnLog.h>
#include <stdlib.h>
#include <string.h>

#include "IPSecAuthServer.h"
#include "IPSecRemoteNets.h"
#include "IpsecConfigStorage.h"
#include "LockGuard.h"
#include "NetUtils.h"
#include "TunnelMgr.h"
#include "v4_error.h"

namespace {

// The precision stops both the copy and the read at 23 characters, which with the terminator fills
// 24 bytes, so dst needs room for 24 and src may lack a terminator within its first 23.
void CopyVnicText(char* dst, const char* src) { snprintf(dst, 24, "%.23s", src); }

}  // namespace

// The caller gets shared ownership, so the record outlives a later erase or clear. The mutex
// covers the map lookup, not the record's fields. A null or unknown address gives an empty
// pointer.
IPSecConfInfoPtr IPSecAuthServer::GetIpSecConfByIP(const char* addr)
{
    if (addr == nullptr) return IPSecConfInfoPtr();
    V4Lock_Guard g(m_ConfMapmutx);
    auto it = m_IpsecConfMap.find(addr);
    return it != m_IpsecConfMap.end() ? it->second : IPSecConfInfoPtr();
}

void IPSecAuthServer::AddIpSecConf(const char* addr, const IPSecConfInfoPtr& conf)
{
    if (addr == nullptr) return;
    V4Lock_Guard g(m_ConfMapmutx);
    // emplace keeps an entry that is already there, so replacing a record takes a
    // DeleteIpsecConfByIP first.
    m_IpsecConfMap.emplace(addr, conf);
}

void IPSecAuthServer::DeleteIpsecConfByIP(const char* addr)
{
    if (addr == nullptr) return;
    V4Lock_Guard g(m_ConfMapmutx);
    m_IpsecConfMap.erase(addr);
}

// The list shares the records with the map, so a change made through it is seen by the other
// holders. Empty pointers are left out, and the result is 0 even for an empty list.
int IPSecAuthServer::GetIpSecConfList(std::list<IPSecConfInfoPtr>& out)
{
    out.clear();
    V4Lock_Guard g(m_ConfMapmutx);
    for (const auto& kv : m_IpsecConfMap)
        if (kv.second) out.push_back(kv.second);
    return 0;
}

void IPSecAuthServer::ClearIpsecConf()
{
    V4Lock_Guard g(m_ConfMapmutx);
    m_IpsecConfMap.clear();
}

IPSecConfInfoPtr IPSecAuthServer::GetIPSecConfInfo()
{
    ServerAddrPTR cur = GetCurServer();
    if (!cur) {
        TvnWriteLog(V4LOG_ERROR, "IPSecAuthServer::GetIPSecConfInfo pCurServerAddr is null");
        return IPSecConfInfoPtr();
    }
    IPSecConfInfoPtr conf = GetIpSecConfByIP(cur->GetIp());
    if (!conf) {
        TvnWriteLog(V4LOG_ERROR, "IPSecAuthServer::GetIPSecConfInfo GetIpSecConfByIP failed, svraddr=[%s:%d]",
                    cur->szIp, cur->nPort);
    }
    return conf;
}

// Without a current server or record the list comes back empty and the result is still 0, so
// callers have to look at the list itself.
int IPSecAuthServer::GetRouteList(std::list<_st_TvnRouteInfo>& routes)
{
    routes.clear();
    IPSecConfInfoPtr conf = GetIPSecConfInfo();
    if (!conf) return 0;
    // The loop runs on a copy, so IKE's threads can change the networks meanwhile.
    for (const auto& kv : ipsecnets::Copy(*conf)) {
        const std::string& net = kv.second.net;
        size_t slash = net.find('/');
        // Both a net text and a prefix mark are needed: "N/16" gives the address N and the mask
        // for length 16, while "N" or "/16" is skipped.
        if (slash == std::string::npos || slash == 0) continue;
        _st_TvnRouteInfo r;
        memset(&r, 0, sizeof(r));
        snprintf(r.szIP, sizeof(r.szIP), "%.22s", net.substr(0, slash).c_str());
        std::string mask = qgnet::Len2Mask((int)strtol(net.c_str() + slash + 1, nullptr, 10));
        snprintf(r.szMask, sizeof(r.szMask), "%.22s", mask.c_str());
        routes.push_back(r);
    }
    return 0;
}

int IPSecAuthServer::DeleteRoutes()
{
    std::list<_st_TvnRouteInfo> routes;
    // The routes are worked out again from the current server's record, so this has to run before
    // that record is removed; afterwards the list is empty.
    GetRouteList(routes);
    TvnWriteLog(V4LOG_INFO, "%s delete all routes", server_id().c_str());
    TunnelMgr::Instance()->DeleteRouteList(routes, this);
    return 0;
}

// Gives 1 both when a route is missing and when the session has no routes to compare, and 0 when
// the whole list is found.
int IPSecAuthServer::IsRouteItemsDestoryed()
{
    std::list<_st_TvnRouteInfo> routes;
    GetRouteList(routes);
    if (routes.empty()) {
        TvnWriteLog(V4LOG_ERROR, "%s restore vnic route fail, route list is emtpy", server_name().c_str());
        return 1;
    }
    if (!IsAllRouteItemsExist(routes)) {
        TvnWriteLog(V4LOG_INFO, "RestoreVnicRoute, find route item lose ,count:%d", (int)routes.size());
        return 1;
    }
    return 0;
}

bool IPSecAuthServer::GetVnicInfo(VNICINFO* vnic)
{
    if (vnic == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IPSecAuthServer::GetVnicInfo invalid para");
        return false;
    }
    std::shared_ptr<IPSecConfInfo> settings = CIpsecConfigStorage::Instance()->GetIPSecManualConf();
    // Manual settings win unless nModeConf is 1; with 1, or with no settings, the texts last
    // stored by SetVnicInfo are used.
    if (settings && settings->nModeConf != 1) {
        CopyVnicText(vnic->Ip, settings->szVirtualIp.c_str());
        CopyVnicText(vnic->Mask, settings->szVirtualMask.c_str());
        CopyVnicText(vnic->Gateway, settings->szVirtualGW.c_str());
        CopyVnicText(vnic->DNS, settings->szDns.c_str());
    } else {
        // SetVnicInfo writes the four texts under this mutex, so they are read as one set.
        V4Lock_Guard g(m_ConfMapmutx);
        CopyVnicText(vnic->Ip, m_vnic.Ip);
        CopyVnicText(vnic->Mask, m_vnic.Mask);
        CopyVnicText(vnic->Gateway, m_vnic.Gateway);
        CopyVnicText(vnic->DNS, m_vnic.DNS);
    }
    TvnWriteLog(V4LOG_DEBUG, "IPSecAuthServer GetVnic ip:%s, mask=%s, dns=%s", vnic->Ip, vnic->Mask, vnic->DNS);
    return true;
}

void IPSecAuthServer::SetVnicInfo(VNICINFO vnic)
{
    mVirIp = qgnet::ip2int(vnic.Ip);
    V4Lock_Guard g(m_ConfMapmutx);
    CopyVnicText(m_vnic.Ip, vnic.Ip);
    CopyVnicText(m_vnic.Mask, vnic.Mask);
    CopyVnicText(m_vnic.Gateway, vnic.Gateway);
    CopyVnicText(m_vnic.DNS, vnic.DNS);
}

int IPSecAuthServer::UpdateIPSecConfInfo()
{
    if (m_serverInfo == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IPSec UpdateIPSecConfInfo fail, svrInfo is null!");
        return V4_E_CONNECT_GATEWAY_FAIL;
    }
    std::shared_ptr<IPSecConfInfo> settings = CIpsecConfigStorage::Instance()->GetIPSecManualConf();
    for (const ServerAddrPTR& sa : m_serverInfo->listServerAddr_Intranet) {
        // An address that already has a record keeps it untouched, including remote networks added
        // since.
        if (!sa || GetIpSecConfByIP(sa->szIp)) continue;
        std::string addr = sa->szIp;
        IPSecConfInfoPtr rec;
        // Manual values are taken over for nModeConf 0; otherwise the record starts with open
        // placeholders.
        if (!settings || settings->nModeConf != 0) {
            rec = std::make_shared<IPSecConfInfo>();
            rec->nModeConf = 1;
            rec->szVirtualIp = "0.0.0.0";
            rec->szVirtualNet = "0.0.0.0/0";
            rec->szVirtualGW = qgnet::GetSubnetStr(rec->szVirtualIp, 24);
            rec->stRemoteNet.net = rec->szVirtualNet;
        } else {
            // A copy: the settings' own record serves every session and address.
            rec = std::make_shared<IPSecConfInfo>(*settings);
        }
        rec->svrid = server_id();
        rec->szRemoteIp = addr;
        rec->stRemoteNet.name = "[[" + addr + "||" + rec->szVirtualNet + "]]";
        // Filed last, so a lookup cannot meet a half-filled record.
        AddIpSecConf(addr.c_str(), rec);
    }
    return 0;
}

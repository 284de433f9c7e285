/*
 * Caches the system default route and records what the gateway sessions hand over. m_gwLock guards
 * the route and m_recordLock the record, and no method takes both. A buffer from
 * AcqurieTunWriteBuf goes back to the pool through PushTunWriteQueue or FreeTunWriteBuf; after
 * TunWriteDirect the caller still has to free it.
 */
#include "TunnelMgr.h"

#include <TvnLog.h>
#include <net/if.h>
#include <net/route.h>

#include <cstdio>
#include <cstring>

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
        // The starred fields are not counted, so a full line yields 5. The heading line stops at
        // its first non-hex letters and is skipped.
        if (sscanf(line, "%63s %x %x %x %*x %*x %*x %x", iface, &dest, &gw, &flags, &mask) != 5) continue;
        if (dest != 0 || mask != 0 || (flags & RTF_UP) == 0 || (flags & RTF_GATEWAY) == 0) continue;
        memset(out, 0, sizeof(*out));
        // The file shows the address as a host-order number of network-order bytes, so on a
        // little-endian machine the low byte is the first octet: 0101A8C0 becomes 192.168.1.1.
        snprintf(out->szGw, sizeof(out->szGw), "%u.%u.%u.%u", gw & 0xFF, (gw >> 8) & 0xFF, (gw >> 16) & 0xFF, gw >> 24);
        out->ifindex = if_nametoindex(iface);
        // Index 0 means the interface name no longer resolves, and the search goes on with the
        // next line.
        found = out->ifindex != 0;
    }
    fclose(f);
    return found;
}

}  // namespace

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

_st_NetcardAdapter* TunnelMgr::GetSysDefaultGateway()
{
    std::lock_guard<std::mutex> g(m_gwLock);
    if (m_defaultGw.szGw[0] == '\0' || strcmp(m_defaultGw.szGw, "0.0.0.0") == 0) {
        if (!ReadDefaultRoute(&m_defaultGw)) {
            // ReadDefaultRoute may have filled in a gateway before its interface lookup failed, so
            // the cache is emptied to force a new read next time.
            memset(&m_defaultGw, 0, sizeof(m_defaultGw));
            TvnWriteLog(V4LOG_ERROR, "GetSysDefaultGateway failed!");
            return nullptr;
        }
    }
    // This points at the cache itself, not a copy: CleanDefaultGatewayInfo zeroes the same memory.
    return &m_defaultGw;
}

void TunnelMgr::CleanDefaultGatewayInfo()
{
    std::lock_guard<std::mutex> g(m_gwLock);
    memset(&m_defaultGw, 0, sizeof(m_defaultGw));
}

int TunnelMgr::OpenVnic(IAuthServer*, VirtualNetInterfaceCardInfo* vnic)
{
    if (vnic == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_recordLock);
    // Recorded even when the result set for the call is an error.
    m_record.opened.push_back(*vnic);
    return m_openResult;
}

void TunnelMgr::AddRouteList(std::list<_st_TvnRouteInfo>& routes, IAuthServer*)
{
    std::lock_guard<std::mutex> g(m_recordLock);
    m_record.routesAdded.insert(m_record.routesAdded.end(), routes.begin(), routes.end());
}

void TunnelMgr::DeleteRouteList(std::list<_st_TvnRouteInfo>& routes, IAuthServer*)
{
    std::lock_guard<std::mutex> g(m_recordLock);
    m_record.routesDeleted.insert(m_record.routesDeleted.end(), routes.begin(), routes.end());
}

int TunnelMgr::AcqurieTunWriteBuf(_QGSecBuf** out)
{
    *out = nullptr;
    if (!m_buffers) return -1;
    return QGSecBufPool::Inst()->AcqurieBuf(out);
}

void TunnelMgr::FreeTunWriteBuf(_QGSecBuf* buf)
{
    if (buf) QGSecBufPool::Inst()->ReleaseBuf(buf);
}

void TunnelMgr::PushTunWriteQueue(_QGSecBuf* buf)
{
    if (!buf) return;
    {
        std::lock_guard<std::mutex> g(m_recordLock);
        // Building from pointer and length keeps zero bytes inside the packet. The copy must be
        // finished before the buffer returns to the pool.
        m_record.queued.emplace_back(buf->Data() + TunPrefixLen(), buf->len - TunPrefixLen());
    }
    FreeTunWriteBuf(buf);
}

void TunnelMgr::TunWriteDirect(_QGSecBuf* buf)
{
    if (!buf) return;
    std::lock_guard<std::mutex> g(m_recordLock);
    m_record.written.emplace_back(buf->Data() + TunPrefixLen(), buf->len - TunPrefixLen());
}

TunnelMgrRecord TunnelMgr::Recorded()
{
    std::lock_guard<std::mutex> g(m_recordLock);
    return m_record;
}

void TunnelMgr::ClearRecord()
{
    std::lock_guard<std::mutex> g(m_recordLock);
    m_record = TunnelMgrRecord();
}

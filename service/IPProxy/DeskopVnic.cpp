/*
 * Drives the tunnel's virtual network device through the function table that VnicLib returns:
 * set-up, packet reads and writes, and routes. Init creates the handle, sets its options and opens
 * it; the other calls use that handle until Close. They share m_lock: Init and Close take it
 * exclusively, the rest take it shared, so packets flow in parallel while the handle cannot be
 * freed under a running call. Close therefore waits until such calls have returned.
 */
#include "DeskopVnic.h"

#include <TvnLog.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "TunnelMgr.h"
#include "v4_error.h"
#include "v4_util.h"

namespace {

// Passed as text with every route added below.
const char kRouteMetric[] = "2";
const char kOpenFailedNotice[] =
    "虚拟网卡初始化失败，无法访问隧道业务，请检查是否已经成功安装虚拟网卡驱动！";

// Cuts from to fit, always terminates it and leaves the rest of the field zero; from must not be
// null.
void Copy(char* to, size_t size, const char* from)
{
    memset(to, 0, size);
    snprintf(to, size, "%s", from);
}

}  // namespace

// The caller must hold m_lock exclusively. The handle is set to null at the end, so a second call
// does nothing and Opened reports false.
void CDeskopVnic::CloseLocked()
{
    if (m_TunDeviceHandle == nullptr) return;
    VnicLib().Close(m_TunDeviceHandle);
    VnicLib().Final(m_TunDeviceHandle);
    m_TunDeviceHandle = nullptr;
}

int CDeskopVnic::Init(VNICINFO* pInfo)
{
    std::unique_lock<std::shared_timed_mutex> g(m_lock);
    // Invalid settings also close a device that is already running, unlike the repeated Init
    // below.
    if (pInfo == nullptr || pInfo->Ip[0] == '\0') {
        TvnWriteLog(V4LOG_ERROR, "CDeskopVnic::Init vnicinfo is invalid!");
        TvnWriteLog(V4LOG_ERROR, "SSLTunnel init vnc\tFail, Ret:%d", -1);
        CloseLocked();
        return -1;
    }
    // A repeated Init keeps the running device and ignores the new settings; a changed address
    // takes effect only after Close.
    if (m_TunDeviceHandle != nullptr) {
        TvnWriteLog(V4LOG_INFO, "CDeskopVnic::Init: vnic already inited");
        return 0;
    }
    _VNIC vnic;
    memset(&vnic, 0, sizeof(vnic));
    Copy(vnic.pszType, sizeof(vnic.pszType), "tun");
    vnic.nTopology = 3;
    Copy(vnic.pszIfconfigLocal, sizeof(vnic.pszIfconfigLocal), pInfo->Ip);
    Copy(vnic.pszIfconfigRemoteMask, sizeof(vnic.pszIfconfigRemoteMask), pInfo->Mask);
    Copy(vnic.pszDefaultGateway, sizeof(vnic.pszDefaultGateway), pInfo->Gateway);
    TvnWriteLog(V4LOG_INFO, "SSLTunnel  set VNC addr\t%s\tgw: %s  dns %s  mtu %d", pInfo->Ip, pInfo->Gateway,
                pInfo->DNS, pInfo->nMTU);
    // A failed library Init may have set the handle already, so CloseLocked runs on this path as
    // well.
    if (VnicLib().Init(&m_TunDeviceHandle, vnic) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CDeskopVnic::Init init vnic failed!");
        TvnWriteLog(V4LOG_ERROR, "SSLTunnel init vnc\tFail, Ret:%d", -3);
        CloseLocked();
        return -3;
    }
    char text[256];
    if (pInfo->DNS[0] != '\0') {
        memset(text, 0, sizeof(text));
        // The precision limits the read to the DNS field itself, even if it is filled without a
        // terminator.
        snprintf(text, sizeof(text), "dhcp-option\tDNS %.*s", static_cast<int>(sizeof(pInfo->DNS)), pInfo->DNS);
        VnicLib().SetOption(m_TunDeviceHandle, text);
    }
    // An MTU of 0 means that none was given, and the option is left unset. DNS and MTU must both
    // be set before Open.
    if (pInfo->nMTU != 0) {
        // A larger MTU would make the system hand over packets the tunnel
        // cannot carry; it cuts them to this size instead.
        int mtu = pInfo->nMTU;
        if (mtu > kMaxPacket) {
            TvnWriteLog(V4LOG_WARN, "CDeskopVnic::Init: gateway MTU %d over the %d bytes the tunnel carries, %d used",
                        mtu, kMaxPacket, kMaxPacket);
            mtu = kMaxPacket;
        }
        memset(text, 0, sizeof(text));
        snprintf(text, sizeof(text), "tun-mtu %d", mtu);
        VnicLib().SetOption(m_TunDeviceHandle, text);
    }
    int r = VnicLib().Open(m_TunDeviceHandle);
    if (r == 0) return 0;
    TvnWriteLog(V4LOG_ERROR, "SSLTunnel VNIC Open Failed!, %d", r);
    // Only -1 counts as a failed open. Any other non-zero result is logged, and the device stays
    // in use with 0 returned.
    if (r != -1) return 0;
    TvnWriteLog(V4LOG_ERROR, "SSLTunnel init vnc\tFail, Ret:%d", -4);
    // The user notice can be switched off in the configuration; the clean-up and the -4 result do
    // not depend on it.
    if (!CBaseConfigStorage::Instance()->IsDisableWarnHint()) {
        CAuthClientService::Instance()->ShowMsgNotify(kOpenFailedNotice);
    }
    CloseLocked();
    return -4;
}

bool CDeskopVnic::Opened()
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    return m_TunDeviceHandle != nullptr;
}

int CDeskopVnic::Close()
{
    std::unique_lock<std::shared_timed_mutex> g(m_lock);
    CloseLocked();
    return 0;
}

int CDeskopVnic::Read(char* out, size_t maxLen)
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    // Two results come back: r tells failure or an oversized packet, count the number of bytes
    // read. On success count is returned, not r.
    int count = -1;
    int r = VnicLib().Read(m_TunDeviceHandle, out, maxLen, &count);
    int result;
    if (r > kMaxPacket) {
        TvnWriteLog(V4LOG_ERROR, "lib_vnic_read fail, nRet:%d, count[%d] > %d", r, r, kMaxPacket);
        result = kPacketTooLarge;
    } else if (r < 0) {
        result = r;
    } else {
        return count;
    }
    // EAGAIN only means that no packet is waiting on a non-blocking device, so it is not logged;
    // the negative result is returned all the same.
    if (errno != EAGAIN) TvnWriteLog(V4LOG_ERROR, "lib_vnic_read read fail, nRet:%d", result);
    return result;
}

int CDeskopVnic::HeldPackets()
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    // Held is an optional entry of the library; without it, or without a device, the answer is 0.
    return m_TunDeviceHandle != nullptr && VnicLib().Held != nullptr ? VnicLib().Held(m_TunDeviceHandle) : 0;
}

int CDeskopVnic::Write(const char* in, size_t inlen)
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    int r = VnicLib().Write(m_TunDeviceHandle, in, inlen);
    if (r >= 0) return r;
    TvnWriteLog(V4LOG_ERROR, "lib_vnic_write: End Write Tun Device!");
    // The tunnel error is returned only while a device exists; a write after Close gives plain -1,
    // so callers can tell a broken device from a closed one.
    return m_TunDeviceHandle != nullptr ? V4_E_TUNNEL_VNIC_RW_ERROR : -1;
}

bool CDeskopVnic::TakesGso()
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    const VnicLibrary& lib = VnicLib();
    // Both optional entries must be present and the device must answer exactly 1. Ask this before
    // using WriteGso.
    return m_TunDeviceHandle != nullptr && lib.TakesGso != nullptr && lib.WriteGso != nullptr &&
           lib.TakesGso(m_TunDeviceHandle) == 1;
}

int CDeskopVnic::WriteGso(const _VNIC_GSO& hdr, const struct iovec* parts, int count)
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    const VnicLibrary& lib = VnicLib();
    int r = lib.WriteGso != nullptr ? lib.WriteGso(m_TunDeviceHandle, &hdr, parts, count) : -1;
    if (r >= 0) return r;
    // A frame the kernel refused is lost as one packet would be; the device stays.
    if (errno == EINVAL) {
        TvnWriteLog(V4LOG_ERROR, "lib_vnic_write_gso: frame of %d parts refused", count);
        return -1;
    }
    TvnWriteLog(V4LOG_ERROR, "lib_vnic_write_gso: End Write Tun Device!");
    return m_TunDeviceHandle != nullptr ? V4_E_TUNNEL_VNIC_RW_ERROR : -1;
}

int CDeskopVnic::GetTunFd()
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    // 0 stands for no device here, and SetBlockFlag treats it the same way.
    return m_TunDeviceHandle != nullptr ? VnicLib().Fd(m_TunDeviceHandle) : 0;
}

int CDeskopVnic::SetBlockFlag(bool b)
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    int fd = VnicLib().Fd(m_TunDeviceHandle);
    if (fd == 0) return 0;
    if (b) {
        v4_fd_block(fd);
    } else {
        v4_fd_non_block(fd);
    }
    return 0;
}

void CDeskopVnic::AddRoute(const char* dst, const char* gw, const char* mask, void* ctx)
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    // The route is handed over first and DoRoute follows; ctx is passed through unchanged, as it
    // is in DeleteRoute.
    VnicLib().AddRouteList(m_TunDeviceHandle, dst, gw, mask, kRouteMetric, ctx);
    VnicLib().DoRoute(m_TunDeviceHandle);
    TvnWriteLog(V4LOG_INFO, "DesktopVnic: route add %s mask %s %s", dst, mask, gw);
}

int CDeskopVnic::DeleteRoute(void* ctx)
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    // Nothing to delete once the device is closed; this counts as success.
    if (m_TunDeviceHandle == nullptr) {
        TvnWriteLog(V4LOG_INFO, "DesktopVnic: delete route failed,vnic has closed");
        return 0;
    }
    return VnicLib().DeleteRoutes(m_TunDeviceHandle, ctx);
}

void CDeskopVnic::AddRouteList(std::list<_st_TvnRouteInfo>& list, void* ctx)
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    if (m_TunDeviceHandle == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "DesktopVnic add route failed ,vnic has not opened");
        return;
    }
    // A local copy: gw points into it and must stay valid for the whole loop.
    const VNICINFO info = TunnelMgr::Instance()->GetVnicInfo();
    const char* gw = info.Gateway;
    for (_st_TvnRouteInfo& r : list) {
        if (r.szIP[0] == '\0') {
            TvnWriteLog(V4LOG_ERROR, "DesktopVnic add route: %s exception. prohibit add!!!", r.szIP);
            continue;
        }
        // A default route is refused through this list, as is an empty address above. Only that
        // entry is skipped; the rest are still added.
        if (strcasecmp(r.szIP, "0.0.0.0") == 0) {
            TvnWriteLog(V4LOG_ERROR, "DesktopVnic add route: %s exception,0.0.0.0 prohibit add!!!", r.szIP);
            continue;
        }
        // The gateway in the caller's list is overwritten with the tunnel's own, whatever it held
        // before.
        memset(r.szGw, 0, sizeof(r.szGw));
        size_t gwLen = 0;  // at most 22 characters: a dotted address with room to spare
        while (gwLen < 22 && gw[gwLen] != '\0') ++gwLen;
        memcpy(r.szGw, gw, gwLen);
        r.szGw[22] = '\0';
        VnicLib().AddRouteList(m_TunDeviceHandle, r.szIP, r.szGw, r.szMask, kRouteMetric, ctx);
        TvnWriteLog(V4LOG_DEBUG, "CDeskopVnic::AddRouteList lib_vnic_add_route_list ip=%s", r.szIP);
    }
    // Called once after the whole list, not per entry as in AddRoute.
    VnicLib().DoRoute(m_TunDeviceHandle);
}

int CDeskopVnic::DeleteRouteList(std::list<_st_TvnRouteInfo>&, void* ctx)
{
    std::shared_lock<std::shared_timed_mutex> g(m_lock);
    // Only ctx reaches the library; the entries of the list do not influence what is removed.
    return VnicLib().DeleteRoutes(m_TunDeviceHandle, ctx);
}

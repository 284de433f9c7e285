#include "LinuxNetCapThread.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include "AppRoute.h"
#include "AuthClientService.h"
#include "ChannelBase.h"
#include "ListenerAccept.h"

namespace {
const char kKind[] = "LinuxNetCapThread";

// Anyone local can connect to the capture port: its failure lines, one or
// two per connection, share a budget so that a flood cannot flood the log.
CLogBudget g_failureNotes(30);

void NoteFailure(const char* what)
{
    unsigned long suppressed = 0;
    if (g_failureNotes.Take(&suppressed)) {
        TvnWriteLog(V4LOG_ERROR, "%s %s (%lu earlier not logged)", kKind, what, suppressed);
    }
}
}  // namespace

CLinuxNetCapThread::CLinuxNetCapThread(int fd, const sockaddr_storage* clientAddr) : CRoutedProxy(kKind, fd)
{
    if (clientAddr != nullptr) m_ClientAddr = *clientAddr;
}

int CLinuxNetCapThread::GetDestAddr()
{
    sockaddr_in dst{};
    socklen_t len = sizeof(dst);
    if (getsockopt(m_fd, SOL_IP, SO_ORIGINAL_DST, &dst, &len) != 0) {
        NoteFailure("::Get Org DestAddr Fault.");
        return -1;
    }
    // A connection made straight to the listener keeps its own address as
    // the original one: following it would connect the proxy to itself, on
    // and on until no descriptor is left.
    sockaddr_in self{};
    socklen_t selfLen = sizeof(self);
    if (getsockname(m_fd, (sockaddr*)&self, &selfLen) == 0 && self.sin_addr.s_addr == dst.sin_addr.s_addr &&
        self.sin_port == dst.sin_port) {
        NoteFailure("::connection not redirected: no original destination.");
        return -1;
    }
    m_ClientSocksReq.byAddrType = SOCKS_ATYP_IPV4;
    m_ClientSocksReq.wPort = dst.sin_port;
    memcpy(m_ClientSocksReq.aAddr, &dst.sin_addr, 4);
    return 0;
}

int CLinuxNetCapThread::DoProxy()
{
    BeginProxy();
    TvnWriteLog(V4LOG_DEBUG, "%s DoProxy ", kKind);
    int r = 0;
    // The capture rules redirect IPv4 connections only.
    if (m_ClientAddr.ss_family != AF_INET6 && GetDestAddr() != 0) {
        NoteFailure("GetDestAddr Failed!");
        r = -2;
    } else if (DataTransfer() != 0) {
        NoteFailure("DataTransfer Failed!");
        r = -3;
    }
    if (r != 0) EndFailedProxy();
    return r;
}

int CLinuxNetCapThread::DataTransfer()
{
    TvnWriteLog(V4LOG_DEBUG, "LinuxNetCapThread DataTransfer:byAddrType  = %d !", m_ClientSocksReq.byAddrType);
    m_ClientSocksReq.bySocksVer = 5;
    m_ClientSocksReq.byCmd = SOCKS_CMD_CONNECT;
    SAppRoute route;
    route.kind = kKind;
    route.maxRefusalText = kAppRefusalTextMax;
    int r = OpenAppRoute(m_ClientSocksReq, route);
    m_pCommClient = route.channel;
    if (r == ROUTE_TUNNEL_FAILED && route.tunnelResult == TUNNEL_E_REFUSED) {
        char notice[1024];
        snprintf(notice, sizeof(notice), "%s %s", m_ClientSocksReq.tostring().c_str(), route.refusal.text.c_str());
        CAuthClientService::Instance()->ShowMsgNotify(notice);
    }
    if (r != ROUTE_OK) return r;
    HandToRelay(route, m_ClientSocksReq.tostring(), false);
    return 0;
}

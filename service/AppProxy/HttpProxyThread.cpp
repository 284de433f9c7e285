#include "HttpProxyThread.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "PolicyManager.h"
#include "AppRoute.h"
#include "AuthClientService.h"
#include "ChannelBase.h"
#include "SetupTimeLimit.h"
#include "SocksHandshake.h"

namespace {
const int kHeadWaitSec = 10;
const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
const char kForbidden[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kNoDestination[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}  // namespace

int CHttpProxyThread::DoProxy()
{
    BeginProxy();
    int r = 0;
    if (ParseHeader() != 0) {
        TvnWriteLog(V4LOG_ERROR, "ParseHeader Failed!");
        r = -1;
    } else if (DataTransfer() != 0) {
        TvnWriteLog(V4LOG_ERROR, "DataTransfer Failed!");
        r = -3;
    }
    if (r != 0) EndFailedProxy();
    return r;
}

// The whole head is read (it may come in pieces); the destination is the
// request line's (the CONNECT target or the absolute URL), the one the
// rebuilt head names in its Host header: routing and the check of local
// addresses then judge the target the request reaches.
int CHttpProxyThread::ParseHeader()
{
    m_cs.cfd = m_fd;
    CHttpParse parse;
    int r;
    {
        CSetupTimeLimit limit(m_fd, ClientRequestLimitMs());
        r = parse.HttpCstParse(m_cs, kHeadWaitSec);
        if (r != 0 && limit.Expired()) {
            TvnWriteLog(V4LOG_ERROR, "HttpProxy::request head not complete within %d ms, connection closed",
                        ClientRequestLimitMs());
        }
    }
    if (r != 0) return r;
    const http_request& h = m_cs.http;
    const std::string& host = h.host;
    const int port = h.port;
    // Also where the target is an IPv6 literal, which this proxy does not relay.
    if (host.empty() || host[0] == '[' || port <= 0 || port > 65535) {
        TvnWriteLog(V4LOG_ERROR, "HttpProxy::no IPv4 destination in the head:\n%s", RedactHead(m_cs.hdr).c_str());
        SendN(m_fd, kNoDestination, static_cast<int>(strlen(kNoDestination)), -1);
        return -4;
    }
    m_ClientSocksReq.Clear();
    m_ClientSocksReq.bySocksVer = 5;
    m_ClientSocksReq.byCmd = 1;
    m_ClientSocksReq.byAddrType = SOCKS_ATYP_IPV4;
    m_ClientSocksReq.wPort = htons((uint16_t)port);
    uint32_t addr = 0;
    if (PolicyManager::Instance()->GetAppServerIp(host.c_str(), &addr) != 0 || addr == 0 || addr == 0xFFFFFFFF) {
        // The address the SOCKS proxy would pick; a name with IPv6
        // addresses only is refused as an IPv6 literal is.
        SSocksReq named;
        addr = 0xFFFFFFFFu;
        if (ResolveDestination(host.c_str(), named) == 0) {
            if (named.byAddrType != SOCKS_ATYP_IPV4) {
                TvnWriteLog(V4LOG_ERROR, "HttpProxy::%s has no IPv4 address, refused", host.c_str());
                SendN(m_fd, kNoDestination, static_cast<int>(strlen(kNoDestination)), -1);
                return -4;
            }
            memcpy(&addr, named.aAddr, 4);
        }
    }
    // A name that does not resolve is no address to connect to (0.0.0.0 is
    // this host, and is judged as such).
    if (addr == 0xFFFFFFFF) {
        TvnWriteLog(V4LOG_WARN, "HttpProxy::destination %.256s does not resolve", host.c_str());
        SendN(m_fd, kBadGateway, static_cast<int>(strlen(kBadGateway)), -1);
        return -5;
    }
    memcpy(m_ClientSocksReq.aAddr, &addr, 4);
    TvnWriteLog(V4LOG_DEBUG, "HttpProxy request head:\n%s", RedactHead(m_cs.hdr).c_str());
    return 0;
}

int CHttpProxyThread::DataTransfer()
{
    SAppRoute route;
    route.kind = m_kind;
    route.maxRefusalText = kAppRefusalTextMax;
    int r = OpenAppRoute(m_ClientSocksReq, route);
    m_pCommClient = route.channel;
    if (r == ROUTE_TUNNEL_FAILED && route.tunnelResult == TUNNEL_E_REFUSED) {
        const uint8_t* a = m_ClientSocksReq.aAddr;
        char notice[1024];
        snprintf(notice, sizeof(notice), "%d.%d.%d.%d:%d,%s", a[0], a[1], a[2], a[3], m_ClientSocksReq.PortHost(),
                 route.refusal.text.c_str());
        CAuthClientService::Instance()->ShowMsgNotify(notice);
    }
    if (r != ROUTE_OK) {
        // The client is told, rather than left with a bare close.
        const bool local = r == ROUTE_LOCAL_REFUSED;
        const char* answer = local ? kForbidden : kBadGateway;
        SendN(m_fd, answer, static_cast<int>(strlen(answer)), -1);
        return r == ROUTE_DIRECT_FAILED || local ? -1 : (r == ROUTE_TUNNEL_FAILED ? -4 : -3);
    }

    CHttpParse parse;
    if (m_cs.http.ssl) {
        // The client speaks to the destination itself from here on.
        std::string early = m_cs.iob;
        m_cs.iob.clear();
        if (!SendN(m_fd, kEstablished, sizeof(kEstablished) - 1, -1)) return -3;
        if (!early.empty() && m_pCommClient->WriteData(early.data(), (int)early.size()) != (int)early.size()) return -3;
    } else if (parse.SendData(*m_pCommClient, m_cs) != 0) {
        return -3;
    }
    HandToRelay(route, m_ClientSocksReq.tostring(), false);
    return 0;
}

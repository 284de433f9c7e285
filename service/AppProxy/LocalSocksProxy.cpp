#include "LocalSocksProxy.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <time.h>

#include "AppRoute.h"
#include "AuthClientService.h"
#include "ChannelBase.h"
#include "ProxyRelay.h"
#include "SessionTimeoutTrigger.h"
#include "SocksHandshake.h"

namespace {
const char kKind[] = "LocalSocksProxy";
}

CLocalSocksProxy::~CLocalSocksProxy()
{
    if (m_pCommClient != nullptr) {
        m_pCommClient->Close();
        delete m_pCommClient;
        m_pCommClient = nullptr;
    }
    if (m_fd > 0) SocketClose(m_fd);
    m_fd = -1;
}

int CLocalSocksProxy::DoProxy()
{
    CSessionTimeoutTrigger::Instance()->SetProxyTime(time(nullptr));
    CSessionTimeoutTrigger::Instance()->AddAppProxyCount();
    int r = DataTransfer();
    if (r != 0) EndProxyConnection(kKind, m_ClientSocksReq.tostring(), m_pCommClient);
    return r;
}

int CLocalSocksProxy::DataTransfer()
{
    if (SocksClientTreat(m_fd, m_ClientSocksReq) != 0) return -1;
    SAppRoute route;
    route.kind = kKind;
    route.requireServiceAuthed = true;
    route.maxRefusalText = kSocksRefusalTextMax;
    int r = OpenAppRoute(m_ClientSocksReq, route);
    m_pCommClient = route.channel;
    const std::string text = m_ClientSocksReq.tostring();
    switch (r) {
    case ROUTE_OK:
        break;
    case ROUTE_DIRECT_FAILED:
        SendClientResponse(m_fd, m_ClientSocksReq, -1);
        return -2;
    case ROUTE_TUNNEL_FAILED:
        if (route.tunnelResult == TUNNEL_E_REFUSED) {
            SendClientResponse(m_fd, m_ClientSocksReq, -1);
            char notice[1024];
            snprintf(notice, sizeof(notice), "Socks 代理 %s失败:%s", text.c_str(), route.refusal.text.c_str());
            CAuthClientService::Instance()->ShowMsgNotify(notice);
        }
        return -4;
    default:
        return -3;
    }
    SendClientResponse(m_fd, m_ClientSocksReq, 0);
    SRelayJob job;
    job.clientFd = m_fd;
    job.channel = m_pCommClient;
    job.session = route.session.get();
    job.label = text;
    job.kind = kKind;
    m_fd = -1;
    m_pCommClient = nullptr;
    CProxyRelay::Instance()->Add(std::move(job));
    return 0;
}

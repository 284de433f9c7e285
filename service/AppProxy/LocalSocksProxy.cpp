/*
 * Serves one SOCKS client from handshake to relay. DoProxy runs DataTransfer, which reads the
 * request, opens a route for it, answers the client and gives the connection to the relay. A
 * nonzero result at any step makes DoProxy call EndFailedProxy.
 */
#include "LocalSocksProxy.h"

#include <TvnLog.h>
#include <stdio.h>

#include "AppRoute.h"
#include "AuthClientService.h"
#include "SetupTimeLimit.h"
#include "SocksHandshake.h"

int CLocalSocksProxy::DoProxy()
{
    BeginProxy();
    int r = DataTransfer();
    if (r != 0) EndFailedProxy();
    return r;
}

int CLocalSocksProxy::ReadClientRequest()
{
    // The limit lives until this method returns, so it spans the whole handshake and can still be
    // asked afterwards whether it caused the failure.
    CSetupTimeLimit limit(m_fd, ClientRequestLimitMs());
    int r = SocksClientTreat(m_fd, m_ClientSocksReq);
    if (r != 0 && limit.Expired()) {
        TvnWriteLog(V4LOG_ERROR, "LocalSocksProxy client request not complete within %d ms, connection closed",
                    ClientRequestLimitMs());
    }
    return r;
}

int CLocalSocksProxy::DataTransfer()
{
    if (ReadClientRequest() != 0) return -1;
    SAppRoute route;
    route.kind = m_kind;
    route.requireServiceAuthed = true;
    route.maxRefusalText = kSocksRefusalTextMax;
    int r = OpenAppRoute(m_ClientSocksReq, route);
    // Stored before the result is judged, so the failure paths below also leave the member
    // matching what the route returned.
    m_pCommClient = route.channel;
    const std::string text = m_ClientSocksReq.tostring();
    switch (r) {
    case ROUTE_OK:
        break;
    case ROUTE_DIRECT_FAILED:
        SendClientResponse(m_fd, m_ClientSocksReq, -1);
        return -2;
    case ROUTE_LOCAL_REFUSED:
        SendClientResponse(m_fd, m_ClientSocksReq, kSocksNotAllowed);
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
    // The success answer has to precede the hand-over: once the relay runs, destination bytes
    // could otherwise reach the client ahead of the SOCKS reply.
    SendClientResponse(m_fd, m_ClientSocksReq, 0);
    HandToRelay(route, text, true);
    return 0;
}

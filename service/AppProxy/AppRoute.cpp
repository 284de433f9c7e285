#include "AppRoute.h"

#include <TvnLog.h>

#include "PolicyManager.h"
#include "AuthClientService.h"
#include "AutoAuthTrigger.h"
#include "ChannelBase.h"
#include "CommFactory.h"
#include "DomainType.h"

namespace {

int OpenDirect(const SSocksReq& req, SAppRoute& route)
{
    route.direct = true;
    route.channel = CCommFactory::Instance()->CreateByType(CCommFactory::COMM_TYPE_DIRECT_COMM, nullptr);
    std::string addr = req.AddrText();
    if (route.channel == nullptr ||
        route.channel->Init(addr.c_str(), req.PortHost(), CDomainType::DOMAIN_SOCKS_PROXY, false) != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s Direct Connect %s:%d Failed!", route.kind, addr.c_str(), req.PortHost());
        return ROUTE_DIRECT_FAILED;
    }
    return ROUTE_OK;
}

int OpenGateway(const SSocksReq& req, SAppRoute& route)
{
    IAuthServer* ps = route.session.get();
    const std::string text = req.tostring();
    TvnWriteLog(V4LOG_INFO, "%s [%s] Exist in svc list!", route.kind, text.c_str());
    if (route.requireServiceAuthed && !CAuthClientService::Instance()->IsServiceAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "%s gw [%s] Client no auth,local proxy exit!", route.kind, ps->server_name().c_str());
        return ROUTE_NO_GATEWAY;
    }
    if (ps->m_AuthStatus != E_SVR_AS_AUTHED && CAutoAuthTrigger::Instance()->AutoAuthenticate(ps) != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s gw [%s] AutoAuthenticate failed!", route.kind, ps->server_name().c_str());
        return ROUTE_NO_GATEWAY;
    }
    ServerAddrPTR gw = ps->GetCurServer();
    if (!gw) {
        TvnWriteLog(V4LOG_ERROR, "%s::[%s] get server info return null !", route.kind, text.c_str());
        return ROUTE_NO_GATEWAY;
    }
    route.channel = CCommFactory::Instance()->Create(ps);
    if (route.channel == nullptr) return ROUTE_NO_GATEWAY;
    int r = route.channel->Init(gw->szIp, gw->nPort, CDomainType::DOMAIN_SOCKS_PROXY, false);
    if (r != 0) {
        TvnWriteLog(V4LOG_ERROR, "%s::[%s] ssl Init failed! error %d", route.kind, text.c_str(), r);
        CAuthClientService::Instance()->ErrHandle(ps, r);
        return ROUTE_NO_GATEWAY;
    }
    route.tunnelResult = TunnelRequestExchange(route.channel, req, route.maxRefusalText, route.refusal, route.kind);
    if (route.tunnelResult != TUNNEL_OK) {
        TvnWriteLog(V4LOG_ERROR, "%s [%s] socks server treat failed!", route.kind, text.c_str());
        return ROUTE_TUNNEL_FAILED;
    }
    return ROUTE_OK;
}

}  // namespace

int OpenAppRoute(const SSocksReq& req, SAppRoute& route)
{
    route.session = PolicyManager::Instance()->GetAppAuthServer(req.AppAddr(route.proxyType));
    if (!route.session) {
        TvnWriteLog(req.IsIpv6() ? V4LOG_INFO : V4LOG_DEBUG, "%s[%s] is no exist in svc list!", route.kind,
                    req.tostring().c_str());
        return OpenDirect(req, route);
    }
    return OpenGateway(req, route);
}

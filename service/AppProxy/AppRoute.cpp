/*
 * Chooses and opens the channel for one proxied connection. OpenAppRoute asks the policies for a
 * gateway session: without one, OpenDirect resolves, checks and connects to the destination
 * itself; with one, OpenGateway makes sure of the login, opens a channel to the gateway and
 * requests the tunnel. Everything found on the way is stored in route, so a channel made before a
 * failing step is still there for the caller to release.
 */
#include "AppRoute.h"

#include <TvnLog.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "PolicyManager.h"
#include "AuthClientService.h"
#include "AutoAuthTrigger.h"
#include "ChannelBase.h"
#include "CommFactory.h"
#include "DomainType.h"
#include "ListenerAccept.h"
#include "LocalDestination.h"

namespace {

// Refusals are logged once per request: a budget keeps a flood of them
// from flooding the log.
CLogBudget g_refusalNotes(100);

void NoteRefusal(const SAppRoute& route, const std::string& addr, int port, const char* numeric)
{
    unsigned long suppressed = 0;
    if (g_refusalNotes.Take(&suppressed))
        TvnWriteLog(V4LOG_ERROR,
                    "%s refused a direct connection to a destination on this host: %s:%d (%s, %lu earlier not "
                    "logged)",
                    route.kind, addr.c_str(), port, numeric, suppressed);
}

// The destination's addresses as numeric texts (the handshake has resolved
// any name), each checked and then connected to as it is;
// ROUTE_LOCAL_REFUSED when any of them lies on this host.
int DirectAddresses(const SSocksReq& req, SAppRoute& route, std::vector<std::string>* out)
{
    const std::string addr = req.AddrText();
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(addr.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "%s Direct Connect %s:%d Failed!", route.kind, addr.c_str(),
                    req.PortHost());
        return ROUTE_DIRECT_FAILED;
    }
    int rc = ROUTE_OK;
    int n = 0;
    // The count advances for skipped entries too, so it limits the entries examined, not those
    // kept. Of 20 results the last 4 are neither checked nor connected to.
    for (addrinfo* ai = res; ai != nullptr && n < kMaxDirectAddresses; ai = ai->ai_next, ++n) {
        char numeric[NI_MAXHOST] = {0};
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (IsOnThisHost(ai->ai_addr)) {
            NoteRefusal(route, addr, req.PortHost(), numeric);
            // One local address refuses the whole name, even if others lie elsewhere. Addresses
            // already collected stay in out, but OpenDirect returns before using them.
            rc = ROUTE_LOCAL_REFUSED;
            break;
        }
        out->push_back(numeric);
    }
    freeaddrinfo(res);
    return rc;
}

int OpenDirect(const SSocksReq& req, SAppRoute& route)
{
    // Set before anything can fail, so the caller can tell a failed direct attempt from a failed
    // gateway one.
    route.direct = true;
    std::vector<std::string> addresses;
    int rc = DirectAddresses(req, route, &addresses);
    if (rc != ROUTE_OK) return rc;
    route.channel = CCommFactory::Instance()->CreateByType(CCommFactory::COMM_TYPE_DIRECT_COMM, nullptr);
    if (route.channel != nullptr) {
        // The numeric texts are used instead of the name, because a second lookup could return an
        // address that was not checked. The same channel is tried on each in turn until one Init
        // succeeds; an empty list falls through to the failure below.
        for (const std::string& a : addresses)
            if (route.channel->Init(a.c_str(), req.PortHost(), CDomainType::DOMAIN_SOCKS_PROXY, false) == 0)
                return ROUTE_OK;
    }
    TvnWriteLog(V4LOG_ERROR, "%s Direct Connect %s:%d Failed!", route.kind, req.AddrText().c_str(),
                req.PortHost());
    return ROUTE_DIRECT_FAILED;
}

int OpenGateway(const SSocksReq& req, SAppRoute& route)
{
    // ps is borrowed from route.session, which must keep its session while this runs.
    IAuthServer* ps = route.session.get();
    const std::string text = req.tostring();
    TvnWriteLog(V4LOG_INFO, "%s [%s] Exist in svc list!", route.kind, text.c_str());
    if (route.requireServiceAuthed && !CAuthClientService::Instance()->IsServiceAuthed()) {
        TvnWriteLog(V4LOG_ERROR, "%s gw [%s] Client no auth,local proxy exit!", route.kind, ps->server_name().c_str());
        return ROUTE_NO_GATEWAY;
    }
    // The login is attempted only for a session not yet authenticated; one already logged in goes
    // straight on to the address.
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
        // The error goes to the service together with its session, while the unusable channel
        // stays in route for the caller.
        CAuthClientService::Instance()->ErrHandle(ps, r);
        return ROUTE_NO_GATEWAY;
    }
    // The exchange's own result and the refusal details are kept in route, since
    // ROUTE_TUNNEL_FAILED alone doesn't say why the gateway declined.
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
    // A gateway failure is returned as it is, with no fallback to a direct connection: traffic
    // that a policy covers must not bypass its gateway.
    return OpenGateway(req, route);
}

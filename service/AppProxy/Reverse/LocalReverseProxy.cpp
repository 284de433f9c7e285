/*
 * Sets up one reverse-proxied connection and then serves as the relay's filter for it. DoProxy
 * resolves the application's IPv4 address, opens a channel to its session's gateway and requests
 * the tunnel, all blocking, before the relay gets both ends. From then on control comes back only
 * through OnServerBlock, which rewrites redirect heads using the head state and buffer kept in the
 * object. The object owns the socket and channel until the hand-over; afterwards the relay owns
 * them and the object too.
 */
#include "LocalReverseProxy.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <string.h>

#include "AuthClientService.h"
#include "ChannelBase.h"
#include "CommFactory.h"
#include "DomainType.h"
#include "HttpParse.h"
#include "PolicyManager.h"
#include "ReverseProxyService.h"
#include "RoutedProxy.h"
#include "SSLPolicy.h"
#include "TunnelRequest.h"

namespace {
const char kKind[] = "LocalReverseProxy";
}

CLocalReverseProxy::CLocalReverseProxy(CReverseProxyService* service, int socket) : m_cfd(socket)
{
    memset(m_szServerDataBuf, 0, sizeof(m_szServerDataBuf));
    if (service != nullptr) {
        pReverseProxy = service->Policy();
        pOwner = CAuthServerRef(service->Owner());
        m_nLocalPort = service->getPort();
    }
}

CLocalReverseProxy::~CLocalReverseProxy()
{
    TvnWriteLog(V4LOG_DEBUG, "Destruct CLocalReverseProxy");
    CloseProxy();
}

void CLocalReverseProxy::CloseProxy() { CloseProxyEnds(m_cfd, m_pCommClient); }

int CLocalReverseProxy::DoProxy()
{
    int r = ConnGateWaySvr();
    // The destructor closes the client socket and whatever channel was made, so the failure paths
    // in ConnGateWaySvr need not free them.
    if (r != 0) {
        // The application sees its connection closed without any byte.
        delete this;
        return r;
    }
    SRelayJob job;
    job.clientFd = m_cfd;
    job.channel = m_pCommClient;
    job.session = m_appSession.get();
    job.label = "reverseproxy " + std::to_string(m_nLocalPort) + "-session [" + std::to_string(m_cfd) + ":" +
                std::to_string(m_pCommClient->GetFd()) + "]";
    job.kind = kKind;
    job.noDelay = false;
    job.countsAsProxy = false;
    job.delayFirstServerBlock = false;
    // Both ends now belong to the job. Clearing them keeps the destructor, which runs when the
    // relay drops the filter, from closing them a second time.
    m_cfd = -1;
    m_pCommClient = nullptr;
    // From here the job owns this object, and Add may destroy it, so no member may be touched
    // afterwards. Add's result is not passed on: 0 means only that the set-up succeeded.
    job.serverFilter.reset(this);
    CProxyRelay::Instance()->Add(std::move(job));
    return 0;
}

int CLocalReverseProxy::ConnGateWaySvr()
{
    // One null check covers three cases: no listener policy, no entry for its AppID, and an entry
    // that is not an SSLPolicy. Past it, pReverseProxy is known to be set.
    std::shared_ptr<const SSLPolicy> app = std::dynamic_pointer_cast<const SSLPolicy>(
        pReverseProxy ? PolicyManager::Instance()->GetPolicyInfoByKey(pReverseProxy->AppID) : IPolicyPTR());
    if (!app) {
        TvnWriteLog(V4LOG_ERROR, "FindappServer Failed!");
        return -3;
    }
    m_saAddr.sin_family = AF_INET;
    m_saAddr.sin_port = htons(pReverseProxy->ServiceMapport);
    if (inet_pton(AF_INET, app->AppIp, &m_saAddr.sin_addr) != 1) {
        TvnWriteLog(V4LOG_ERROR, "FindappServer Failed! application address [%s] is not IPv4", app->AppIp);
        return -3;
    }
    // The channel uses the session owning the application's policy, not pOwner, which is the
    // listener's.
    m_appSession = CAuthServerRef(app->Owner());
    IAuthServer* session = m_appSession.get();
    if (session == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "Local Reverse Proxy :AuthServer is Null!");
        return -5;
    }
    m_pCommClient = CCommFactory::Instance()->Create(session);
    if (m_pCommClient == nullptr) {
        TvnWriteLog(V4LOG_FATAL, "New TvnTlsClient Failed!");
        return -4;
    }
    ServerAddrPTR gw = session->GetCurServer();
    if (!gw) {
        TvnWriteLog(V4LOG_ERROR, "CServerConfigStorage::Init server addr list is NULL!");
        return -6;
    }
    int r = m_pCommClient->Init(gw->szIp, gw->nPort, CDomainType::DOMAIN_SOCKS_PROXY, false);
    if (r != 0) {
        TvnWriteLog(V4LOG_ERROR, "CLocalSocksProxy::ssl Init failed!");
        CAuthClientService::Instance()->ErrHandle(session, r);
        return -7;
    }
    TvnWriteLog(V4LOG_INFO, "Local Reverse Proxy : mapped port=%d, app fd=%d, authserver %s:%d, tunnel fd=%d",
                pReverseProxy->ServiceMapport, m_cfd, gw->szIp, gw->nPort, m_pCommClient->GetFd());
    if (SocksServerTreat() != 0) {
        m_pCommClient->Close();
        TvnWriteLog(V4LOG_ERROR, "Reverse SocksServerTreat Failed!");
        return -8;
    }
    return 0;
}

int CLocalReverseProxy::SocksServerTreat()
{
    SSocksReq req;
    req.bySocksVer = 5;
    req.byCmd = SOCKS_CMD_CONNECT;
    req.resv = 1;
    req.byAddrType = SOCKS_ATYP_IPV4;
    memcpy(req.aAddr, &m_saAddr.sin_addr, 4);
    // Already in network byte order from htons, so it is copied without another conversion.
    req.wPort = m_saAddr.sin_port;
    STunnelRefusal refusal;
    // A refused tunnel is only logged: the user sees the closed connection.
    return TunnelRequestExchange(m_pCommClient, req, kSocksRefusalTextMax, refusal, "CLocalReverseProxy");
}

int CLocalReverseProxy::OnServerBlock(const char* data, int n, std::string& out)
{
    int head = ParseResponseHead(data, n);
    // Body blocks, incomplete heads and heads with no rewritten Location go on unchanged.
    if (head <= 0 || !ReplaceHeaderLocation()) return 0;
    int len = GetResponseHeadData(m_szServerDataBuf, sizeof(m_szServerDataBuf));
    if (len < 0) {
        TvnWriteLog(V4LOG_ERROR, "Send Client New Head failed!");
        return -1;
    }
    out.assign(m_szServerDataBuf, len);
    // Body bytes that arrived with the head must follow it: with n = 1500, head = 300 and len =
    // 320, out holds 320 + 1200 = 1520 bytes.
    out.append(data + head, n - head);
    TvnWriteLog(V4LOG_DEBUG, "%s response head to the application:\n%s", kKind,
                RedactHead(std::string(m_szServerDataBuf, len)).c_str());
    return 1;
}

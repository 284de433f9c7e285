#include "RoutedProxy.h"

#include <TcpUtils.h>
#include <time.h>

#include "AppRoute.h"
#include "ChannelBase.h"
#include "ProxyRelay.h"
#include "SessionTimeoutTrigger.h"

CRoutedProxy::~CRoutedProxy()
{
    if (m_pCommClient != nullptr) {
        m_pCommClient->Close();
        delete m_pCommClient;
        m_pCommClient = nullptr;
    }
    if (m_fd > 0) SocketClose(m_fd);
    m_fd = -1;
}

void CRoutedProxy::BeginProxy()
{
    CSessionTimeoutTrigger::Instance()->SetProxyTime(time(nullptr));
    CSessionTimeoutTrigger::Instance()->AddAppProxyCount();
}

void CRoutedProxy::EndFailedProxy() { EndProxyConnection(m_kind, m_ClientSocksReq.tostring(), m_pCommClient); }

void CRoutedProxy::HandToRelay(const SAppRoute& route, const std::string& label, bool noDelay)
{
    SRelayJob job;
    job.clientFd = m_fd;
    job.channel = m_pCommClient;
    job.session = route.session.get();
    job.label = label;
    job.kind = m_kind;
    job.noDelay = noDelay;
    m_fd = -1;
    m_pCommClient = nullptr;
    CProxyRelay::Instance()->Add(std::move(job));
}

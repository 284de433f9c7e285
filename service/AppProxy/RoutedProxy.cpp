/*
 * Holds the steps that proxy workers share around a connection's set-up, and settles who closes
 * the socket and the channel: the worker until HandToRelay, the relay afterwards.
 */
#include "RoutedProxy.h"

#include <TcpUtils.h>
#include <time.h>

#include "AppRoute.h"
#include "ChannelBase.h"
#include "ProxyRelay.h"
#include "SessionTimeoutTrigger.h"

void CloseProxyEnds(int& fd, CChannelBase*& channel)
{
    if (channel != nullptr) {
        channel->Close();
        delete channel;
        channel = nullptr;
    }
    if (fd > 0) SocketClose(fd);
    // Both references are reset, so a second call finds nothing left to close.
    fd = -1;
}

CRoutedProxy::~CRoutedProxy() { CloseProxyEnds(m_fd, m_pCommClient); }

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
    // Cleared before the job is added, so the destructor cannot close what the relay now owns.
    m_fd = -1;
    m_pCommClient = nullptr;
    CProxyRelay::Instance()->Add(std::move(job));
}

// What the SOCKS, HTTP and net-capture proxy workers share: the accepted
// socket, the request record, the channel while it is being set up, the
// session time-out trigger's proxy count and the hand-over to the relay.
#ifndef APPPROXY_ROUTEDPROXY_H
#define APPPROXY_ROUTEDPROXY_H

#include <string>

#include "LocalProxy.h"
#include "SocksReq.h"

class CChannelBase;
struct SAppRoute;

// Closes and releases what a set-up still holds: the channel, the socket.
void CloseProxyEnds(int& fd, CChannelBase*& channel);

class CRoutedProxy : public CLocalProxy {
public:
    CRoutedProxy(const char* kind, int fd) : m_kind(kind), m_fd(fd) {}
    // Whatever was not handed to the relay is closed here.
    ~CRoutedProxy() override;
    int GetDomainType() const { return 3; }

protected:
    // A new proxied connection for the session time-out trigger.
    void BeginProxy();
    // The set-up failed: the trigger's count goes back, the channel closes.
    void EndFailedProxy();
    // The relay takes the socket and the route's channel from here on.
    void HandToRelay(const SAppRoute& route, const std::string& label, bool noDelay);

    const char* m_kind;
    int m_fd;
    SSocksReq m_ClientSocksReq;
    CChannelBase* m_pCommClient = nullptr;
};

#endif

// One reverse-proxy listener: 127.0.0.1 at the policy's local port, an
// event on the listen loop. Each accepted connection is set up on the
// proxy set-up threads, never on the listen loop.
#ifndef APPPROXY_REVERSE_REVERSEPROXYSERVICE_H
#define APPPROXY_REVERSE_REVERSEPROXYSERVICE_H

#include <string>

#include "LocalReverseProxyPolicy.h"

struct ep_event_st;

class CReverseProxyService {
public:
    CReverseProxyService(std::shared_ptr<const LocalReverseProxyPolicy> policy, int port);

    // Listen() then Register(): 0, -1 invalid port, -2 the port cannot be
    // listened on, -3 no listen loop to register with.
    int Start();
    // Asks the loop to remove the listener; the loop closes the socket and
    // deletes the object when it reports the removal (ThrdLocalSvr).
    int Stop();
    // The listening socket alone (up to 5 attempts): the socket, or -1/-2.
    int Listen();
    // The listener's event on the listen loop: 0, or -3.
    int Register();

    void SetReversePort(int port) { m_nReversePort = port; }
    int getPort() const { return m_nReversePort; }
    std::string Show() const;

    IAuthServer* Owner() const { return powner; }
    const std::shared_ptr<const LocalReverseProxyPolicy>& Policy() const { return pReversepolicy; }
    bool Registered() const { return m_pEvent != nullptr; }
    int ServiceFd() const { return m_nServiceFD; }

private:
    std::shared_ptr<const LocalReverseProxyPolicy> pReversepolicy;
    IAuthServer* powner;  // compared only; the policy keeps the session alive
    int m_nReversePort;
    int m_nServiceFD = -1;
    ep_event_st* m_pEvent = nullptr;
};

// The listener's event callback, on the listen loop.
int ThrdLocalSvr(ep_event_st* event, int socket, int events, void* service);

#endif

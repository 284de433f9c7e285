// One client of the local HTTP proxy: reads the request head, finds the
// destination, opens the route (gateway tunnel or direct), forwards the
// rewritten head (or answers a CONNECT itself), then the relay loops carry
// the connection.
#ifndef APPPROXY_HTTPPROXYTHREAD_H
#define APPPROXY_HTTPPROXYTHREAD_H

#include "HttpParse.h"
#include "LocalProxy.h"
#include "SocksReq.h"

class CChannelBase;

class CHttpProxyThread : public CLocalProxy {
public:
    explicit CHttpProxyThread(int fd) : m_cfd(fd) {}
    ~CHttpProxyThread() override;
    // 0 the relay took the connection, -1 the head was not usable, -3 the
    // route failed.
    int DoProxy() override;
    int GetDomainType() const { return 3; }

private:
    int ParseHeader();
    int DataTransfer();

    int m_cfd;
    client_state m_cs;
    SSocksReq m_ClientSocksReq;
    CChannelBase* m_pCommClient = nullptr;
};

#endif

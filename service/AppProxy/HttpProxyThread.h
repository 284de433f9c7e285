// One client of the local HTTP proxy: reads the request head, finds the
// destination, opens the route (gateway tunnel or direct), forwards the
// rewritten head (or answers a CONNECT itself), then the relay loops carry
// the connection.
#ifndef APPPROXY_HTTPPROXYTHREAD_H
#define APPPROXY_HTTPPROXYTHREAD_H

#include "HttpParse.h"
#include "RoutedProxy.h"

class CHttpProxyThread : public CRoutedProxy {
public:
    explicit CHttpProxyThread(int fd) : CRoutedProxy("HttpProxy", fd) {}
    // 0 the relay took the connection, -1 the head was not usable, -3 the
    // route failed.
    int DoProxy() override;

private:
    int ParseHeader();
    int DataTransfer();

    client_state m_cs;
};

#endif

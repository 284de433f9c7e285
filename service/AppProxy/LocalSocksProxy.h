// One client of the local SOCKS proxy: handshake, route, answer, then the
// relay loops carry the connection.
#ifndef APPPROXY_LOCALSOCKSPROXY_H
#define APPPROXY_LOCALSOCKSPROXY_H

#include "RoutedProxy.h"

class CLocalSocksProxy : public CRoutedProxy {
public:
    explicit CLocalSocksProxy(int fd) : CRoutedProxy("LocalSocksProxy", fd) {}
    // 0 the relay took the connection, -1 handshake failed, -2 direct
    // connection failed, -3 gateway not usable, -4 tunnel request failed.
    int DoProxy() override;

private:
    // The client handshake, within the client request limit as a whole.
    int ReadClientRequest();
    int DataTransfer();
};

#endif

// One client of the local SOCKS proxy: handshake, route, answer, then the
// relay loops carry the connection.
#ifndef APPPROXY_LOCALSOCKSPROXY_H
#define APPPROXY_LOCALSOCKSPROXY_H

#include "LocalProxy.h"
#include "SocksReq.h"

class CChannelBase;

class CLocalSocksProxy : public CLocalProxy {
public:
    explicit CLocalSocksProxy(int fd) : m_fd(fd) {}
    ~CLocalSocksProxy() override;
    // 0 the relay took the connection, -1 handshake failed, -2 direct
    // connection failed, -3 gateway not usable, -4 tunnel request failed.
    int DoProxy() override;
    int GetDomainType() const { return 3; }

private:
    int DataTransfer();

    CChannelBase* m_pCommClient = nullptr;
    SSocksReq m_ClientSocksReq;
    int m_fd;
};

#endif

// One connection redirected to the net-capture listener by the capture
// rules: its original destination from the kernel, the route, then the
// relay loops. The application's bytes are never looked at.
#ifndef APPPROXY_LINUXNETCAPTHREAD_H
#define APPPROXY_LINUXNETCAPTHREAD_H

#include <sys/socket.h>

#include "LocalProxy.h"
#include "SocksReq.h"

class CChannelBase;

class CLinuxNetCapThread : public CLocalProxy {
public:
    CLinuxNetCapThread(int fd, const sockaddr_storage* clientAddr);
    ~CLinuxNetCapThread() override;
    // 0 the relay took the connection, -2 no original destination, -3 the
    // route failed.
    int DoProxy() override;
    int GetDomainType() const { return 3; }
    int GetDestAddr();

private:
    int DataTransfer();

    int m_fd;
    sockaddr_storage m_ClientAddr{};
    SSocksReq m_ClientSocksReq;
    CChannelBase* m_pCommClient = nullptr;
};

#endif

// One connection redirected to the net-capture listener by the capture
// rules: its original destination from the kernel, the route, then the
// relay loops. The application's bytes are never looked at.
#ifndef APPPROXY_LINUXNETCAPTHREAD_H
#define APPPROXY_LINUXNETCAPTHREAD_H

#include <sys/socket.h>

#include "RoutedProxy.h"

class CLinuxNetCapThread : public CRoutedProxy {
public:
    CLinuxNetCapThread(int fd, const sockaddr_storage* clientAddr);
    // 0 the relay took the connection, -2 no original destination, -3 the
    // route failed.
    int DoProxy() override;
    int GetDestAddr();

private:
    int DataTransfer();

    sockaddr_storage m_ClientAddr{};
};

#endif

// Accept handlers of the loopback SOCKS, HTTP, TNFE and net-capture
// listeners (stand-ins until the application proxies are built: a
// connection is accepted and closed).
#ifndef APPPROXY_PROXYACCEPTCOMMAND_H
#define APPPROXY_PROXYACCEPTCOMMAND_H

#include "../ClientComm/SocketCommand.h"

class CProxyAcceptCommand : public CSocketCommand {
public:
    CProxyAcceptCommand(const char* kind, int fd, int addrType) : CSocketCommand(0, fd), addrType_(addrType), m_kind(kind)
    {
    }
    void readEventReceived() override;

    int addrType_;  // 4 or 6

private:
    const char* m_kind;
};

class CSocksProxyCommand : public CProxyAcceptCommand {
public:
    CSocksProxyCommand(int fd, int addrType) : CProxyAcceptCommand("socks", fd, addrType) {}
};
class CHttpProxyCommand : public CProxyAcceptCommand {
public:
    CHttpProxyCommand(int fd, int addrType) : CProxyAcceptCommand("http", fd, addrType) {}
};
class CNFEProxyCommand : public CProxyAcceptCommand {
public:
    CNFEProxyCommand(int fd, int addrType) : CProxyAcceptCommand("tnfe", fd, addrType) {}
};
class CLinuxNetCapCommand : public CProxyAcceptCommand {
public:
    CLinuxNetCapCommand(int fd, int addrType) : CProxyAcceptCommand("netcap", fd, addrType) {}
};

#endif

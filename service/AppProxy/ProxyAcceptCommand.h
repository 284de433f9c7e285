// Accept handlers of the loopback SOCKS, HTTP, TNFE and net-capture
// listeners: each accepted connection goes to the set-up threads, which run
// its proxy worker and hand the connection to the relay loops.
#ifndef APPPROXY_PROXYACCEPTCOMMAND_H
#define APPPROXY_PROXYACCEPTCOMMAND_H

#include <sys/socket.h>

#include "../ClientComm/SocketCommand.h"

// One accept on listenFd: the connection (close-on-exec), or -1. When the
// process is out of descriptors the waiting connection is taken with a
// reserved descriptor and closed, so the listener does not stay readable
// and the loop does not spin.
int AcceptProxyConnection(int listenFd, sockaddr_storage* peer);

class CProxyAcceptCommand : public CSocketCommand {
public:
    CProxyAcceptCommand(const char* kind, int fd, int addrType) : CSocketCommand(0, fd), addrType_(addrType), m_kind(kind)
    {
    }
    void readEventReceived() override;
    void errorEventReceived() override;

    int addrType_;  // 4 or 6

protected:
    // Takes the accepted socket over.
    virtual void Serve(int conn, const sockaddr_storage& peer);

private:
    const char* m_kind;
};

class CSocksProxyCommand : public CProxyAcceptCommand {
public:
    CSocksProxyCommand(int fd, int addrType) : CProxyAcceptCommand("SocksProxyCommand", fd, addrType) {}

protected:
    void Serve(int conn, const sockaddr_storage& peer) override;
};
class CHttpProxyCommand : public CProxyAcceptCommand {
public:
    CHttpProxyCommand(int fd, int addrType) : CProxyAcceptCommand("HttpProxyCommand", fd, addrType) {}

protected:
    void Serve(int conn, const sockaddr_storage& peer) override;
};
class CNFEProxyCommand : public CProxyAcceptCommand {
public:
    CNFEProxyCommand(int fd, int addrType) : CProxyAcceptCommand("NFEProxyCommand", fd, addrType) {}
};
class CLinuxNetCapCommand : public CProxyAcceptCommand {
public:
    CLinuxNetCapCommand(int fd, int addrType) : CProxyAcceptCommand("LinuxNetCapCommand", fd, addrType) {}

protected:
    void Serve(int conn, const sockaddr_storage& peer) override;
};

#endif

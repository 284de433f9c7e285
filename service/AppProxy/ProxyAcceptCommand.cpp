#include "ProxyAcceptCommand.h"

#include "ListenerAccept.h"
#include <TvnLog.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "HttpProxyThread.h"
#include "LinuxNetCapThread.h"
#include "LocalSocksProxy.h"
#include "ProxyWorkers.h"

namespace {

CLogBudget g_connectionNotes(30);

}  // namespace

int AcceptProxyConnection(int listenFd, sockaddr_storage* peer)
{
    return AcceptConnection(listenFd, SOCK_CLOEXEC, peer);
}

void CProxyAcceptCommand::readEventReceived()
{
    sockaddr_storage peer{};
    int conn = AcceptProxyConnection(fd_, &peer);
    if (conn >= 0) Serve(conn, peer);
}

void CProxyAcceptCommand::errorEventReceived()
{
    TvnWriteLog(V4LOG_ERROR, "%s socket error event received!", m_kind);
}

void CProxyAcceptCommand::Serve(int conn, const sockaddr_storage&)
{
    unsigned long suppressed = 0;
    if (g_connectionNotes.Take(&suppressed)) {
        TvnWriteLog(V4LOG_INFO, "%s: connection %d closed, no proxy behind this listener (%lu earlier not logged)",
                    m_kind, conn, suppressed);
    }
    close(conn);
}

void CSocksProxyCommand::Serve(int conn, const sockaddr_storage&)
{
    CProxyWorkers::Instance()->Post([conn] {
        CLocalSocksProxy proxy(conn);
        proxy.DoProxy();
    });
}

void CHttpProxyCommand::Serve(int conn, const sockaddr_storage&)
{
    CProxyWorkers::Instance()->Post([conn] {
        CHttpProxyThread proxy(conn);
        proxy.DoProxy();
    });
}

void CLinuxNetCapCommand::Serve(int conn, const sockaddr_storage& peer)
{
    CProxyWorkers::Instance()->Post([conn, peer] {
        CLinuxNetCapThread proxy(conn, &peer);
        proxy.DoProxy();
    });
}

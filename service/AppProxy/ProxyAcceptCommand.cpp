#include "ProxyAcceptCommand.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "HttpProxyThread.h"
#include "LinuxNetCapThread.h"
#include "LocalSocksProxy.h"
#include "ProxyWorkers.h"

namespace {

std::mutex g_spareLock;
int g_spare = -2;  // -2: not opened yet

void OpenSpareLocked()
{
    if (g_spare < 0) g_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

int AcceptProxyConnection(int listenFd, sockaddr_storage* peer)
{
    {
        std::lock_guard<std::mutex> g(g_spareLock);
        OpenSpareLocked();
    }
    socklen_t len = sizeof(*peer);
    int conn = accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC);
    if (conn > 0) return conn;
    int err = errno;
    TvnWriteLog(V4LOG_ERROR, "accept return %d", err);
    if (err == EMFILE || err == ENFILE) {
        // Give up the reserve for a moment to take the waiting connection off the queue.
        std::lock_guard<std::mutex> g(g_spareLock);
        if (g_spare >= 0) {
            close(g_spare);
            g_spare = -1;
            int drop = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (drop >= 0) close(drop);
            OpenSpareLocked();
        }
    }
    return -1;
}

void CProxyAcceptCommand::readEventReceived()
{
    sockaddr_storage peer{};
    int conn = AcceptProxyConnection(fd_, &peer);
    if (conn > 0) Serve(conn, peer);
}

void CProxyAcceptCommand::errorEventReceived()
{
    TvnWriteLog(V4LOG_ERROR, "%s socket error event received!", m_kind);
}

void CProxyAcceptCommand::Serve(int conn, const sockaddr_storage&)
{
    TvnWriteLog(V4LOG_INFO, "%s: connection %d closed, no proxy behind this listener", m_kind, conn);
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

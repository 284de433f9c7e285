#include "ProxyAcceptCommand.h"

#include <TvnLog.h>
#include <sys/socket.h>
#include <unistd.h>

void CProxyAcceptCommand::readEventReceived()
{
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    TvnWriteLog(V4LOG_INFO, "%s listener: connection %d closed, no proxy in this build", m_kind, conn);
    close(conn);
}

/*
 * Accepts each connection waiting on a proxy listener and closes it unserved, logging within a
 * budget that all listeners share.
 */
#include "ProxyAcceptCommand.h"

#include "ListenerAccept.h"

#include <TvnLog.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

CLogBudget g_connectionNotes(30);

}  // namespace

void CProxyAcceptCommand::readEventReceived()
{
    int conn = AcceptConnection(fd_, SOCK_CLOEXEC);
    if (conn < 0) return;
    unsigned long suppressed = 0;
    if (g_connectionNotes.Take(&suppressed)) {
        TvnWriteLog(V4LOG_INFO, "%s listener: connection %d closed, no proxy in this build (%lu earlier not logged)",
                    m_kind, conn, suppressed);
    }
    // Runs whether or not the line was logged, so no descriptor stays open.
    close(conn);
}

/*
 * Keeps both port numbers in atomics, so one thread may set them while others read; each is
 * replaced separately, not as a pair.
 */
#include "serviceports.h"

#include <atomic>

namespace {
std::atomic<int> g_svrPort{QG_DEFAULT_SVR_PORT};
std::atomic<int> g_notifyPort{QG_DEFAULT_NOTIFY_PORT};

// 0 and 65536 give the fallback; 65535 is kept.
int Checked(int port, int fallback)
{
    return (port > 0 && port <= 65535) ? port : fallback;
}
}  // namespace

int commandPort()
{
    return g_svrPort.load();
}

int notifyPort()
{
    return g_notifyPort.load();
}

void setServicePorts(int svrPort, int notify)
{
    g_svrPort = Checked(svrPort, QG_DEFAULT_SVR_PORT);
    g_notifyPort = Checked(notify, QG_DEFAULT_NOTIFY_PORT);
}

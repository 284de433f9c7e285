// No capture rules exist without the network filter library: the calls
// keep the redirection port and log what the library would do.
#include "tnfe.h"

#include <TvnLog.h>

#include <atomic>

namespace {

const int kDefaultCapturePort = 10800;
std::atomic<int> g_port{kDefaultCapturePort};

}  // namespace

int NC_NatInit(int port)
{
    TvnWriteLog(V4LOG_INFO, "INFO:Linux Start Netcap.");
    if (port == 0) port = kDefaultCapturePort;
    if (port >= 1 && port <= 65535) g_port = port;
    return 0;
}

int NC_NatClean()
{
    TvnWriteLog(V4LOG_INFO, "INFO:Linux Clean Netcap.");
    return 0;
}

int NC_NatUpdatePolicy() { return 0; }

int NC_NatPort() { return g_port; }

#include "PluginLog.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#include "BridgeLog.h"

namespace {
int g_logFd = -1;
}

void OutputDbgMsg(const char* fmt, ...) {
    if (fmt == nullptr) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    std::string masked = MaskedLogLine(4096, fmt, args);
    va_end(args);
    if (g_logFd < 0) {
        g_logFd = OpenBridgeLog(QG_NPPLUGIN_LOG_FILE);
        if (g_logFd < 0) {
            return;
        }
    }
    ssize_t written = write(g_logFd, masked.data(), masked.size());
    (void)written;
}

void ClosePluginLog() {
    if (g_logFd >= 0) {
        close(g_logFd);
        g_logFd = -1;
    }
}

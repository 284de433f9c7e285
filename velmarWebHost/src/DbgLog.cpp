#include "DbgLog.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#include "BridgeLog.h"

namespace {
bool g_bDbgLogOn = false;
}

void SetDbgLogOn(bool on) {
    g_bDbgLogOn = on;
}

void DbgLog(const char* fmt, ...) {
    if (!g_bDbgLogOn || fmt == nullptr) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    std::string text = MaskedLogLine(2048, fmt, args) + "\n";
    va_end(args);
    // Opened and closed for each line: the host lives for one request.
    int fd = OpenBridgeLog(QG_WEBHOST_LOG_FILE);
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

#include "TextUtils.h"

#include <TvnLog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

// One log record per row of 16 bytes: the writer escapes line ends inside a
// message, so a dump of one message would read as a single long line.
void DataDump(const char* buf, int n, int mode)
{
    if (buf == nullptr || n <= 0 || (mode != 0 && mode != 1)) return;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buf);
    std::string row;
    char cell[8];
    for (int i = 0; i < n; ++i) {
        snprintf(cell, sizeof(cell), mode == 0 ? "%02X " : "%03d ", b[i]);
        row += cell;
        if (i % 16 == 15 || i == n - 1) {
            TvnWriteLog(V4LOG_INFO, "%s", row.c_str());
            row.clear();
        }
    }
}

void HexDump(const char* buf, int n)
{
    DataDump(buf, n, 0);
}

void TU_LogSysError(int log, char* buf, unsigned size, unsigned err, const char* fmt, ...)
{
    bool toBuf = buf != nullptr && size != 0;
    if (toBuf) memset(buf, 0, size);
    size_t room = 4096;
    if (toBuf && (size >= 4096 || log == 0)) room = size;
    std::string msg;
    if (fmt != nullptr && room > 2) {
        msg.assign(room - 1, '\0');  // the message keeps at most room - 2 characters
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(&msg[0], msg.size(), fmt, ap);
        va_end(ap);
        msg.resize(strlen(msg.c_str()));
    }
    char sysText[256];
    const char* sys = strerror_r(static_cast<int>(err), sysText, sizeof(sysText));
    std::string text = msg + " 系统错误号:" + std::to_string(err) + " , 错误:" + sys;
    if (log != 0) TvnWriteLog(V4LOG_INFO, "%s", text.c_str());
    if (toBuf && size >= 2) {
        size_t n = text.size() < size - 2 ? text.size() : size - 2;
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
}

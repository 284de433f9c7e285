// Debug log in the runtime folder. The command and SKF layers trace through
// HD_Log and HD_DataLog, which write nothing, so no PIN or key reaches a file.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "TvnSupport.h"
#include "UkeySettings.h"

extern "C" {

QG_EXPORT void HD_TimeDataLog(const char* format, ...)
{
    int fd = ukey::OpenRuntimeFile("skf_tvnapp256.log", O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return;
    va_list ap;
    va_start(ap, format);
    vdprintf(fd, format, ap);
    va_end(ap);
    dprintf(fd, "\n");
    close(fd);
}

QG_EXPORT void HD_TimeLog(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    localtime_r(&tv.tv_sec, &t);
    HD_TimeDataLog("Times: [%04d:%02d:%02d-%02d:%02d:%02d-%02d]\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                   t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

QG_EXPORT void HD_Log(const char*, ...) {}

QG_EXPORT void HD_DataLog(const unsigned char*, int) {}

}  // extern "C"

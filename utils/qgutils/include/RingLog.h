// A synchronous writer of time-stamped entries to a size-limited file that
// wraps round to its start. A zero byte marks where the next entry goes.
#ifndef QG_RINGLOG_H
#define QG_RINGLOG_H

#include <qg_export.h>

// Uses name + ".log" from now on. Only the first call of a process counts;
// a child after fork may set its own file. Must not run while another
// thread writes.
QG_EXPORT void SetLogFile(const char* name);
// The size limit in kilobytes (512 by default); answers it in bytes.
QG_EXPORT long SetLogFileSize(unsigned long kb);
// Appends one entry; "log.log" while no file was set.
QG_EXPORT void WriteLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif

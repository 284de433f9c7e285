// Dumps, system-error logging, memory and text helpers. Texts they return
// are released with TU_FreeMem.
#ifndef QG_TEXTUTILS_H
#define QG_TEXTUTILS_H

#include <qg_export.h>

// Logs n bytes as "%02X " at level 20000, 16 to a line, lines ended by CR LF.
QG_EXPORT void HexDump(const char* buf, int n);
// The same with mode 0 ("%02X ") or mode 1 ("%03d "); other modes write nothing.
QG_EXPORT void DataDump(const char* buf, int n, int mode);

// Builds "<message> 系统错误号:<err> , 错误:<system text>"; logs it at level
// 20000 when log is non-zero and copies it into buf (at most size - 2
// characters, terminated) when buf and size are given.
QG_EXPORT void TU_LogSysError(int log, char* buf, unsigned size, unsigned err, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

QG_EXPORT void* TU_Malloc(unsigned size);
QG_EXPORT void* TU_Calloc(unsigned n, unsigned size);
QG_EXPORT void TU_FreeMem(void* p);
// A new copy of the system's text for err.
QG_EXPORT char* TU_GetErrStr(int err);
// A new copy of src with every non-overlapping pattern replaced by rep; a
// plain copy when pattern or rep is null or pattern is empty; null when src
// is null or memory runs out.
QG_EXPORT char* TU_ReplaceStr(const char* src, const char* pattern, const char* rep);
// The command name of this process as "ps" shows it: at most dstLen
// characters and a zero (dst holds dstLen + 1 bytes). The count, or 0.
QG_EXPORT int TU_GetSelfProcessFileName(char* dst, unsigned dstLen);

// Case changes in place (A-Z and a-z only); answer the length.
QG_EXPORT long StrLower(char* s);
QG_EXPORT long StrUper(char* s);
// Changes nothing; answers the current time in seconds.
QG_EXPORT long SetTime(long value);

#endif

/* The logging library: levelled, thread-safe, one log file per process. */
#ifndef TVNLOG_H
#define TVNLOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _E_V4LOG_LEVEL {
    V4LOG_TRACE = 5000,
    V4LOG_DEBUG = 10000,
    V4LOG_INFO = 20000,
    V4LOG_WARN = 30000,
    V4LOG_ERROR = 40000,
    V4LOG_FATAL = 50000
} E_V4LOG_LEVEL;

/* Writes one line when level is at or above the minimum level; control
 * characters in the message are written escaped (\n, \r, \t, \xNN). */
void TvnWriteLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* 1 when a log configuration file is in force, 0 in plain mode. */
int V4LOG_IsLog4Cxx(void);

/* Loads a properties file: "log4j.rootLogger=LEVEL, ..." sets the minimum
 * level and "log4j.appender.<name>.File=PATH" the file. 0 or -1. */
int V4LOG_LoadConfigFile(const char* path);

/* The log file (a full file path); NULL or "" stops writing to a file. */
int V4LOG_SetLogPath(const char* path);

/* Size limit of the log file: a line that would take it past maxBytes first
 * moves it to "<path>.1" (earlier ones to .2 ... .<backups>; 0 backups empties
 * it instead). 0 bytes: no limit. Default 10 MiB and 3 backups; a properties
 * file sets them with ".MaxFileSize" (e.g. 10MB) and ".MaxBackupIndex". */
int V4LOG_SetMaxFileSize(long maxBytes, int backups);

/* The flood guard, for a program that logs what local peers send. Each place
 * in the code (one format string) writes at most maxLines lines in a window of
 * windowSec seconds; the rest are counted and the count is written once the
 * window is over ("\"fmt\": N more in the last S s"). A message is cut to
 * maxMessage bytes. A rotation never deletes a kept file written less than
 * keepYoungSec seconds ago: up to 9 are kept instead, and while all of them
 * are that young new lines are dropped and counted. maxLines 0 turns the
 * guard off. 0, or -1 for a negative value. */
int V4LOG_SetFloodGuard(int maxLines, int windowSec, int maxMessage, int keepYoungSec);

/* The open log file's descriptor, for a writer that may not lock or allocate
 * (a crash handler); -1 when none. */
int V4LOG_GetLogFd(void);

/* The minimum level written; lower levels are dropped. */
int V4LOG_SetLogLevel(int level);

/* Non-zero also copies every written line to standard output. */
int V4LOG_ConsoleOutput(int on);

/* For tests: every written line's level and message also go to fn. */
typedef void (*V4LOG_CaptureFn)(int level, const char* message, void* ctx);
void V4LOG_SetCapture(V4LOG_CaptureFn fn, void* ctx);

#ifdef __cplusplus
}
#endif

#endif

// The host's optional debug log ("-log", or "_log_" in the program name):
// one line per call appended to velmar_web_host.log.txt in the user's log
// folder, secrets masked. Off: nothing is written.
#ifndef QG_WEBHOST_DBGLOG_H
#define QG_WEBHOST_DBGLOG_H

#define QG_WEBHOST_LOG_FILE "velmar_web_host.log.txt"

void SetDbgLogOn(bool on);
void DbgLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif

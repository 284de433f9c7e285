// The plug-in's log: velmarnppluginlog.txt in the user's log folder, only
// the user can read it, secrets masked. Opened at the first message after
// start or after an instance was destroyed.
#ifndef QG_NPPLUGIN_PLUGINLOG_H
#define QG_NPPLUGIN_PLUGINLOG_H

#define QG_NPPLUGIN_LOG_FILE "velmarnppluginlog.txt"

void OutputDbgMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ClosePluginLog();

#endif

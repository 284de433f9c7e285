/* Helpers of a stand-alone capture daemon: detaching, the pid lock, the
 * port file and the SIGTERM handler that removes the capture chain. */
#ifndef TNFE_NETCAPDAEMON_H
#define TNFE_NETCAPDAEMON_H

#include <qg_export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Detaches the process; returns only in the daemon. */
QG_EXPORT void daemon_init(void);
/* 0: this process now holds the pid lock; 1: another one holds it. Ends
 * the process with status 1 on other errors. */
QG_EXPORT int already_running(void);
QG_EXPORT int lock_file(int fd);
/* Installs SigFunc for signal; handler plays no part. */
QG_EXPORT void sigaction_reg(int signal, void (*handler)(int));
/* SIGTERM: the capture chain is removed and the process ends with 0. */
QG_EXPORT void SigFunc(int signal);
/* The port of the port file, or -1. */
QG_EXPORT int ReadNetcapPort(void);

#ifdef __cplusplus
}
#endif

#endif

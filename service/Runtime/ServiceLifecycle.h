// Start-up, the listen loop and the orderly stop of the root service.
#ifndef RUNTIME_SERVICELIFECYCLE_H
#define RUNTIME_SERVICELIFECYCLE_H

extern int g_IsReSetAppPktName;
extern char g_app_pkt_name[256];

// 0 when the service is up, -1 when another instance runs, -2 when the
// installation folders or the pid file cannot be used.
int AuthServiceInit();
void AuthServiceJoin();
int StopService();
void qg_handlesig(int signal);
void AuthServiceUnInit();
int LoadEngine();
int TAS_NetModeInit();
void* CoreServiceRouties(void* arg);
// Detaches as a daemon (two forks, new session, mask 022).
void init_daemon();

#endif

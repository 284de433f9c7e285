// The service's loopback ports as the configuration names them; the
// configuration reader of each program sets them, the channels read them.
#ifndef SERVICEPORTS_H
#define SERVICEPORTS_H

constexpr int QG_DEFAULT_SVR_PORT = 10318;
constexpr int QG_DEFAULT_NOTIFY_PORT = 10315;

int commandPort();
int notifyPort();
// A port outside 1..65535 keeps the default.
void setServicePorts(int svrPort, int notifyPort);

#endif

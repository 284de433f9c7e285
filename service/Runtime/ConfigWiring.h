// Connects the configuration store to the service parts it reports to
// (client service switches, work mode, notifications, network filter).
#ifndef RUNTIME_CONFIGWIRING_H
#define RUNTIME_CONFIGWIRING_H

void InstallConfigHooks();

#endif

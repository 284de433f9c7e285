// Installation folders of the service: the module folder is always
// /opt/velmar/, configuration in etc/ and logs in data/ below it. A host
// program that runs the service code gives its own folders, which are kept
// (KeepSetDirPaths) instead.
#ifndef RUNTIME_SERVICEFOLDERS_H
#define RUNTIME_SERVICEFOLDERS_H

extern const char* const VPN_CLIENT_CFG_PATH;
extern const char* const VPN_CLIENT_DATA_PATH;

// Changes to the program's folder and stores the module folder.
void GetModulePath();
// Stores (and creates) the configuration and log folders below the module
// folder; 0 or -1.
int ResetClientPath();
// Creates the configuration and log folders a host gave and kept; 0.
int MakeKeptClientPath();
int SetCurrentDir(const char* path);

#endif

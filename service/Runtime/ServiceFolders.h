// Installation folders of the service: the module folder is /opt/velmar/,
// configuration in etc/ and logs in data/ below it, unless a program that
// embeds the service gives its own.
#ifndef RUNTIME_SERVICEFOLDERS_H
#define RUNTIME_SERVICEFOLDERS_H

extern const char* const VPN_CLIENT_CFG_PATH;
extern const char* const VPN_CLIENT_DATA_PATH;

// Changes to the program's folder and stores the module folder (the fixed
// one, unless a host's folders are kept).
void GetModulePath();
// Stores (and creates) the configuration and log folders below the module
// folder; 0 or -1. With a host's folders kept, only creates them.
int ResetClientPath();
// A program that embeds the service gives its own folders: the start-up
// then keeps them.
void KeepHostFolders(bool keep);
int SetCurrentDir(const char* path);

#endif

// The device library's calls as a table, so that tests can make the
// library answer what the real driver never does.
#ifndef IPPROXY_VNICLIBRARY_H
#define IPPROXY_VNICLIBRARY_H

#include <vnic.h>

struct VnicLibrary {
    int (*Init)(HANDLE*, _VNIC);
    int (*SetOption)(HANDLE, const char*);
    int (*Open)(HANDLE);
    int (*Read)(HANDLE, char*, size_t, int*);
    int (*Write)(HANDLE, const char*, size_t);
    int (*Fd)(HANDLE);
    int (*AddRouteList)(HANDLE, const char*, const char*, const char*, const char*, void*);
    int (*DoRoute)(HANDLE);
    int (*DeleteRoutes)(HANDLE, void*);
    int (*Close)(HANDLE);
    int (*Final)(HANDLE);
    int (*Held)(HANDLE);  // may be null: nothing is ever held
    // May be null: every packet is written alone.
    int (*TakesGso)(HANDLE);
    int (*WriteGso)(HANDLE, const _VNIC_GSO*, const struct iovec*, int);
};

// The table in use: the real library unless a test installed another.
const VnicLibrary& VnicLib();
// The real library's table.
const VnicLibrary& VnicRealLib();
// Installs lib (null: the real library again); the caller keeps it alive.
void VnicUseLib(const VnicLibrary* lib);

#endif

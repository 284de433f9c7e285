// Server certificates the user pinned (the trusted list or the temporary
// one), for the gateway channels and the identity library alike.
#ifndef CLIENTCONN_SERVERCERTPINS_H
#define CLIENTCONN_SERVERCERTPINS_H

#include <qg_export.h>

// True when the DER certificate is in either trusted list.
bool IsPinnedServerCert(const char* der, int len);

// The identity library's pinning hook, exported to it from the service.
extern "C" QG_EXPORT int IdAuthHostIsPinnedCert(const unsigned char* der, int len);

#endif

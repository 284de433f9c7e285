/* Capture exports of the network filter library, called by the service. */
#ifndef TNFE_NETCAPAPI_H
#define TNFE_NETCAPAPI_H

#include <qg_export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates and hooks the capture chain and starts the rebuild thread; the
 * DNAT target is 127.0.0.1:port (0: 10800). */
QG_EXPORT int NC_NatInit(int port);
/* Removes the hook, the rules and the chain; returns once they are gone
 * (0), or -1 when the chain could not be removed. */
QG_EXPORT int NC_NatClean(void);
/* Asks the rebuild thread for a pass over the capture rule file; does
 * nothing before NC_NatInit. */
QG_EXPORT int NC_NatUpdatePolicy(void);

#ifdef __cplusplus
}
#endif

#endif

// The network filter library's capture and filter calls, as the service
// uses them.
#ifndef SEAMS_TNFE_H
#define SEAMS_TNFE_H

#include <NetCapApi.h>
#include <TnfeApi.h>

#endif

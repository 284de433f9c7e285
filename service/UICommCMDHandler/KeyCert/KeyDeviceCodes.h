// The engine utility and the service's error table in one unit. Both name
// the SKF load failure (-316, the same value): the service's enumerator is
// renamed while its table is read, so a handler can use both. Include this
// before any header that brings the service's error table.
#ifndef UICMD_KEYCERT_KEYDEVICECODES_H
#define UICMD_KEYCERT_KEYDEVICECODES_H

#include "EngineTcUtility.h"

#include <engutil/QGSMInterface.h>

#define V4_E_ENGINE_LOAD_SKF_ERROR V4_E_SERVICE_LOAD_SKF_ERROR
#include "v4_error.h"
#undef V4_E_ENGINE_LOAD_SKF_ERROR

#endif

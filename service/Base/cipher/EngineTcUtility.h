// The service reaches the crypto device through the engine utility library.
#ifndef BASE_ENGINETCUTILITY_H
#define BASE_ENGINETCUTILITY_H

#include <engutil/EngineTcUtility.h>

#endif

// The support library's locks as the runtime uses them (one place to include).
#ifndef EP_LOCKS_H
#define EP_LOCKS_H

#include <qg_lock.h>

#endif

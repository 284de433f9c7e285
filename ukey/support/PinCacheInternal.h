// Whole-table access to the PIN cache: the exit wipe and the tests.
#ifndef UKEY_PIN_CACHE_INTERNAL_H
#define UKEY_PIN_CACHE_INTERNAL_H

#include "TvnSupport.h"

namespace ukey {

// Zeroes every record; runs at process exit as well.
void WipeAllLocalPins();
const LocalPinEntry* LocalPinTable();

}  // namespace ukey

#endif

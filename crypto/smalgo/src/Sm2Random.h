// Secret scalars from the system's random source.
#ifndef SMALGO_SM2RANDOM_H
#define SMALGO_SM2RANDOM_H

#include "Fp256.h"

namespace smalgo {

// A uniform k with 1 <= k <= max, by rejection; false when the system gives
// no random bytes.
bool RandomScalar(Fe& k, const Fe& max);

}  // namespace smalgo

#endif

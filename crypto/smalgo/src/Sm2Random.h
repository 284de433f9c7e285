// Secret scalars from the system's random source, drawn in blocks and
// handed out per thread (each byte wiped as it is taken).
#ifndef SMALGO_SM2RANDOM_H
#define SMALGO_SM2RANDOM_H

#include "Fp256.h"

namespace smalgo {

// Changes in a forked child: state a thread made ahead of use (random
// bytes, nonces) and that the child inherited is dropped when it differs.
unsigned ForkGeneration();

// A uniform k with 1 <= k <= max, by rejection; false when the system gives
// no random bytes.
bool RandomScalar(Fe& k, const Fe& max);

// count such scalars from one request to the system where it can.
bool RandomScalars(Fe* k, int count, const Fe& max);

}  // namespace smalgo

#endif

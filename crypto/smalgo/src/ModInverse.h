// Inversion modulo an odd number below 2^256 by division steps (Bernstein
// and Yang), 62 at a time on machine words: the same fixed count of steps
// whatever the values, several times faster than a Fermat exponentiation.
#ifndef SMALGO_MODINVERSE_H
#define SMALGO_MODINVERSE_H

#include "Fp256.h"

namespace smalgo {

// r = a^-1 mod m for a < m coprime to m (0 for 0), m odd; plain values.
void InverseModOdd(Fe& r, const Fe& a, const Fe& m);

// The same with the portable division steps on every processor (x86-64
// runs them with conditional moves); the tests compare the two.
void InverseModOddPortable(Fe& r, const Fe& a, const Fe& m);

// The Montgomery form of the inverse of a Montgomery-form a.
void MontInverseModOdd(Fe& r, const Fe& a, const Mod& M);

}  // namespace smalgo

#endif

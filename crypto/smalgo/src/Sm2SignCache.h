// Per-thread precomputation for SM2 signing and key generation, kept only in
// memory: nonces k with the x-coordinate of k*G, and key pairs, made in
// batches with one shared inversion (growing from one, so that a first
// signature or key costs one multiple), and (1 + d)^-1 for the last few keys,
// all for the built-in curve only. Wiped when the thread ends; a forked
// child never reuses its parent's nonces or keys.
#ifndef SMALGO_SM2SIGNCACHE_H
#define SMALGO_SM2SIGNCACHE_H

#include "Ec.h"

namespace smalgo {

// Montgomery form of (1 + d)^-1 mod n, for d reduced mod n with d and 1 + d
// not zero.
void InverseOnePlusD(Fe& inv, const Fe& d, const Curve& c);

// A uniform nonce 1 <= k < n and the x-coordinate of k*G reduced mod n;
// false when the system gives no random bytes.
bool NextNonce(Fe& k, Fe& x1, const Curve& c);

// A key pair 1 <= d < n - 1 with Q = d*G in affine coordinates; false when
// the system gives no random bytes.
bool NextKeyPair(Fe& d, Fe& x, Fe& y, const Curve& c);

}  // namespace smalgo

#endif

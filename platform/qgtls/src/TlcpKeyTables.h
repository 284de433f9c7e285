// Precomputed multiples of the SM2 keys a client meets again and again: the
// gateway's signing and encryption keys are the same on every connection to
// it, and with a key's table a signature check, the pre-master encryption
// and the key exchange need no doublings of the key. A key gets its table
// the second time it is used (making one costs about six signature checks,
// too much for a key met once); a few are kept, the oldest given up first.
#ifndef QGTLS_TLCPKEYTABLES_H
#define QGTLS_TLCPKEYTABLES_H

#include <cstdint>
#include <memory>

#include "smalgo.h"

namespace qgtls {

using KeyTable = std::shared_ptr<const SM2_KEY_TABLE>;

/* The table of an uncompressed point (0x04...), or null the first time the
 * point is met and for anything that is not a key on the curve. */
KeyTable KeyTableFor(const uint8_t point[65]);

} // namespace qgtls

#endif

// What the record ciphers alone allow: the throughput of the layer's own
// SM4, HMAC-SM3 and GCM code sealing and opening records of one size, with
// no framing, copying, buffering or socket work. The bulk rows are printed
// beside it.
#ifndef BENCH_TLCP_RECORDLIMIT_H
#define BENCH_TLCP_RECORDLIMIT_H

#include <cstddef>

namespace tlcpbench {

/* MB per CPU second, counting each record once sealed and once opened (as
   the bulk rows count data sent and echoed back), for records of `size`
   bytes of data; gcm picks SM4-GCM, otherwise SM4-CBC with HMAC-SM3. */
double RecordCipherLimit(bool gcm, size_t size);

} // namespace tlcpbench

#endif

/* Whether the next record has wholly arrived, so that reading it takes no
   wait: a reader that gathers what records carry can then go on with the
   next before it hands the gathered data on. */
#ifndef QGTLS_RECORDARRIVAL_H
#define QGTLS_RECORDARRIVAL_H

#include <cstddef>
#include <cstdint>

namespace qgtls {

/* The next record's first `have` bytes are at `buffered` (already taken from
   the socket by the layer; none when have is 0), the rest waits on socket
   fd. True when its 5-byte header and the whole body it announces are
   there. Asks the socket, never reads from it. */
bool WholeRecordArrived(int fd, const uint8_t* buffered, size_t have);

}  // namespace qgtls

#endif

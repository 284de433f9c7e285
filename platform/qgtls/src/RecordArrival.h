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

/* The same question for one connection, asked at every record's end of a
   stream that may be far ahead of its reader: each answer from the socket
   tells how far the stream had arrived, and while the bytes known to wait
   beyond what the layer has taken since cover the longest record a header
   can announce, the answer is yes without a system call. */
class CRecordArrival {
public:
    /* taken: the layer's running count of bytes read from the socket. */
    bool WholeRecordArrived(int fd, const uint8_t* buffered, size_t have, uint64_t taken);
    /* A new socket, or a count started afresh. */
    void Forget() { m_arrivedTo = 0; }

private:
    /* The count up to which the stream is known to have arrived. */
    uint64_t m_arrivedTo = 0;
};

}  // namespace qgtls

#endif

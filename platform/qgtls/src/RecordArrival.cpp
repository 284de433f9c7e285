#include "RecordArrival.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace qgtls {

namespace {

const size_t kHeader = 5;
// Past the longest record a header can announce: no need to ask which.
const size_t kLongestRecord = kHeader + 0xFFFF;

// The answer, with the bytes the socket held (0 when it could not tell).
bool Arrived(int fd, const uint8_t* buffered, size_t have, size_t* queuedOut)
{
    int queued = 0;
    *queuedOut = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return false;
    *queuedOut = size_t(queued);
    size_t total = have + size_t(queued);
    if (total < kHeader) return false;
    if (total >= kLongestRecord) return true;
    uint8_t header[kHeader];
    size_t fromBuffer = std::min(have, kHeader);
    if (fromBuffer > 0) std::memcpy(header, buffered, fromBuffer);
    if (fromBuffer < kHeader) {
        ssize_t n = recv(fd, header + fromBuffer, kHeader - fromBuffer, MSG_PEEK | MSG_DONTWAIT);
        if (n != ssize_t(kHeader - fromBuffer)) return false;
    }
    size_t body = size_t(header[3]) << 8 | header[4];
    return total >= kHeader + body;
}

}  // namespace

bool WholeRecordArrived(int fd, const uint8_t* buffered, size_t have)
{
    size_t queued = 0;
    return Arrived(fd, buffered, have, &queued);
}

bool CRecordArrival::WholeRecordArrived(int fd, const uint8_t* buffered, size_t have, uint64_t taken)
{
    // The socket only grows between two reads of the layer.
    uint64_t known = m_arrivedTo > taken ? m_arrivedTo - taken : 0;
    if (have + known >= kLongestRecord) return true;
    size_t queued = 0;
    bool whole = Arrived(fd, buffered, have, &queued);
    m_arrivedTo = taken + queued;
    return whole;
}

}  // namespace qgtls

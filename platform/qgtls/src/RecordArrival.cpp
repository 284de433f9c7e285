#include "RecordArrival.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace qgtls {

bool WholeRecordArrived(int fd, const uint8_t* buffered, size_t have)
{
    const size_t kHeader = 5;
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return false;
    size_t total = have + size_t(queued);
    if (total < kHeader) return false;
    // Past the longest record a header can announce: no need to ask which.
    if (total >= kHeader + 0xFFFF) return true;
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

}  // namespace qgtls

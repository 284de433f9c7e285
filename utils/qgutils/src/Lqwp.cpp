/*
 * Sends and receives length-framed messages over a socket. A frame is an eight-byte header, made
 * of four magic bytes and a 32-bit length in network byte order, followed by the body. The three
 * readers share ReadHeader and differ in what they accept: an exact length, a length up to a
 * maximum, or one for which they allocate the buffer. The forms without a timeout argument pass -1
 * to the timed ones.
 */
#include "Lqwp.h"

#include "TcpUtils.h"
#include "TextUtils.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

const char kMagic[4] = {'L', 'Q', 'W', 'P'};
// Refusing this bit on both sides keeps lengths at or below 0x7FFFFFFF, so the casts to int cannot
// turn negative.
const unsigned kTopBit = 0x80000000u;

// Reads and checks the header: magic and a length with the top bit clear.
bool ReadHeader(int fd, unsigned* len, int timeoutSec)
{
    unsigned char h[8];
    if (!RecvN(fd, h, sizeof(h), timeoutSec) || memcmp(h, kMagic, sizeof(kMagic)) != 0) return false;
    uint32_t be;
    memcpy(&be, h + 4, sizeof(be));
    *len = ntohl(be);
    return (*len & kTopBit) == 0;
}

}  // namespace

bool TU_WriteDataTm(int fd, const void* p, unsigned len, int timeoutSec)
{
    if ((len & kTopBit) != 0 || (p == nullptr && len != 0)) return false;
    unsigned char h[8];
    memcpy(h, kMagic, sizeof(kMagic));
    // A body of 300 bytes gets the header 4C 51 57 50 00 00 01 2C.
    uint32_t be = htonl(len);
    memcpy(h + 4, &be, sizeof(be));
    if (!SendN(fd, h, sizeof(h), timeoutSec)) return false;
    // An empty message is the header alone, and p may then be null.
    return len == 0 || SendN(fd, p, static_cast<int>(len), timeoutSec);
}

bool TU_ReadNDataTm(int fd, void* p, int expected, int timeoutSec)
{
    unsigned len = 0;
    // On a length mismatch the body stays unread in the stream, so the next read would not start
    // at a header.
    if (expected < 0 || !ReadHeader(fd, &len, timeoutSec) || len != static_cast<unsigned>(expected)) return false;
    return len == 0 || RecvN(fd, p, static_cast<int>(len), timeoutSec);
}

bool TU_ReadLimitDataTm(int fd, void* p, int max, int* len, int timeoutSec)
{
    unsigned n = 0;
    // The limit is checked before the body is read, so p needs room for max bytes and no more. The
    // output length is written on success alone.
    if (len == nullptr || max < 0 || !ReadHeader(fd, &n, timeoutSec) || n > static_cast<unsigned>(max)) return false;
    if (n != 0 && !RecvN(fd, p, static_cast<int>(n), timeoutSec)) return false;
    *len = static_cast<int>(n);
    return true;
}

bool TU_ReadLargeDataTm(int fd, void** p, int* len, int timeoutSec)
{
    unsigned n = 0;
    if (p == nullptr || len == nullptr || !ReadHeader(fd, &n, timeoutSec)) return false;
    // An empty message succeeds without an allocation and leaves the caller's pointer as it was,
    // so check the length before using or freeing it.
    if (n == 0) {
        *len = 0;
        return true;
    }
    // On success the buffer passes to the caller; on a failed read it is released here and both
    // outputs stay untouched.
    void* buf = TU_Malloc(n);
    if (buf == nullptr) return false;
    if (!RecvN(fd, buf, static_cast<int>(n), timeoutSec)) {
        TU_FreeMem(buf);
        return false;
    }
    *p = buf;
    *len = static_cast<int>(n);
    return true;
}

bool TU_WriteData(int fd, const void* p, unsigned len)
{
    return TU_WriteDataTm(fd, p, len, -1);
}

bool TU_ReadNData(int fd, void* p, int expected)
{
    return TU_ReadNDataTm(fd, p, expected, -1);
}

bool TU_ReadLimitData(int fd, void* p, int max, int* len)
{
    return TU_ReadLimitDataTm(fd, p, max, len, -1);
}

bool TU_ReadLargeData(int fd, void** p, int* len)
{
    return TU_ReadLargeDataTm(fd, p, len, -1);
}

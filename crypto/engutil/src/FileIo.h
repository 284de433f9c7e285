// File steps of the file encryption: read-only windows of the input and
// writes at offsets of the output.
#ifndef QG_ENGUTIL_FILEIO_H
#define QG_ENGUTIL_FILEIO_H

#include <cstddef>
#include <cstdint>

namespace engutil {

bool QG_IsOffsetValid(size_t offset);
// A private read-only mapping of length bytes at a page-aligned offset;
// null on failure.
const unsigned char* QG_MapViewFile(int fd, size_t offset, size_t length);
void QG_CloseMapViewFile(const unsigned char* addr, size_t length);
// All bytes at the offset, or -1.
int WriteFileOffset(int fd, size_t nSeekLen, const unsigned char* pBuf, size_t nBufLen);
// Makes the file at least nSize + 16 bytes long (room for padding); -1 on failure.
int CreateParseFile(int fd, int64_t nSize);

}  // namespace engutil

#endif

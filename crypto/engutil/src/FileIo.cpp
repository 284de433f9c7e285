/*
 * Gives file access by descriptor and offset: page-aligned, read-only mappings for input and
 * positioned writes for output. QG_MapViewFile refuses an unaligned offset before it calls mmap,
 * and CreateParseFile sets the output's length through WriteFileOffset. No state is kept between
 * calls; the caller owns the descriptor and must unmap a view with the length it was mapped with.
 */
#include "FileIo.h"

#include <TvnLog.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace engutil {

bool QG_IsOffsetValid(size_t offset)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0 && offset % static_cast<size_t>(page) == 0) return true;
    TvnWriteLog(V4LOG_ERROR, "QG_IsOffsetValid: offset invalid, offset=%ld,  nPagesize=%d", static_cast<long>(offset),
                static_cast<int>(page));
    return false;
}

const unsigned char* QG_MapViewFile(int fd, size_t offset, size_t length)
{
    if (!QG_IsOffsetValid(offset)) {
        TvnWriteLog(V4LOG_ERROR, "QG_MapViewFile:Offset invalid");
        return nullptr;
    }
    // Read-only: the input needs no write permission and is never changed.
    void* p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        TvnWriteLog(V4LOG_ERROR, "QG_MapViewFile:mmap failed,length=%ld, fd=%d, offset=%ld,  errno=%d",
                    static_cast<long>(length), fd, static_cast<long>(offset), errno);
        return nullptr;
    }
    return static_cast<const unsigned char*>(p);
}

void QG_CloseMapViewFile(const unsigned char* addr, size_t length)
{
    if (addr && munmap(const_cast<unsigned char*>(addr), length) != 0)
        TvnWriteLog(V4LOG_ERROR, "QG_CloseMapViewFile munmap failed");
}

int WriteFileOffset(int fd, size_t nSeekLen, const unsigned char* pBuf, size_t nBufLen)
{
    size_t done = 0;
    // pwrite may store fewer bytes than asked, so the loop resumes at done until nBufLen is
    // reached. An interrupted call is repeated with the same range.
    while (done < nBufLen) {
        ssize_t n = pwrite(fd, pBuf + done, nBufLen - done, static_cast<off_t>(nSeekLen + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            TvnWriteLog(V4LOG_ERROR, "WriteFileOffset:file fwrite outfile failed nOutTotal=%d", static_cast<int>(done));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int CreateParseFile(int fd, int64_t nSize)
{
    const unsigned char zero = 0;
    // One zero byte at nSize + 15 sets the length: for nSize 100 it lands at offset 115 and the
    // file has 116 bytes.
    if (WriteFileOffset(fd, static_cast<size_t>(nSize) + 15, &zero, 1) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CreateParseFile:write failed");
        return -1;
    }
    return 0;
}

}  // namespace engutil

// Fixed-size packet buffers and the process-wide pool that recycles them.
#ifndef QG_SECBUF_H
#define QG_SECBUF_H

#include "ep_locks.h"

#include <cstddef>
#include <queue>

const int QG_SECBUF_CAPACITY = 4096;

struct _QGSecBuf {
    // Every buffer owns 4096 bytes of storage; Make answers null when they cannot be had.
    static _QGSecBuf* Make();
    ~_QGSecBuf();

    char* Data() { return buf + offset; }
    char* Buffer() { return buf; }
    int Type() const { return type; }

    int len = 0;
    char* buf = nullptr;
    int offset = 0;
    int capacity = 0;
    int type = 0;

private:
    _QGSecBuf() {}
};

class QGSecBufPool {
public:
    static QGSecBufPool* Inst();

    // Hands out a buffer: 0, or -1 (and null) when no storage could be had.
    int AcqurieBuf(_QGSecBuf** out);
    int ReleaseBuf(_QGSecBuf* b);
    int Release();
    void SetBufCacheSize(size_t size);
    size_t FreeCount();

    QGSecBufPool();
    ~QGSecBufPool();
    QGSecBufPool(const QGSecBufPool&) = delete;
    QGSecBufPool& operator=(const QGSecBufPool&) = delete;

private:
    qg_criticalsection mBufQueueMutex;
    size_t mBufCacheSize;
    qg_criticalsection mBufFreeMutex;
    std::queue<_QGSecBuf*> mBufFreeQueue;
};

#endif

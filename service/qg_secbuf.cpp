/*
 * Allocates fixed-size packet buffers and recycles them through one process-wide free queue.
 * AcqurieBuf takes from that queue while it is at least half stocked and allocates otherwise, and
 * ReleaseBuf puts a buffer back or deletes it once the queue holds enough. The queue is touched
 * under mBufFreeMutex after construction, and a buffer outside it belongs to whoever acquired it.
 */
#include "qg_secbuf.h"

#include "LockGuard.h"

#include <TvnLog.h>

#include <atomic>
#include <new>

_QGSecBuf* _QGSecBuf::Make()
{
    _QGSecBuf* b = new (std::nothrow) _QGSecBuf();
    if (!b) return nullptr;
    b->buf = new (std::nothrow) char[QG_SECBUF_CAPACITY];
    if (!b->buf) {
        delete b;
        return nullptr;
    }
    b->capacity = QG_SECBUF_CAPACITY;
    return b;
}

_QGSecBuf::~_QGSecBuf()
{
    delete[] buf;
}

QGSecBufPool* QGSecBufPool::Inst()
{
    static CMyMutex creation;
    static std::atomic<QGSecBufPool*> instance{nullptr};
    if (!instance.load()) {
        V4Lock_Guard guard(creation);
        if (!instance.load()) instance.store(new QGSecBufPool());
    }
    return instance.load();
}

QGSecBufPool::QGSecBufPool() : mBufCacheSize(20)
{
    for (size_t i = 0; i < mBufCacheSize; ++i) {
        _QGSecBuf* b = _QGSecBuf::Make();
        if (b) mBufFreeQueue.push(b);
    }
}

QGSecBufPool::~QGSecBufPool()
{
    Release();
}

int QGSecBufPool::AcqurieBuf(_QGSecBuf** out)
{
    _QGSecBuf* b = nullptr;
    {
        // The reserve test and the take under one lock: a take never meets an empty queue.
        QG_Lock_Guard<qg_criticalsection> guard(mBufFreeMutex);
        // With mBufCacheSize at 20 the queue serves takes while it holds 10 or more, so takes
        // alone never bring it below 9.
        if (mBufFreeQueue.size() >= mBufCacheSize / 2) {
            b = mBufFreeQueue.front();
            mBufFreeQueue.pop();
            b->type = 0;
        }
    }
    if (!b) b = _QGSecBuf::Make();
    if (out) *out = b;
    if (!b) return -1;
    if (!out) ReleaseBuf(b);
    return 0;
}

int QGSecBufPool::ReleaseBuf(_QGSecBuf* b)
{
    if (!b) return 0;
    if (b->len <= QG_SECBUF_CAPACITY) {
        QG_Lock_Guard<qg_criticalsection> guard(mBufFreeMutex);
        // The size is tested before the push: at 20 a queue of 40 still accepts one more, so 41 is
        // the most it holds.
        if (mBufFreeQueue.size() <= 2 * mBufCacheSize) {
            mBufFreeQueue.push(b);
            return 0;
        }
    }
    delete b;
    return 0;
}

int QGSecBufPool::Release()
{
    TvnWriteLog(V4LOG_DEBUG, "IPSec release queue data.");
    QG_Lock_Guard<qg_criticalsection> guard(mBufFreeMutex);
    while (!mBufFreeQueue.empty()) {
        delete mBufFreeQueue.front();
        mBufFreeQueue.pop();
    }
    return 0;
}

void QGSecBufPool::SetBufCacheSize(size_t) {}

size_t QGSecBufPool::FreeCount()
{
    QG_Lock_Guard<qg_criticalsection> guard(mBufFreeMutex);
    return mBufFreeQueue.size();
}

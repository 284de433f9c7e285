// A bounded first-in first-out queue of packet buffers between one producer
// and one consumer thread, with a free list of empty buffers for reuse.
#ifndef IPPROXY_TUNNELDATABUFPOOL_H
#define IPPROXY_TUNNELDATABUFPOOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "qg_secbuf.h"

class TunnelDataBufPool {
public:
    TunnelDataBufPool();
    TunnelDataBufPool(size_t nPoolSize, size_t nBufSize);
    ~TunnelDataBufPool();
    TunnelDataBufPool(const TunnelDataBufPool&) = delete;
    TunnelDataBufPool& operator=(const TunnelDataBufPool&) = delete;

    // 0; -1 for a null argument, -2 while the queue is full, -3 when no
    // buffer could be made.
    int AcqurieBuf(_QGSecBuf** buf, bool bFullWait = false);
    // 0 with the oldest queued buffer; -1 and null when none came (waiting
    // up to a second with bEmptyWait).
    int PopBuf(_QGSecBuf** buf, bool bEmptyWait);
    // Appends up to max of the oldest queued buffers to out, in order, under
    // one hold of the lock: a consumer that takes what waits in one go meets
    // the producer on the lock once a run instead of once a buffer. Answers
    // how many it took.
    size_t PopBufs(std::vector<_QGSecBuf*>* out, size_t max);
    int PushBuf(_QGSecBuf* buf);
    // Queues the buffer without waking the consumer: a producer that has
    // more at hand gathers them first, then calls WakeConsumer, which it
    // must do before it waits or leaves.
    int PushBufQuiet(_QGSecBuf* buf);
    // Wakes a consumer waiting for data (it finds what was queued).
    void WakeConsumer();
    int FreeBuf(_QGSecBuf* buf);
    // Hands back a run PopBufs took: FreeBuf for each buffer (nulls
    // skipped) under one hold of the lock; empties bufs.
    void FreeBufs(std::vector<_QGSecBuf*>* bufs);
    bool IsFull();
    size_t QueuedCount();
    // Buffers queued since the pool was made.
    uint64_t PushedCount() const { return m_pushed; }
    size_t FreeCount();
    // Returns once a buffer is queued, a wake came or sec seconds passed.
    void WaitDataArrive(unsigned sec = 3600);
    // Returns once the queue has drained to half its limit, a wake came or
    // ms passed; true when there is room. A producer held by a full queue
    // thus resumes with room for a run of buffers, and the consumer wakes it
    // once for that run instead of once a buffer.
    bool WaitRoom(unsigned ms);
    // Wakes both waiters; a wake that finds nobody waiting ends the next wait
    // at once instead of being lost.
    void ActiveWaitThread();
    void BufQueueClean();
    void BufFreeQueueClean();
    void Clean();

private:
    bool FullLocked() const { return m_BufQueue.size() > 2 * mBufCacheSize; }
    bool HalfDrainedLocked() const { return m_BufQueue.size() <= mBufCacheSize; }
    // Takes the front buffer; sets *roomMade when the queue has just drained
    // to half its limit. The caller then wakes a producer waiting for room,
    // after letting go of the lock, which the woken producer wants next.
    _QGSecBuf* PopLocked(bool* roomMade);
    // Keeps buf on the free list when it fits and the list has room.
    bool KeepFreeLocked(_QGSecBuf* buf);

    // Waits check their condition under the queue lock: no wake is lost.
    std::condition_variable m_ProductNotify;
    std::condition_variable m_RoomNotify;
    bool m_dataWake = false;
    bool m_roomWake = false;
    // The queue's length, set under its lock whenever the queue changes.
    std::atomic<size_t> m_queued{0};
    std::atomic<uint64_t> m_pushed{0};
    std::queue<_QGSecBuf*> m_BufQueue;
    std::mutex m_BufQueueMutex;
    std::mutex m_BufFreeMutex;
    std::queue<_QGSecBuf*> m_BufFreeQueue;
    size_t mBufCacheSize;
};

#endif
